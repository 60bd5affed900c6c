// The ledger under the real program: a kill -9 in the middle of a load, a
// full disk, a read-only folder, a stop signal with outcomes queued, and
// `wardline report` reading while the server writes and after a restart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "ledger/database.hpp"
#include "ledger/ledger.hpp"
#include "process.hpp"
#include "support/fake_peer.hpp"
#include "support/test_client.hpp"

namespace wardline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proc::free_port;
using proc::Process;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

const fs::path kProgram = WARDLINE_BINARY_DIR "/wardline";
// An upper limit, not a delay: the waits below end as soon as their condition holds.
constexpr auto kTimeout = 20s;

// A whole chat answer that reports its usage.
constexpr std::string_view kAnswer =
    R"({"id":"c1","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,"message":)"
    R"({"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":100,)"
    R"("completion_tokens":40,"total_tokens":140}})";
// "Hello" is routed remote under the default routing, while "list the files" further down is
// answered by the local model.
constexpr std::string_view kRemote = R"({"model":"gpt-4o","messages":[{"role":"user","content":"Hello"}]})";

// Runs the program as a separate process between two fake peers that live in the test: upstream_
// stands for the provider, local_ for the local model. The peers, the folder and the configuration
// outlive a server process, so a test can kill or restart the server and then read the ledger file
// directly.
class LedgerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/wardline-ledger-proc-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern is a writable array and dir_ is
    // taken from it afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Both peers give the same answer, so a request costs 100 + 40 tokens whichever side serves
    // it, unless a test scripts something else.
    upstream_.set_default(test::ScriptedResponse::json(200, std::string(kAnswer)));
    local_.set_default(test::ScriptedResponse::json(200, std::string(kAnswer)));
  }
  void TearDown() override {
    // Unmounting comes first because a mount point cannot be removed while something is mounted on
    // it. MNT_DETACH lets the unmount go through even if a file there is still open.
    for (const auto& mount : mounts_) {
      ::umount2(mount.c_str(), MNT_DETACH);
    }
    fs::remove_all(dir_);
  }

  // A small tmpfs at `name` in the test's folder; false when this process
  // may not mount.
  bool mount_tmpfs(const std::string& name, std::string_view size) {
    const auto target = dir_ / name;
    fs::create_directories(target);
    // The size option caps the filesystem, which is what lets a test fill it with a small file.
    const std::string options = "size=" + std::string(size);
    if (::mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return false;
    }
    // Recorded after the mount has succeeded, so TearDown unmounts nothing that was not mounted
    // here.
    mounts_.push_back(target);
    return true;
  }
  // Changes the flags of an existing mount in place. Leaving MS_RDONLY out makes it writable
  // again, and the files on it are kept.
  static bool remount(const fs::path& target, bool read_only) {
    unsigned long flags = MS_REMOUNT;
    if (read_only) {
      flags |= MS_RDONLY;
    }
    return ::mount("tmpfs", target.c_str(), "tmpfs", flags, nullptr) == 0;
  }

  // Picks a port and stores it in port_, where serve() and chat() find it, so this must run before
  // them. The extra text is appended after the ledger section and has to be whole top-level YAML
  // sections.
  void write_config(const fs::path& ledger, std::string_view extra = {}) {
    port_ = free_port();
    std::ofstream(dir_ / "wardline.yaml")
        << "server:\n  bind: \"127.0.0.1:" << port_ << "\"\n  upstream_url: \"" << upstream_.url("/v1")
        << "\"\nllm:\n  endpoint: \"" << local_.url("/v1/chat/completions") << "\"\nledger:\n  path: \""
        << ledger.native() << "\"\n"
        << extra;
  }

  // Without arguments this runs the server, with "report" the reporting command. Both use the same
  // folder and so the same configuration and ledger path.
  Process start(std::vector<std::string> args = {}) {
    return Process::start(kProgram,
                          {std::move(args),
                           dir_,
                           {{"HOME", dir_.native()}, {"XDG_CONFIG_HOME", (dir_ / "xdg").native()}, {"NO_COLOR", "1"}},
                           false});
  }

  // Starts the server and waits until it accepts connections.
  Process serve() {
    auto p = start();
    // EXPECT and not ASSERT, because a fatal assertion can be used only in a function returning
    // void.
    EXPECT_TRUE(p.wait_for_stdout("Starting WARDLINE proxy server on", kTimeout)) << p.out() << p.err();
    // The start message alone does not prove that the port accepts yet. The loop tries up to 500
    // times with 10 ms pauses, about 5 seconds of waiting; if it runs out, the test goes on and
    // its first request fails.
    for (int i = 0; i < 500; ++i) {
      if (test::H1Client::connect(port_)) {
        break;
      }
      // Waiting for text that is not expected to appear serves as the 10 ms pause.
      p.wait_for_stdout("\x01never", 10ms);
    }
    return p;
  }

  unsigned chat(std::string_view body, test::Fields headers = {}) {
    headers.emplace_back("content-type", "application/json");
    auto r = test::h1_request(port_, "POST", "/v1/chat/completions", headers, body, 10s);
    // No response at all becomes 0, which matches no HTTP status, so callers can compare with 200
    // even when the server has been killed.
    return r ? r->status : 0;
  }

  // Rows in the ledger at `path`; -1 when it cannot be read.
  static std::int64_t rows(const fs::path& path, const char* sql = "SELECT COUNT(*) FROM outcomes") {
    // The file is opened anew on each call, so a polling caller sees the latest commit and keeps
    // no reader open in between.
    auto db = ledger::open_for_reading(path);
    if (!db) {
      return -1;
    }
    auto n = db->scalar(sql);
    return n ? *n : -1;
  }
  // Polls for an exact count: with 6 rows stored, waiting for 5 times out. The -1 from rows()
  // matches no wanted count, so a file that does not exist yet just means another round.
  static bool wait_rows(const fs::path& path, std::int64_t want, std::chrono::milliseconds timeout = kTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (rows(path) == want) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fs::path dir_;
  std::vector<fs::path> mounts_;
  // Stays 0 until write_config() chooses a port; a restarted server reuses the same one.
  std::uint16_t port_ = 0;
  test::FakePeer upstream_;
  test::FakePeer local_;
};

TEST_F(LedgerProcess, KillNineInALoadLeavesASoundFileWithEveryOutcomeOlderThanACommit) {
  const auto path = dir_ / "ledger.db";
  write_config(path);
  auto p = serve();
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::vector<Clock::time_point> answered;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      while (!stop) {
        if (chat(kRemote) == 200) {
          std::lock_guard lock(mutex);
          // The time is taken after the answer has arrived, so it is never earlier than the answer
          // itself. That makes the count of old answers below err on the low side.
          answered.push_back(Clock::now());
        }
      }
    });
  }
  // With the 1500 ms margin taken off below, this leaves about 2 seconds of load whose outcomes
  // must be in the file.
  std::this_thread::sleep_for(3500ms);
  // Read before the signal is sent, so the cutoff cannot fall later than intended.
  const auto killed = Clock::now();
  p.signal(SIGKILL);
  // A process ended by a signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(p.finish(kTimeout), 128 + SIGKILL);
  stop = true;
  // The clients keep trying against the dead server until stop is set. Once they are joined,
  // answered can be read without the mutex.
  for (auto& t : clients) {
    t.join();
  }
  // Commits come every second; what was answered more than one interval
  // (and some slack for the commit itself) before the kill is in the file.
  const auto settled = killed - 1500ms;
  const auto before = std::count_if(answered.begin(), answered.end(), [&](auto t) { return t < settled; });
  // Without this floor the test could pass on an empty file, since 0 stored rows would satisfy "at
  // least 0".
  ASSERT_GT(before, 10) << "the load ran";

  auto db = ledger::open_for_reading(path);
  ASSERT_TRUE(db) << db.error().message;
  auto check = db->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check->step());
  EXPECT_EQ(check->text(0), "ok");
  const auto stored = rows(path);
  EXPECT_GE(stored, before);
  EXPECT_LE(stored, static_cast<std::int64_t>(answered.size()));
}

TEST_F(LedgerProcess, StopSignalCommitsWhatIsQueued) {
  const auto path = dir_ / "ledger.db";
  write_config(path);
  auto p = serve();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(chat(kRemote), 200U);
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.finish(kTimeout), 0) << p.out();
  // Checked once, without polling: the process has ended, so whatever it had queued is either
  // committed by now or lost.
  EXPECT_EQ(rows(path), 10);
}

TEST_F(LedgerProcess, AFullDiskKeepsTheProxyServingAndIsWrittenWhenSpaceReturns) {
  ASSERT_TRUE(mount_tmpfs("small", "512k")) << "a small filesystem is mounted for this test: run it as root";
  const auto path = dir_ / "small" / "ledger.db";
  write_config(path);
  auto p = serve();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(chat(kRemote), 200U);
  }
  // The first five must be committed before the disk is filled, so that the ledger already exists
  // when space runs out.
  ASSERT_TRUE(wait_rows(path, 5)) << rows(path);
  {
    // Fill what is left.
    std::ofstream filler(dir_ / "small" / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    // Flushing after every block brings the write error out at once instead of leaving data in the
    // stream's buffer; the loop ends on the first block that does not fit.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(chat(kRemote), 200U) << "the proxy keeps serving";
  }
  ASSERT_TRUE(p.wait_for_stdout("cannot be written", kTimeout)) << p.out();
  EXPECT_EQ(chat(kRemote), 200U);
  fs::remove(dir_ / "small" / "filler");
  // 5 before the disk filled, 200 while it was full and 1 after the warning make 206: the outcomes
  // were held in the process and none was dropped.
  EXPECT_TRUE(wait_rows(path, 206)) << rows(path) << "\n" << p.out();
  EXPECT_TRUE(p.wait_for_stdout("written again", kTimeout));
  p.signal(SIGTERM);
  EXPECT_EQ(p.finish(kTimeout), 0);
}

TEST_F(LedgerProcess, AReadOnlyFolderKeepsTheProxyServingAndIsWrittenOnceWritable) {
  // A read-only mount stops root too, where permission bits do not.
  ASSERT_TRUE(mount_tmpfs("ro", "1m")) << "a small filesystem is mounted for this test: run it as root";
  // Made read-only before the server starts, so the "state" folder in the path cannot be created
  // at first.
  ASSERT_TRUE(remount(dir_ / "ro", true));
  const auto path = dir_ / "ro" / "state" / "ledger.db";
  write_config(path);
  auto p = serve();
  ASSERT_TRUE(p.wait_for_stdout("cannot be written", kTimeout)) << p.out();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(chat(kRemote), 200U);
  }
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(remount(dir_ / "ro", false));
  // The ten outcomes arrive without a restart, which means the server tries again to create the
  // folder and the file.
  EXPECT_TRUE(wait_rows(path, 10)) << rows(path) << "\n" << p.out();
  p.signal(SIGTERM);
  EXPECT_EQ(p.finish(kTimeout), 0);
}

// Ten requests over every road, a restart, ten more: the report by route
// counts all twenty, and the cost avoided is the local answers' tokens at the
// price of the model the client asked for.
TEST_F(LedgerProcess, ReportReadsWhileServingAndAcrossARestart) {
  const auto path = dir_ / "ledger.db";
  // Prices are per million tokens, as the divisions by 1e6 below show. The pattern covers the
  // text-embedding-3-small requests.
  write_config(path,
               "pricing:\n  gpt-4o: {input: 2.5, output: 10}\n  \"text-embedding-*\": {input: 0.02, output: 0}\n");
  // Replies differ in usage by kind of request: 8 tokens for an embedding, 7 + 3 for a stream, 100
  // + 40 otherwise. The cost sums below depend on these numbers.
  upstream_.set_handler([](const test::RecordedRequest& r) {
    if (r.target.find("/embeddings") != std::string::npos) {
      return test::ScriptedResponse::json(
          200, R"({"object":"list","data":[],"usage":{"prompt_tokens":8,"total_tokens":8}})");
    }
    if (r.body.find("\"stream\":true") != std::string::npos) {
      return test::ScriptedResponse::sse(
          {test::Chunk("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n"),
           test::Chunk("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\n"),
           test::Chunk("data: [DONE]\n\n")});
    }
    return test::ScriptedResponse::json(200, std::string(kAnswer));
  });
  const auto ten = [&] {
    // remote, remote stream, bypass, fast-local x2, local, fallback-remote,
    // forward x2 (embeddings), remote.
    EXPECT_EQ(chat(kRemote), 200U);
    EXPECT_EQ(chat(R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"Hello"}]})"), 200U);
    EXPECT_EQ(chat(kRemote, {{"x-wardline-bypass", "true"}}), 200U);
    EXPECT_EQ(chat(R"({"model":"gpt-4o","messages":[{"role":"user","content":"list the files"}]})"), 200U);
    EXPECT_EQ(chat(R"({"model":"gpt-4o","messages":[{"role":"user","content":"list the files"}]})"), 200U);
    EXPECT_EQ(chat(R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"Hi"}]})"), 200U);
    // Queues one failure for the next local request, so it has to stand directly before the
    // request meant to fall back. The client still gets 200, now from the upstream.
    local_.push(test::ScriptedResponse::json(503, "{}"));
    EXPECT_EQ(chat(R"({"model":"gpt-4o","messages":[{"role":"user","content":"list the files"}]})"), 200U);
    for (int i = 0; i < 2; ++i) {
      auto r = test::h1_request(port_, "POST", "/v1/embeddings", {{"content-type", "application/json"}},
                                R"({"model":"text-embedding-3-small","input":"x"})", 10s);
      EXPECT_TRUE(r && r->status == 200);
    }
    EXPECT_EQ(chat(kRemote), 200U);
  };
  {
    auto p = serve();
    ten();
    // The rows must be committed before the report starts, as it is another process that reads the
    // file.
    ASSERT_TRUE(wait_rows(path, 10));
    // The report reads while the server runs.
    auto report = start({"report", "--by", "route", "--format", "json"});
    ASSERT_EQ(report.finish(kTimeout), 0) << report.err();
    EXPECT_THAT(report.out(), HasSubstr(R"("route":"fast-local")"));
    // The first server has to be gone before the second starts, because both bind port_.
    p.signal(SIGTERM);
    ASSERT_EQ(p.finish(kTimeout), 0);
  }
  {
    auto p = serve();
    ten();
    // The status page's "today" reads the same ledger: every row of the day
    // it names, the ten before the restart too (all twenty, unless the
    // test ran across midnight), once the last ones are committed.
    ASSERT_TRUE(wait_rows(path, 20)) << rows(path);
    auto r = test::h1_request(port_, "GET", "/ledger.json?range=today", {}, "", 10s);
    ASSERT_TRUE(r && r->status == 200);
    const auto today = json::parse(r->body).value_or(json::Value());
    const auto* days = today.find("days");
    ASSERT_TRUE(days != nullptr && days->as_array().size() <= 1) << r->body;
    // No day: midnight passed since the last request.
    const std::string day =
        days->as_array().empty() ? ledger::local_day(ledger::now_ms()) : days->as_array()[0].find("day")->as_string();
    // Takes the expected numbers from the file, for the day the page names, instead of assuming
    // twenty. The extra condition is pasted after the WHERE clause, so it must begin with " AND".
    const auto of_day = [&](std::string_view where) {
      return rows(path, ("SELECT COUNT(*) FROM outcomes WHERE day = '" + day + "'" + std::string(where)).c_str());
    };
    EXPECT_EQ(*today.find("totals")->find("requests"), json::Value(static_cast<std::uint64_t>(of_day("")))) << r->body;
    EXPECT_EQ(*today.find("totals")->find("local_requests"),
              json::Value(static_cast<std::uint64_t>(of_day(" AND side = 'local'"))))
        << r->body;
    p.signal(SIGTERM);
    ASSERT_EQ(p.finish(kTimeout), 0);
  }
  auto report = start({"report", "--by", "route", "--format", "json", "--since", "7d"});
  ASSERT_EQ(report.finish(kTimeout), 0) << report.err();
  auto rows_json = json::parse(report.out());
  ASSERT_TRUE(rows_json && rows_json->is_array()) << report.out();
  // Keyed by route so that the checks do not depend on the order of the report's rows. A missing
  // route makes at() throw, which fails the test.
  std::map<std::string, json::Value> by_route;
  for (const auto& row : rows_json->as_array()) {
    by_route[row.find("route")->as_string()] = row;
  }
  const auto requests = [&](const char* route) { return *by_route.at(route).find("requests"); };
  // Each round has three remote requests, two whole and one streamed, so two rounds give 6. The
  // six routes add up to 6 + 2 + 4 + 2 + 2 + 4 = 20.
  EXPECT_EQ(requests("remote"), json::Value(6));
  EXPECT_EQ(requests("bypass"), json::Value(2));
  EXPECT_EQ(requests("fast-local"), json::Value(4));
  EXPECT_EQ(requests("local"), json::Value(2));
  EXPECT_EQ(requests("fallback-remote"), json::Value(2));
  EXPECT_EQ(requests("forward"), json::Value(4));
  // Four fast-local answers of 100 + 40 tokens at gpt-4o's prices; the local
  // model's own name has no price.
  const double avoided = 4 * (100 * 2.5 + 40 * 10) / 1e6;
  const auto cost = std::get<double>(by_route.at("fast-local").find("cost_avoided")->storage());
  EXPECT_NEAR(cost, avoided, 1e-12);
  EXPECT_EQ(*by_route.at("fast-local").find("tokens_avoided"), json::Value(4 * 140));
  // Spent: remote and bypass whole answers, remote streams (7 + 3), fallbacks at gpt-4o; embeddings at 0.02.
  const double spent_remote = (4 * (100 * 2.5 + 40 * 10) + 2 * (7 * 2.5 + 3 * 10)) / 1e6;
  EXPECT_NEAR(std::get<double>(by_route.at("remote").find("cost_spent")->storage()), spent_remote, 1e-12);
  // The sum is just 0.00000064, hence the tighter tolerance.
  EXPECT_NEAR(std::get<double>(by_route.at("forward").find("cost_spent")->storage()), 4 * 8 * 0.02 / 1e6, 1e-15);

  // One line per day of the file: its date, then its requests.
  auto table = start({"report"});
  ASSERT_EQ(table.finish(kTimeout), 0) << table.err();
  EXPECT_THAT(table.out(), HasSubstr("cost_avoided"));
  auto db = ledger::open_for_reading(path);
  ASSERT_TRUE(db) << db.error().message;
  auto days = db->prepare("SELECT day, COUNT(*) FROM outcomes GROUP BY day ORDER BY day");
  ASSERT_TRUE(days);
  std::int64_t counted = 0;
  while (*days->step()) {
    // The space after the count keeps a count of 2 from matching a line that says 20.
    EXPECT_THAT(table.out(), ContainsRegex("\n" + days->text(0) + " +" + std::to_string(days->integer(1)) + " "));
    counted += days->integer(1);
  }
  // The total is summed over the days, so it holds even when the test runs across midnight.
  EXPECT_EQ(counted, 20);
}

TEST_F(LedgerProcess, ReportWithoutALedgerFails) {
  write_config(dir_ / "none" / "ledger.db");
  auto p = start({"report"});
  EXPECT_EQ(p.finish(kTimeout), 1);
  EXPECT_THAT(p.err(), HasSubstr("cannot read the ledger"));
  // The ledger is still missing here, yet the error is about --since: a bad argument is rejected
  // with status 2 before the file matters.
  auto bad = start({"report", "--since", "yesterday"});
  EXPECT_EQ(bad.finish(kTimeout), 2);
  EXPECT_THAT(bad.err(), HasSubstr("--since"));
}

}  // namespace
}  // namespace wardline
