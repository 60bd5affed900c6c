/*
 * Runs the request ledger against real SQLite files in a temporary folder and reads the results
 * back through separate connections. A test records outcomes into a Ledger, which queues them and
 * commits in the background, then waits with wait_committed() or lets the Ledger go out of scope,
 * which commits what is still queued. The checks then compare two tables: `outcomes`, with a row
 * per request, and `outcome_days`, with sums per day, route and model. Schema upgrades, retention,
 * bounds on size and names, dropped outcomes and concurrent readers are covered this way.
 */
#include "ledger/ledger.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "ledger/database.hpp"
#include "ledger/outcome.hpp"
#include "ledger/report.hpp"
#include "log/log.hpp"
#include "log/logger.hpp"
#include "support/noon_time_zone.hpp"

namespace wardline::ledger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::noon;

// A fixed 24 hours, used to place outcomes some days back from now. A local day can be an hour
// longer or shorter when the clocks change.
constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;

// Fills in a successful chat request, so a test sets just the fields it is about. The default time
// is taken anew at each call, so outcomes made around midnight may fall on different days.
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

// Reads in binary so that the bytes compare exactly. A file that can't be opened gives an empty
// string.
std::string file_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The ledger's WARN lines while it lives.
class WarnLines {
 public:
  // Turns console output off, then sets the capture hook. The hook holds `this`, so the object
  // must stay where it is while the hook is set.
  WarnLines() {
    log::LogOptions options;
    options.color = false;
    options.console = false;
    (void)log::install(options);
    log::set_capture([this](log::Level level, std::string_view, std::string_view message) {
      if (level == log::Level::Warn) {
        // Messages can come from another thread than the one that calls lines(), so both sides
        // take the mutex.
        std::lock_guard lock(mutex_);
        lines_.emplace_back(message);
      }
    });
  }
  // Takes the hook away while mutex_ and lines_ still exist, as members are destroyed after this
  // body has run.
  ~WarnLines() { log::set_capture({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Each test has a folder of its own; the ledger commits every 20 ms.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a literal.
    char pattern[] = "/tmp/wardline-ledger-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Ledgers and connections are locals of the test bodies, so they are closed by the time the
  // folder goes.
  void TearDown() override { fs::remove_all(dir_); }

  // The default path lies in a `state` folder that SetUp() does not make, so the ledger has to
  // create it.
  LedgerOptions options(fs::path path = {}) const {
    LedgerOptions o;
    o.path = path.empty() ? dir_ / "state" / "ledger.db" : path;
    o.commit_interval = 20ms;
    return o;
  }

  // Runs a query that gives a single integer, on a new connection each time so that it sees what
  // is committed by then. A failure is recorded and gives -1, which none of the expected counts
  // equals, so the test goes on without dereferencing an empty result.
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
    // Polls, since record() returns before the commit. The steady clock keeps a change of the
    // system time from stretching or cutting the wait. False means that the deadline passed with
    // fewer than n committed.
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
  // The time of the first row, taken once: its day is the row's day even across midnight.
  const std::int64_t time = now_ms();
  {
    Ledger ledger(options(path));
    // These values differ from one another, so a field bound to the wrong column shows up in the
    // checks below.
    auto o = outcome("fast-local", "gpt-4o", 12, 34, time);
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
  // The result of step() tells whether the query worked and, once dereferenced, whether there is a
  // row. The last call of the test gives false, which proves that there are exactly two rows.
  ASSERT_TRUE(*row->step());
  EXPECT_EQ(row->text(0), "fast-local");
  EXPECT_EQ(row->text(1), "local");
  EXPECT_EQ(row->text(2), "chat");
  EXPECT_EQ(row->text(3), "gpt-4o");
  EXPECT_EQ(row->text(4), "SHELL");
  // The confidence is a float but is stored as a double: 0.9F comes back as about 0.89999998,
  // hence the tolerance. The times 1.5 and 7.25 are exact in binary and need none.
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
  EXPECT_EQ(row->text(15), local_day(time));
  ASSERT_TRUE(*row->step());
  EXPECT_EQ(row->text(1), "remote");
  EXPECT_EQ(row->integer(8), 502);
  EXPECT_EQ(row->text(14), "connect");
  EXPECT_FALSE(*row->step());
}

// Looks at the file while the ledger is still open, because SQLite removes the -wal file when the
// last connection closes. Write-ahead mode is kept in the database itself, so a separate read-only
// connection reports it.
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
    // With an hour between commits, the 500 outcomes reach the file through this call. The
    // record() after it finds the ledger stopped and adds to dropped(), so the file stays at 500.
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
    // Each run ends right after its records, so the destructor has to commit whatever the 20 ms
    // interval has not. Three runs of ten make 30 if a new ledger appends to the file instead of
    // starting over.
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
  // The queue holds 100 and nothing leaves it, as no commit can succeed. Of 1000 outcomes, 100
  // wait and 900 are dropped at record(); stop() then gives up the waiting 100, which brings the
  // count to 1000.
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
  // Waits for a failed attempt before the obstacle is removed; otherwise the first attempt might
  // succeed and the retry would go untested.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ledger.failing() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(ledger.failing());
  fs::remove(dir_ / "state");
  ledger.record(outcome("remote", "m", 1, 2));
  // Five outcomes kept from the failing time and one recorded afterwards make six. A commit that
  // succeeds also clears failing().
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
    // The version has to be above kSchemaVersion for the file to count as newer; should the schema
    // ever reach 99, raise this number.
    ASSERT_TRUE(db->exec("CREATE TABLE later (x INTEGER); PRAGMA user_version=99"));
  }
  // Taken before the ledger's own opening functions touch the file. Write-ahead mode is marked in
  // the database header, so even a switch without new rows would change these bytes.
  const std::string before = file_bytes(path);
  EXPECT_FALSE(open_for_writing(path));
  EXPECT_FALSE(open_for_reading(path));
  {
    // A file it may not use puts the ledger into the failing state instead of ending the program.
    // The scope closes before the bytes are compared, so what the ledger does at its stop is
    // covered too.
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
    // SQLite gives a new database user_version 0. The unrelated table makes this a database with
    // content, to which the ledger has to add its own tables.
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

// A file written by the previous version of the program (schema version 1,
// without cache tokens): a reader takes it as it is, the writer adds the
// columns, and its rows and day sums stay with no cache tokens.
TEST_F(LedgerTest, AVersionOneFileGainsTheCacheColumnsAndKeepsItsRows) {
  const auto path = dir_ / "ledger.db";
  // The old row and the new outcome share this day as well as the route and the model, so they
  // have to merge into one cell further down.
  const std::string day = local_day(now_ms());
  {
    auto db = Database::open(path, Database::Mode::ReadWrite);
    ASSERT_TRUE(db);
    // The version 1 schema is spelled out here because the program's own code now creates the
    // current one. Leave it as it is when the schema changes again. The text is split in two
    // places to put the day in.
    const std::string old = R"sql(
CREATE TABLE outcomes (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, day TEXT NOT NULL, route TEXT NOT NULL,
  side TEXT NOT NULL, family TEXT NOT NULL, model TEXT NOT NULL, intent TEXT NOT NULL, confidence REAL NOT NULL,
  reason TEXT NOT NULL, note TEXT NOT NULL, stream INTEGER NOT NULL, status INTEGER NOT NULL,
  input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL, tokens_estimated INTEGER NOT NULL,
  head_ms REAL NOT NULL, total_ms REAL NOT NULL, bytes INTEGER NOT NULL, failure TEXT NOT NULL);
CREATE TABLE outcome_days (day TEXT NOT NULL, route TEXT NOT NULL, model TEXT NOT NULL, requests INTEGER NOT NULL,
  input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL, PRIMARY KEY (day, route, model)) WITHOUT ROWID;
INSERT INTO outcomes VALUES (1, 0, ')sql" +
                            day + R"sql(', 'forward', 'remote', 'messages', 'claude-sonnet-4-5', '', 0,
  '', '', 1, 200, 12, 34, 0, 1.0, 2.0, 99, '');
INSERT INTO outcome_days VALUES (')sql" +
                            day + R"sql(', 'forward', 'claude-sonnet-4-5', 1, 12, 34);
PRAGMA user_version=1;
)sql";
    ASSERT_TRUE(db->exec(old.c_str()));
  }
  {
    // `wardline report` opens it read-only and leaves its version alone.
    auto db = open_for_reading(path);
    ASSERT_TRUE(db) << db.error().message;
    // The file has no cache columns at this point, so read_cells() has to supply 0 for them.
    const auto cells = read_cells(*db, "");
    ASSERT_TRUE(cells) << cells.error().message;
    ASSERT_EQ(cells->size(), 1U);
    EXPECT_EQ((*cells)[0].input_tokens, 12U);
    EXPECT_EQ((*cells)[0].cache_read_tokens, 0U);
  }
  // Still 1, as reading must not upgrade a file.
  EXPECT_EQ(count(path, "PRAGMA user_version"), 1);
  {
    Ledger ledger(options(path));
    auto o = outcome("forward", "claude-sonnet-4-5", 3, 5);
    o.family = "messages";
    o.cache_read_tokens = 900;
    o.cache_write_tokens = 40;
    ledger.record(o);
  }
  EXPECT_EQ(count(path, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(count(path), 2);
  EXPECT_EQ(count(path, "SELECT bytes FROM outcomes WHERE id = 1"), 99) << "the old row keeps its fields";
  EXPECT_EQ(count(path, "SELECT cache_read_tokens + cache_write_tokens FROM outcomes WHERE id = 1"), 0);
  // Packs two columns into one number: 900 * 1000 + 40 = 900040. Had the columns been swapped, it
  // would be 40900.
  EXPECT_EQ(count(path, "SELECT cache_read_tokens * 1000 + cache_write_tokens FROM outcomes WHERE id = 2"), 900040);
  auto db = open_for_reading(path);
  ASSERT_TRUE(db);
  const auto cells = read_cells(*db, "");
  ASSERT_TRUE(cells);
  ASSERT_EQ(cells->size(), 1U);
  const auto& cell = (*cells)[0];
  // The old day row and the new outcome added up: 12 + 3 input tokens and 34 + 5 output tokens.
  // The cache figures come from the new outcome alone.
  EXPECT_EQ(cell.requests, 2U);
  EXPECT_EQ(cell.input_tokens, 15U);
  EXPECT_EQ(cell.output_tokens, 39U);
  EXPECT_EQ(cell.cache_read_tokens, 900U);
  EXPECT_EQ(cell.cache_write_tokens, 40U);
}

TEST_F(LedgerTest, RowsPastTheRetentionGoTheirDaySumsStay) {
  const auto path = dir_ / "ledger.db";
  const auto now = now_ms();
  {
    auto keep_all = options(path);
    // Zero turns retention off, so the row from 40 days ago is still there for the second ledger
    // to remove.
    keep_all.retain_days = 0;
    Ledger ledger(keep_all);
    ledger.record(outcome("remote", "old", 1, 2, now - 40 * kDayMs));
    ledger.record(outcome("remote", "edge", 1, 2, now - 29 * kDayMs));
    ledger.record(outcome("remote", "new", 1, 2, now));
  }
  EXPECT_EQ(count(path), 3);
  {
    auto thirty = options(path);
    // The row from 29 days ago sits just inside thirty days, the one from 40 days ago well
    // outside.
    thirty.retain_days = 30;
    Ledger ledger(thirty);
    ledger.record(outcome("remote", "new", 1, 2, now));
  }
  EXPECT_EQ(count(path, "SELECT COUNT(*) FROM outcomes WHERE model = 'old'"), 0);
  EXPECT_EQ(count(path, "SELECT COUNT(*) FROM outcomes WHERE model = 'edge'"), 1);
  EXPECT_EQ(count(path, "SELECT COUNT(*) FROM outcomes WHERE model = 'new'"), 2);
  // Reports read the day sums: the history of every day stays.
  auto db = open_for_reading(path);
  ASSERT_TRUE(db);
  const auto cells = read_cells(*db, "");
  ASSERT_TRUE(cells);
  // Four outcomes were recorded and three rows are left, so a total of 4 can come only from the
  // day sums.
  EXPECT_EQ(total(*cells, nullptr).requests, 4U);
  const auto by_model = group(*cells, GroupBy::Model, nullptr);
  ASSERT_EQ(by_model.size(), 3U);
  EXPECT_EQ(by_model[2].key, "old");
  EXPECT_EQ(by_model[2].figures.requests, 1U);
  EXPECT_EQ(by_model[2].figures.remote_output_tokens, 2U);
}

TEST_F(LedgerTest, DaySumsAndThisRunsSumsMatchTheRows) {
  const auto path = dir_ / "ledger.db";
  {
    // An earlier run leaves one row in the file, which the day sums must count and run_cells()
    // must not.
    Ledger before(options(path));
    before.record(outcome("remote", "gpt-4o", 5, 5));
  }
  Ledger ledger(options(path));
  for (int i = 0; i < 30; ++i) {
    // Routes repeat every 3 and models every 2. That makes ten local and twenty remote outcomes,
    // and local with o3 falls on i = 0, 6, 12, 18 and 24, five times.
    auto o = outcome(i % 3 == 0 ? "fast-local" : "remote", i % 2 ? "gpt-4o" : "o3", 10, 4);
    if (o.route == "remote") {
      o.cache_read_tokens = 100;
      o.cache_write_tokens = 1;
    }
    ledger.record(o);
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
  EXPECT_EQ(all.remote_cache_read_tokens, 20U * 100);
  EXPECT_EQ(all.remote_cache_write_tokens, 20U);
  // Rows go in sixteen a statement and then one by one: every field in its column.
  EXPECT_EQ(count(path, "SELECT SUM(input_tokens) + SUM(output_tokens) FROM outcomes"), 10 + 30 * 14);
  // If one commit takes all thirty outcomes, they go in as one statement of 16 and 14 single ones,
  // so both ways of binding are checked. Here 2000 tokens read * 1000 + 20 written = 2000020.
  EXPECT_EQ(count(path, "SELECT SUM(cache_read_tokens) * 1000 + SUM(cache_write_tokens) FROM outcomes"),
            20 * 100 * 1000 + 20);
  EXPECT_EQ(count(path, "SELECT COUNT(*) FROM outcomes WHERE route = 'fast-local' AND side = 'local' AND model = 'o3'"),
            5);
  EXPECT_EQ(count(path, "SELECT COUNT(*) FROM outcomes WHERE family = 'chat' AND status = 200 AND failure = ''"), 31);
  const auto run = total(ledger.run_cells(), nullptr);
  EXPECT_EQ(run.requests, 30U) << "since start holds this run's rows only";
  // The tokens of the local outcomes count as avoided: ten outcomes of 10 + 4 tokens.
  EXPECT_EQ(run.tokens_avoided(), 10U * 14);
  EXPECT_EQ(run.remote_cache_read_tokens, 20U * 100);
}

TEST_F(LedgerTest, DaySumsAndThisRunsSumsAreBoundedInModelNames) {
  const auto path = dir_ / "ledger.db";
  const auto day = noon(2026, 6, 10);
  // The outcomes carry fixed dates, so retention is off; with it on, the result would depend on
  // the day the test runs.
  auto keep_all = options(path);
  keep_all.retain_days = 0;
  const auto cells_of = [&](std::string_view where) {
    return count(path, ("SELECT COUNT(*) FROM outcome_days WHERE " + std::string(where)).c_str());
  };
  // Names beyond the bound are summed under this one model name. SUM() over no rows is NULL in
  // SQLite, which COALESCE turns into 0.
  const auto others = [&] {
    return count(path, "SELECT COALESCE(SUM(requests), 0) FROM outcome_days WHERE model = '(other models)'");
  };
  {
    Ledger ledger(keep_all);
    for (std::size_t i = 0; i < Ledger::kMaxRunCells + 50; ++i) {
      ledger.record(outcome("remote", "m" + std::to_string(i), 1, 1, day));
    }
    ASSERT_TRUE(wait_committed(ledger, Ledger::kMaxRunCells + 50));
    const auto cells = ledger.run_cells();
    // The extra cell is the one shared by the names beyond the bound. The request total below
    // shows that those are merged and not lost.
    EXPECT_LE(cells.size(), Ledger::kMaxRunCells + 1);
    EXPECT_EQ(total(cells, nullptr).requests, Ledger::kMaxRunCells + 50);
  }
  // The loop above ran to kMaxRunCells + 50, so this check and the two after it hold as long as
  // kMaxDayCells has the same value.
  EXPECT_EQ(count(path), static_cast<std::int64_t>(Ledger::kMaxDayCells + 50)) << "every row is kept";
  // The condition `1` is true for every row, so this counts the whole table: the bound plus the
  // cell of the other models.
  EXPECT_EQ(cells_of("1"), static_cast<std::int64_t>(Ledger::kMaxDayCells + 1));
  EXPECT_EQ(others(), 50);
  {
    // After a restart the day's cells are counted from the file; another day has room.
    Ledger ledger(keep_all);
    // The name m0 already has a cell, which grows to 2. The name `fresh` finds the day full and
    // joins the others, making 51, but gets a cell of its own on the next day.
    ledger.record(outcome("remote", "m0", 1, 1, day));
    ledger.record(outcome("remote", "fresh", 1, 1, day));
    ledger.record(outcome("remote", "fresh", 1, 1, noon(2026, 6, 11)));
  }
  EXPECT_EQ(count(path, "SELECT requests FROM outcome_days WHERE model = 'm0'"), 2);
  EXPECT_EQ(others(), 51);
  EXPECT_EQ(cells_of("day = '2026-06-11' AND model = 'fresh'"), 1);
  EXPECT_EQ(count(path, "SELECT SUM(requests) FROM outcome_days"), count(path));
}

TEST_F(LedgerTest, ANameIsStoredBoundedOnACharacterAndMarked) {
  const std::string mark(Ledger::kCutMark);
  // A cut name keeps at most this many bytes, so that together with the mark it stays within
  // kMaxNameBytes.
  const std::size_t kept = Ledger::kMaxNameBytes - mark.size();
  struct Case {
    std::string_view name;
    std::string input;
    bool cut_before;
    std::string want;
  };
  // A name of exactly kMaxNameBytes passes untouched; one byte more and it is cut to `kept` and
  // marked. The two-byte é would lie on both sides of that cut, so the cut moves back to kept - 1
  // instead of splitting it. With cut_before set, even a short name gets the mark, because text
  // was lost earlier.
  const Case cases[] = {
      {"short", "gpt-4o", false, "gpt-4o"},
      {"at the bound", std::string(Ledger::kMaxNameBytes, 'a'), false, std::string(Ledger::kMaxNameBytes, 'a')},
      {"a byte past it", std::string(Ledger::kMaxNameBytes + 1, 'a'), false, std::string(kept, 'a') + mark},
      {"100 KB", "\x1b[2J" + std::string(100 * 1024, 'b'), false, "\x1b[2J" + std::string(kept - 4, 'b') + mark},
      {"a character across the cut", std::string(kept - 1, 'c') + "\u00e9" + std::string(20, 'd'), false,
       std::string(kept - 1, 'c') + mark},
      {"cut before it came", "gpt-4o", true, "gpt-4o" + mark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stored_name(c.input, c.cut_before), c.want);
  }

  // What a client sent as a model name, in the row and in the day sums.
  const auto path = dir_ / "ledger.db";
  {
    Ledger ledger(options(path));
    auto o = outcome("remote", "", 1, 2);
    // The name goes through set_model() first and stored_name()'s form is what the file must hold.
    // Both tables need the same text, or rows and day sums could not be matched by model.
    o.set_model(std::string(100 * 1024, 'x'));
    ledger.record(o);
  }
  auto db = open_for_reading(path);
  ASSERT_TRUE(db);
  const std::string want = std::string(kept, 'x') + mark;
  for (const char* sql : {"SELECT model FROM outcomes", "SELECT model FROM outcome_days"}) {
    SCOPED_TRACE(sql);
    auto s = db->prepare(sql);
    ASSERT_TRUE(s && *s->step());
    EXPECT_EQ(s->text(0), want);
  }
}

// `max_bytes` bounds the file: the oldest rows go first (the reports' day
// sums keep counting them), then the oldest days' sums, never the newest
// day's; one WARN says what went.
TEST_F(LedgerTest, MaxBytesDropsTheOldestFirst) {
  // rows_a_day and names_a_day steer what fills the file: few names make the rows heavy, many
  // names make the day sums heavy. The last field tells whether the data can get under max_bytes
  // at all.
  struct Case {
    std::string_view name;
    std::uint64_t max_bytes;
    int rows_a_day;
    int names_a_day;
    bool newest_rows_kept;
    bool sums_dropped;
    bool fits;
  };
  // Model names are 194 to 196 bytes long. In the first case 2800 rows hold 543,200 bytes of
  // names, past the 393,216 allowed. In the others the 150 names of a day take 29,290 bytes in the
  // day sums: four days make 117,160, past 98,304, so older sums go as well, and one day alone is
  // past 16,384, so the last case can't fit.
  const Case cases[] = {
      {"the oldest rows go, the day sums stay", 384 << 10, 700, 3, true, false, true},
      {"without rows, the oldest days' sums go", 96 << 10, 150, 150, false, true, true},
      {"the newest day's sums stay", 16 << 10, 150, 150, false, true, false},
  };
  constexpr int kDays = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case, 0 to 2, gives each one a file of its own.
    const auto path = dir_ / fmt::format("case-{}.db", &c - cases);
    // Declared outside the ledger's scope because the warning comes at the ledger's stop and is
    // read after it.
    WarnLines warnings;
    {
      auto bounded = options(path);
      // With retention off, whatever goes missing is the work of max_bytes.
      bounded.retain_days = 0;
      bounded.max_bytes = c.max_bytes;
      bounded.commit_interval = 1h;  // one commit at the stop, then one pass of the bound
      Ledger ledger(bounded);
      for (int day = 0; day < kDays; ++day) {
        for (int i = 0; i < c.rows_a_day; ++i) {
          const std::string model =
              std::string(190, 'a') + "-" + std::to_string(day) + "-" + std::to_string(i % c.names_a_day);
          ledger.record(outcome("remote", model, 10, 1, noon(2026, 6, 10 + day)));
        }
      }
    }
    const auto rows_of = [&](int day) {
      return count(path, fmt::format("SELECT COUNT(*) FROM outcomes WHERE day = '2026-06-{}'", 10 + day).c_str());
    };
    const auto cells_of = [&](int day) {
      return count(path, fmt::format("SELECT COUNT(*) FROM outcome_days WHERE day = '2026-06-{}'", 10 + day).c_str());
    };
    EXPECT_EQ(rows_of(0), 0);
    EXPECT_EQ(rows_of(kDays - 1), c.newest_rows_kept ? c.rows_a_day : 0);
    EXPECT_EQ(cells_of(0), c.sums_dropped ? 0 : c.names_a_day);
    EXPECT_EQ(cells_of(kDays - 1), c.names_a_day);
    // Sums that were kept still count 4 * 700 = 2800 requests, including those whose rows are
    // gone. This also shows that the queue took all of them.
    if (!c.sums_dropped) {
      EXPECT_EQ(count(path, "SELECT SUM(requests) FROM outcome_days"), kDays * c.rows_a_day);
    }
    // Pages on the freelist hold no data, so they are left out: deleting rows frees pages but need
    // not shorten the file.
    const auto used =
        count(path,
              "SELECT (page_count - freelist_count) * page_size FROM pragma_page_count, pragma_freelist_count, "
              "pragma_page_size");
    EXPECT_EQ(used <= static_cast<std::int64_t>(c.max_bytes), c.fits) << used;

    const auto lines = warnings.lines();
    // One line for the whole pass, even where both rows and day sums were dropped.
    ASSERT_EQ(lines.size(), 1U) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with(
        fmt::format("Ledger {} passed ledger.max_bytes ({} bytes): dropped the ", path.string(), c.max_bytes)))
        << lines[0];
    EXPECT_NE(lines[0].find(" oldest rows (2026-06-10 to "), std::string::npos) << lines[0];
    // Compares two yes-or-no answers, so the phrase about day sums must be present exactly when
    // sums were dropped.
    EXPECT_EQ(lines[0].find("the day sums of 2026-06-10 to ") != std::string::npos, c.sums_dropped) << lines[0];
  }
}

TEST_F(LedgerTest, ReportsReadWhileTheWriterWrites) {
  const auto path = dir_ / "ledger.db";
  Ledger ledger(options(path));
  ledger.record(outcome("remote", "m", 1, 2));
  // The file and its tables have to exist before the first read-only open below.
  ASSERT_TRUE(wait_committed(ledger, 1));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Forty pauses of 2 ms spread the records over several commits, so that reads fall between
    // them. Setting `done` ends the loop early, and the join comes before the ledger and the flag,
    // which the thread uses by reference, are destroyed.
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
    // Equal figures are fine, as there may have been no commit between two reads.
    EXPECT_GE(figures.requests, last) << "a report never sees fewer rows than before";
    last = figures.requests;
    std::this_thread::sleep_for(2ms);
  }
  done = true;
  writer.join();
}

TEST(OutcomeTest, ModelNamesAreCutOnACharacter) {
  Outcome o;
  // The 255 letters and the two-byte é make 257 bytes. The é does not fit whole, so it is left out
  // entirely. No mark is added at this point; that belongs to the stored form of the name.
  o.set_model(std::string(255, 'a') + "\xc3\xa9");
  EXPECT_EQ(o.model, std::string(255, 'a'));
  o.set_model("gpt-4o");
  EXPECT_EQ(o.model, "gpt-4o");
}

// The side is worked out from the route name: the two local routes give `local`, and the others
// here, `bypass` and `forward` among them, give `remote`. The `side` column in the file holds this
// same value.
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
