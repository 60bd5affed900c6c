#include "ledger/ledger.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ledger/database.hpp"
#include "ledger/outcome.hpp"
#include "ledger/report.hpp"

namespace wardline::ledger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;

Outcome outcome(std::string route, std::string model, std::uint64_t input, std::uint64_t output,
                std::int64_t time_ms = now_ms()) {
  Outcome o;
  o.time_ms = time_ms;
  o.route = std::move(route);
  o.family = "chat";
  o.model = std::move(model);
  o.status = 200;
  o.input_tokens = input;
  o.output_tokens = output;
  return o;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Each test has a folder of its own; the ledger commits every 20 ms.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/wardline-ledger-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  LedgerOptions options(fs::path path = {}) const {
    LedgerOptions o;
    o.path = path.empty() ? dir_ / "state" / "ledger.db" : path;
    o.commit_interval = 20ms;
    return o;
  }

  std::int64_t count(const fs::path& path, const char* sql = "SELECT COUNT(*) FROM outcomes") {
    auto db = open_for_reading(path);
    EXPECT_TRUE(db) << db.error().message;
    if (!db) {
      return -1;
    }
    auto n = db->scalar(sql);
    EXPECT_TRUE(n) << n.error().message;
    return n ? *n : -1;
  }

  // Waits until the ledger committed `n` outcomes in all.
  static bool wait_committed(const Ledger& ledger, std::uint64_t n, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ledger.committed() < n) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  fs::path dir_;
};

TEST_F(LedgerTest, CreatesItsFolderAndCommitsEveryOutcomeWithItsFields) {
  const auto path = dir_ / "state" / "ledger.db";
  {
    Ledger ledger(options(path));
    auto o = outcome("fast-local", "gpt-4o", 12, 34);
    o.intent = "SHELL";
    o.confidence = 0.9F;
    o.reason = "shell command";
    o.stream = true;
    o.head_ms = 1.5;
    o.total_ms = 7.25;
    o.bytes = 99;
    ledger.record(o);
    auto failed = outcome("remote", "gpt-4o", 0, 0);
    failed.status = 502;
    failed.failure = Failure::Connect;
    ledger.record(failed);
    ASSERT_TRUE(wait_committed(ledger, 2));
  }
  auto db = open_for_reading(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(*db->scalar("PRAGMA user_version"), kSchemaVersion);
  auto row = db->prepare(
      "SELECT route, side, family, model, intent, confidence, reason, stream, status, input_tokens, output_tokens, "
      "head_ms, total_ms, bytes, failure, day FROM outcomes ORDER BY id");
  ASSERT_TRUE(row);
  ASSERT_TRUE(*row->step());
  EXPECT_EQ(row->text(0), "fast-local");
  EXPECT_EQ(row->text(1), "local");
  EXPECT_EQ(row->text(2), "chat");
  EXPECT_EQ(row->text(3), "gpt-4o");
  EXPECT_EQ(row->text(4), "SHELL");
  EXPECT_NEAR(row->real(5), 0.9, 1e-6);
  EXPECT_EQ(row->text(6), "shell command");
  EXPECT_EQ(row->integer(7), 1);
  EXPECT_EQ(row->integer(8), 200);
  EXPECT_EQ(row->integer(9), 12);
  EXPECT_EQ(row->integer(10), 34);
  EXPECT_DOUBLE_EQ(row->real(11), 1.5);
  EXPECT_DOUBLE_EQ(row->real(12), 7.25);
  EXPECT_EQ(row->integer(13), 99);
  EXPECT_EQ(row->text(14), "");
  EXPECT_EQ(row->text(15), local_day(now_ms()));
  ASSERT_TRUE(*row->step());
  EXPECT_EQ(row->text(1), "remote");
  EXPECT_EQ(row->integer(8), 502);
  EXPECT_EQ(row->text(14), "connect");
  EXPECT_FALSE(*row->step());
}

TEST_F(LedgerTest, WritesAheadWithNormalSync) {
  const auto path = dir_ / "ledger.db";
  Ledger ledger(options(path));
  ledger.record(outcome("remote", "m", 1, 1));
  ASSERT_TRUE(wait_committed(ledger, 1));
  auto db = Database::open(path, Database::Mode::ReadOnly);
  ASSERT_TRUE(db);
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->step());
  EXPECT_EQ(mode->text(0), "wal");
  EXPECT_TRUE(fs::exists(dir_ / "ledger.db-wal"));
}

TEST_F(LedgerTest, StopCommitsWhatIsQueued) {
  const auto path = dir_ / "ledger.db";
  auto slow = options(path);
  slow.commit_interval = 1h;  // only the stop commits
  {
    Ledger ledger(slow);
    for (int i = 0; i < 500; ++i) {
      ledger.record(outcome("remote", "m", 1, 2));
    }
    ledger.stop();
    EXPECT_EQ(ledger.committed(), 500U);
    ledger.record(outcome("remote", "m", 1, 2));
    EXPECT_EQ(ledger.dropped(), 1U) << "an outcome after the stop is dropped and counted";
  }
  EXPECT_EQ(count(path), 500);
}

TEST_F(LedgerTest, RestartContinuesTheSameLedger) {
  const auto path = dir_ / "ledger.db";
  for (int run = 0; run < 3; ++run) {
    Ledger ledger(options(path));
    for (int i = 0; i < 10; ++i) {
      ledger.record(outcome("remote", "m", 1, 2));
    }
  }
  EXPECT_EQ(count(path), 30);
}

TEST_F(LedgerTest, AFullQueueDropsAndCountsWithoutWaiting) {
  // A folder that cannot be made (a file stands in its place): every
  // outcome stays queued, then the queue is full.
  std::ofstream(dir_ / "file") << "x";
  auto blocked = options(dir_ / "file" / "sub" / "ledger.db");
  blocked.queue_capacity = 100;
  Ledger ledger(blocked);
  for (int i = 0; i < 1000; ++i) {
    ledger.record(outcome("remote", "m", 1, 2));
  }
  EXPECT_EQ(ledger.dropped(), 900U);
  ledger.stop();
  EXPECT_EQ(ledger.dropped(), 1000U) << "what could not be written at the stop counts as dropped";
}

TEST_F(LedgerTest, AnUnwritablePlaceIsRetriedAndKeepsItsOutcomes) {
  // Root passes permission checks, but not a file where a folder should be.
  std::ofstream(dir_ / "state") << "x";
  const auto path = dir_ / "state" / "ledger.db";
  Ledger ledger(options(path));
  for (int i = 0; i < 5; ++i) {
    ledger.record(outcome("remote", "m", 1, 2));
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ledger.failing() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(ledger.failing());
  fs::remove(dir_ / "state");
  ledger.record(outcome("remote", "m", 1, 2));
  ASSERT_TRUE(wait_committed(ledger, 6));
  EXPECT_FALSE(ledger.failing());
  EXPECT_EQ(ledger.dropped(), 0U);
  EXPECT_EQ(count(path), 6);
}

TEST_F(LedgerTest, ANewerSchemaIsLeftAlone) {
  // A newer program's file, in the rollback journal mode it chose.
  const auto path = dir_ / "ledger.db";
  {
    auto db = Database::open(path, Database::Mode::ReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE later (x INTEGER); PRAGMA user_version=99"));
  }
  const std::string before = file_bytes(path);
  EXPECT_FALSE(open_for_writing(path));
  EXPECT_FALSE(open_for_reading(path));
  {
    Ledger ledger(options(path));
    ledger.record(outcome("remote", "m", 1, 2));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ledger.failing() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(ledger.failing());
  }
  EXPECT_EQ(file_bytes(path), before) << "not a byte changed: no switch to write-ahead logging";
  EXPECT_FALSE(fs::exists(dir_ / "ledger.db-wal"));
}

TEST_F(LedgerTest, AnOlderFileIsBroughtUpToTheSchema) {
  // A file of version 0: an SQLite database without the ledger's tables.
  const auto path = dir_ / "ledger.db";
  {
    auto db = Database::open(path, Database::Mode::ReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE other (x INTEGER)"));
  }
  {
    Ledger ledger(options(path));
    ledger.record(outcome("remote", "m", 1, 2));
  }
  EXPECT_EQ(count(path), 1);
  EXPECT_EQ(count(path, "PRAGMA user_version"), kSchemaVersion);
}

TEST_F(LedgerTest, RowsPastTheRetentionGo) {
  const auto path = dir_ / "ledger.db";
  const auto now = now_ms();
  {
    auto keep_all = options(path);
    keep_all.retain_days = 0;
    Ledger ledger(keep_all);
    ledger.record(outcome("remote", "old", 1, 2, now - 40 * kDayMs));
    ledger.record(outcome("remote", "edge", 1, 2, now - 29 * kDayMs));
    ledger.record(outcome("remote", "new", 1, 2, now));
  }
  EXPECT_EQ(count(path), 3);
  {
    auto thirty = options(path);
    thirty.retain_days = 30;
    Ledger ledger(thirty);
    ledger.record(outcome("remote", "new", 1, 2, now));
  }
  EXPECT_EQ(count(path, "SELECT COUNT(*) FROM outcomes WHERE model = 'old'"), 0);
  EXPECT_EQ(count(path, "SELECT COUNT(*) FROM outcomes WHERE model = 'edge'"), 1);
  EXPECT_EQ(count(path, "SELECT COUNT(*) FROM outcomes WHERE model = 'new'"), 2);
}

TEST_F(LedgerTest, DaySumsAndThisRunsSumsMatchTheRows) {
  const auto path = dir_ / "ledger.db";
  {
    Ledger before(options(path));
    before.record(outcome("remote", "gpt-4o", 5, 5));
  }
  Ledger ledger(options(path));
  for (int i = 0; i < 30; ++i) {
    ledger.record(outcome(i % 3 == 0 ? "fast-local" : "remote", i % 2 ? "gpt-4o" : "o3", 10, 4));
  }
  ASSERT_TRUE(wait_committed(ledger, 30));
  auto db = open_for_reading(path);
  ASSERT_TRUE(db);
  auto days = read_cells(*db, "");
  ASSERT_TRUE(days);
  const auto all = total(*days, nullptr);
  EXPECT_EQ(all.requests, 31U);
  EXPECT_EQ(all.requests, static_cast<std::uint64_t>(count(path)));
  EXPECT_EQ(all.local_requests, 10U);
  EXPECT_EQ(all.remote_input_tokens, 5U + 20 * 10);
  // Rows go in sixteen a statement and then one by one: every field in its column.
  EXPECT_EQ(count(path, "SELECT SUM(input_tokens) + SUM(output_tokens) FROM outcomes"), 10 + 30 * 14);
  EXPECT_EQ(count(path, "SELECT COUNT(*) FROM outcomes WHERE route = 'fast-local' AND side = 'local' AND model = 'o3'"),
            5);
  EXPECT_EQ(count(path, "SELECT COUNT(*) FROM outcomes WHERE family = 'chat' AND status = 200 AND failure = ''"), 31);
  const auto run = total(ledger.run_cells(), nullptr);
  EXPECT_EQ(run.requests, 30U) << "since start holds this run's rows only";
  EXPECT_EQ(run.tokens_avoided(), 10U * 14);
}

TEST_F(LedgerTest, ThisRunsSumsAreBoundedInModelNames) {
  auto few = options();
  Ledger ledger(few);
  for (std::size_t i = 0; i < Ledger::kMaxRunCells + 50; ++i) {
    ledger.record(outcome("remote", "m" + std::to_string(i), 1, 1));
  }
  ASSERT_TRUE(wait_committed(ledger, Ledger::kMaxRunCells + 50));
  const auto cells = ledger.run_cells();
  EXPECT_EQ(cells.size(), Ledger::kMaxRunCells + 1);
  EXPECT_EQ(total(cells, nullptr).requests, Ledger::kMaxRunCells + 50);
}

TEST_F(LedgerTest, ReportsReadWhileTheWriterWrites) {
  const auto path = dir_ / "ledger.db";
  Ledger ledger(options(path));
  ledger.record(outcome("remote", "m", 1, 2));
  ASSERT_TRUE(wait_committed(ledger, 1));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 4000 && !done; ++i) {
      ledger.record(outcome(i % 2 ? "fast-local" : "remote", "m", 1, 2));
      if (i % 100 == 0) {
        std::this_thread::sleep_for(2ms);
      }
    }
  });
  std::uint64_t last = 0;
  for (int i = 0; i < 50; ++i) {
    auto db = open_for_reading(path);
    ASSERT_TRUE(db) << db.error().message;
    auto cells = read_cells(*db, "");
    ASSERT_TRUE(cells) << cells.error().message;
    const auto figures = total(*cells, nullptr);
    EXPECT_GE(figures.requests, last) << "a report never sees fewer rows than before";
    last = figures.requests;
    std::this_thread::sleep_for(2ms);
  }
  done = true;
  writer.join();
}

TEST(OutcomeTest, ModelNamesAreCutOnACharacter) {
  Outcome o;
  o.set_model(std::string(255, 'a') + "\xc3\xa9");
  EXPECT_EQ(o.model, std::string(255, 'a'));
  o.set_model("gpt-4o");
  EXPECT_EQ(o.model, "gpt-4o");
}

TEST(OutcomeTest, SideFollowsTheRoute) {
  struct Case {
    std::string_view route, side;
  } cases[] = {{"fast-local", "local"},       {"local", "local"},   {"remote", "remote"}, {"bypass", "remote"},
               {"fallback-remote", "remote"}, {"forward", "remote"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    Outcome o;
    o.route = c.route;
    EXPECT_EQ(o.side(), c.side);
  }
}

}  // namespace
}  // namespace wardline::ledger
