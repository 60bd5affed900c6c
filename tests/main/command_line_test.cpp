#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "base/utf8.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "json/reader.hpp"
#include "ledger/ledger.hpp"
#include "main/report.hpp"
#include "process.hpp"
#include "support/fake_peer.hpp"
#include "support/noon_time_zone.hpp"
#include "support/test_client.hpp"

namespace wardline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proc::Process;
using proc::serve_on_free_port;
using test::noon;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

const fs::path kProgram = WARDLINE_BINARY_DIR "/wardline";
constexpr auto kTimeout = 20s;

// The program's version as a regular expression: its dots match only dots.
std::string version_pattern() {
  std::string pattern;
  for (const char c : base::kVersion) {
    pattern += c == '.' ? std::string("\\.") : std::string(1, c);
  }
  return pattern;
}

// Each test runs the program in its own empty working directory, with HOME
// and XDG_CONFIG_HOME pointing into it so that no user file is found.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/wardline-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Process start(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                bool terminal = false) {
    env.try_emplace("HOME", dir_.native());
    env.try_emplace("XDG_CONFIG_HOME", (dir_ / "xdg").native());
    env.try_emplace("XDG_STATE_HOME", std::nullopt);
    env.try_emplace("NO_COLOR", "1");
    return Process::start(kProgram, {std::move(args), dir_, std::move(env), terminal});
  }

  void write(const std::string& name, std::string_view text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // Files in the working directory other than those the test wrote.
  std::vector<std::string> log_files() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().native().starts_with("wl.log")) {
        found.push_back(entry.path().filename());
      }
    }
    return found;
  }

  fs::path dir_;
};

// A configuration that serves on a free port.
constexpr std::string_view kRunnable = "server:\n  bind: \"127.0.0.1:0\"\n";

TEST_F(CommandLine, HelpAndVersionGoToStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    auto p = start({flag});
    EXPECT_EQ(p.finish(kTimeout), 0);
    EXPECT_THAT(p.out(), HasSubstr("Local LLM preprocessor - guards the boundary between workspace and remote "
                                   "inference APIs"));
    EXPECT_THAT(p.out(), HasSubstr("wardline"));
    EXPECT_THAT(p.out(), ContainsRegex("-c,--config CONFIG"));
    EXPECT_THAT(p.out(), HasSubstr("Configuration file path"));
    EXPECT_THAT(p.out(), ContainsRegex("-l,--log-level LOG_LEVEL"));
    EXPECT_THAT(p.out(), HasSubstr("Log level (trace, debug, info, warn, error)"));
    EXPECT_THAT(p.err(), IsEmpty());
  }
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    auto p = start({flag});
    EXPECT_EQ(p.finish(kTimeout), 0);
    EXPECT_EQ(p.out(), "wardline " + std::string(base::kVersion) + "\n");
    EXPECT_THAT(p.err(), IsEmpty());
  }
}

TEST_F(CommandLine, UsageErrorsGoToStandardErrorWithStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"-l"}, {"--config"}, {"-c"}, {"unexpected"}, {"--log-level=debug", "extra"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    auto p = start(args);
    EXPECT_EQ(p.finish(kTimeout), 2);
    EXPECT_THAT(p.out(), IsEmpty());
    EXPECT_THAT(p.err(), Not(IsEmpty()));
  }
}

TEST_F(CommandLine, BrokenConfigurationIsOneErrorLineAndStatus1) {
  std::string nested = "server: ";
  for (int i = 0; i < 50'000; ++i) {
    nested += "[";
  }
  struct Case {
    std::string_view name;
    std::string content;
    std::string_view want;  // start of standard error
  };
  const Case cases[] = {
      {"empty", "", "Error: Parse(Error(\"empty document"},
      {"binary",
       std::string("\x7f"
                   "ELF\x02\x01\x01\x00\xff\xfe\x00\x00",
                   12),
       "Error: FileRead(Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" })"},
      {"binary that is UTF-8", std::string("\x00\x01\x02\x03 \x04", 6), "Error: Parse("},
      {"deeply nested", nested, "Error: Parse(Error(\"recursion limit exceeded\""},
      {"huge number", "server:\n  upstream_timeout_secs: 1" + std::string(5000, '0') + "\n",
       "Error: Parse(Error(\"server.upstream_timeout_secs: invalid value: integer `1000"},
      {"duplicate section", "logging: {file: wl.log}\nserver: {}\nserver: {}\n",
       "Error: Parse(Error(\"duplicate field `server`\", line: 3, column: 1))"},
      {"duplicate key in a section", "logging:\n  file: wl.log\n  level: info\n  level: debug\n",
       "Error: Parse(Error(\"logging: duplicate field `level`\", line: 4, column: 3))"},
      {"duplicate key in an upstream entry",
       "logging: {file: wl.log}\nupstreams:\n  - name: a\n    url: u\n    url: v\n",
       "Error: Parse(Error(\"upstreams[0]: duplicate field `url`\", line: 5, column: 5))"},
      {"invalid", "logging: {file: wl.log}\nimage_pipeline: {jpeg_quality: 0}\n",
       "Error: Validation(\"image_pipeline.jpeg_quality must be between 1 and 100\")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("broken.yaml", c.content);
    auto p = start({"--config", "broken.yaml"});
    EXPECT_EQ(p.finish(kTimeout), 1);
    EXPECT_THAT(p.out(), IsEmpty());
    EXPECT_THAT(p.err(), ::testing::StartsWith(std::string(c.want)));
    EXPECT_EQ(std::count(p.err().begin(), p.err().end(), '\n'), 1) << p.err();
    EXPECT_THAT(log_files(), IsEmpty());
  }
}

TEST_F(CommandLine, MissingConfigurationEverywhere) {
  auto p = start({"-c", "nowhere.yaml"});
  EXPECT_EQ(p.finish(kTimeout), 1);
  EXPECT_THAT(p.out(), IsEmpty());
  EXPECT_EQ(p.err(),
            "Error: NotFound(\"Configuration file not found: \\\"nowhere.yaml\\\". Create one from "
            "config/default.yaml\")\n");
}

TEST_F(CommandLine, DirectoryAsConfiguration) {
  fs::create_directories(dir_ / "conf.yaml");
  write("config/default.yaml", kRunnable);
  auto p = start({"-c", "conf.yaml"});
  EXPECT_EQ(p.finish(kTimeout), 1);
  EXPECT_THAT(p.out(), IsEmpty());
  EXPECT_EQ(p.err(), "Error: FileRead(Os { code: 21, kind: IsADirectory, message: \"Is a directory\" })\n");
}

TEST_F(CommandLine, AnnouncesOnStandardOutputAndInTheDailyFile) {
  write("wardline.yaml", std::string(kRunnable) + "logging:\n  file: wl.log\n");
  const auto today = [] {
    const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return std::string(text);
  };
  const std::string day_before = today();
  auto p = start({});
  ASSERT_TRUE(p.wait_for_stdout("Configuration loaded from", kTimeout)) << p.out() << p.err();
  const std::string day_after = today();

  std::istringstream out(p.out());
  std::string first;
  std::string second;
  std::getline(out, first);
  std::getline(out, second);
  EXPECT_THAT(first, MatchesRegex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]+Z  INFO )"
                                  R"(ThreadId\([0-9]+\) wardline: Starting WARDLINE v)" +
                                  version_pattern() + "$"));
  EXPECT_THAT(second, ::testing::EndsWith(" wardline: Configuration loaded from: \"wardline.yaml\""));
  EXPECT_THAT(p.out(), Not(HasSubstr("\x1b[")));

  const auto files = log_files();
  ASSERT_EQ(files.size(), 1U);
  EXPECT_TRUE(files[0] == "wl.log." + day_before || files[0] == "wl.log." + day_after) << files[0];
  // The background writer gets there shortly; wait for it.
  std::string file_first;
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (file_first.empty() && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(dir_ / files[0]);
    std::getline(in, file_first);
    if (file_first.empty()) {
      p.wait_for_stdout("\x01never", 20ms);
    }
  }
  EXPECT_THAT(file_first,
              MatchesRegex(R"(^[0-9T:.-]+Z  INFO wardline: Starting WARDLINE v)" + version_pattern() + "$"));

  // An orderly stop ends with status 0 and the file written out.
  p.signal(SIGTERM);
  EXPECT_EQ(p.finish(kTimeout), 0) << p.err();
  EXPECT_THAT(p.err(), IsEmpty());
  std::ifstream in(dir_ / files[0]);
  std::stringstream whole;
  whole << in.rdbuf();
  EXPECT_THAT(whole.str(), HasSubstr("wardline: Configuration loaded from: \"wardline.yaml\"\n"));
}

// Colour codes only on a terminal, and there only while NO_COLOR is unset or
// empty; a file or a pipe never gets them.
TEST_F(CommandLine, ColoursOnlyOnATerminalWithoutNoColor) {
  write("wardline.yaml", kRunnable);
  struct Case {
    std::string_view name;
    bool terminal;
    std::optional<std::string> no_color;
    bool colored;
  };
  const Case cases[] = {{"terminal, NO_COLOR set", true, "1", false},
                        {"terminal, NO_COLOR empty", true, "", true},
                        {"terminal, NO_COLOR unset", true, std::nullopt, true},
                        {"pipe, NO_COLOR unset", false, std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start({}, {{"NO_COLOR", c.no_color}}, c.terminal);
    ASSERT_TRUE(p.wait_for_stdout("Configuration loaded from", kTimeout)) << p.err();
    EXPECT_EQ(p.out().find("\x1b[") != std::string::npos, c.colored) << p.out();
  }
}

// A key named by an environment variable: the server starts with it and
// never prints it; an unset variable stops start-up naming the variable.
TEST_F(CommandLine, KeysFromTheEnvironmentAreUsedAndNeverShown) {
  write("wardline.yaml", std::string(kRunnable) +
                             "upstreams:\n  - name: main\n    url: http://127.0.0.1:9/v1\n"
                             "    api_key: ${WARDLINE_TEST_KEY}\n    models: [gpt-4o]\n");
  auto p = start({"--log-level", "debug"}, {{"WARDLINE_TEST_KEY", "sk-env-secret-77"}});
  ASSERT_TRUE(p.wait_for_stdout("Starting WARDLINE proxy server on", kTimeout)) << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.finish(kTimeout), 0) << p.err();
  EXPECT_THAT(p.out() + p.err(), Not(HasSubstr("sk-env-secret-77")));

  auto unset = start({}, {{"WARDLINE_TEST_KEY", std::nullopt}});
  EXPECT_EQ(unset.finish(kTimeout), 1);
  EXPECT_THAT(unset.err(), HasSubstr("upstreams[main].api_key names the environment variable WARDLINE_TEST_KEY, "
                                     "which is not set"));
}

TEST_F(CommandLine, LogLevelOptionWinsOverTheFile) {
  write("wardline.yaml", std::string(kRunnable) + "logging:\n  level: warn\n");
  auto p = start({"--log-level", "debug"});
  EXPECT_TRUE(p.wait_for_stdout("Starting WARDLINE v" + std::string(base::kVersion), kTimeout)) << p.err();
}

TEST_F(CommandLine, FilterTargetsApplyToTheAnnouncement) {
  // Only the server's target passes: its start line shows, the announcement under `wardline` does not.
  write("wardline.yaml", std::string(kRunnable) + "logging:\n  level: \"wardline::server=info\"\n");
  auto p = start({});
  ASSERT_TRUE(p.wait_for_stdout("Starting WARDLINE proxy server on", kTimeout)) << p.out() << p.err();
  EXPECT_THAT(p.out(), Not(HasSubstr("Starting WARDLINE v")));
}

TEST_F(CommandLine, UnparsableLogLevelRunsWithInfo) {
  write("wardline.yaml", std::string(kRunnable) + "logging:\n  level: \"off\"\n");
  auto p = start({"-l", "very=loud,,="});
  ASSERT_TRUE(p.wait_for_stdout("Configuration loaded from", kTimeout)) << p.err();
  EXPECT_THAT(p.err(), IsEmpty());
}

TEST_F(CommandLine, FallbackFileIsAnnouncedUnderTheGivenPath) {
  write("config/default.yaml", kRunnable);
  auto p = start({"-c", "missing.yaml"});
  ASSERT_TRUE(p.wait_for_stdout("Configuration loaded from: \"missing.yaml\"", kTimeout)) << p.out() << p.err();
  EXPECT_THAT(p.out(), Not(HasSubstr("Using default configuration")));
}

TEST_F(CommandLine, UnopenableLogFileStopsStartUp) {
  write("blocker", "a file where a directory is needed");
  write("wardline.yaml", std::string(kRunnable) + "logging:\n  file: blocker/wl.log\n");
  auto p = start({});
  EXPECT_EQ(p.finish(kTimeout), 1);
  EXPECT_THAT(p.out(), IsEmpty());
  EXPECT_THAT(p.err(), ::testing::StartsWith("initializing rolling file appender failed: "));
}

}  // namespace
}  // namespace wardline

namespace wardline {
namespace {

class ServingPhase : public CommandLine {};

TEST_F(ServingPhase, BindFailuresEndWithStatus1) {
  struct Case {
    std::string_view name, bind;
    std::string want;
  };
  // A port that is taken: hold one open for the duration of the test.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const Case cases[] = {
      {"host name", "localhost:8080",
       "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n"},
      {"port taken", taken, "Error: Io(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" })\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("wardline.yaml", "server:\n  bind: \"" + std::string(c.bind) + "\"\n");
    auto p = start({});
    EXPECT_EQ(p.finish(kTimeout), 1);
    EXPECT_EQ(p.err(), c.want);
  }
  ::close(holder);
}

// --check resolves the configuration as start-up does, prints it with user
// info masked and binds nothing: a taken port passes, a bad file fails as
// start-up fails.
TEST_F(ServingPhase, CheckPrintsTheResolvedConfigurationAndBindsNothing) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  write("site.yaml", "server:\n  bind: \"" + taken +
                         "\"\n  upstream_url: \"https://default.example/v1\"\n"
                         "upstreams:\n  - name: main\n    url: \"https://user:pw-secret@api.example/v1\"\n"
                         "    api_key: \"${WARDLINE_CHECK_KEY}\"\n    models: [gpt-4o, gpt-4o-mini]\n"
                         "  - name: other\n    url: \"http://127.0.0.1:9/v1\"\n    models: [llama]\n");
  auto p = start({"--check", "--config", "site.yaml"}, {{"WARDLINE_CHECK_KEY", "sk-check-secret"}});
  EXPECT_EQ(p.finish(kTimeout), 0) << p.err();
  EXPECT_THAT(p.out(), HasSubstr("Configuration file: site.yaml\n"));
  EXPECT_THAT(p.out(), HasSubstr("Listen address: " + taken + "\n"));
  EXPECT_THAT(p.out(),
              HasSubstr("Local model: qwen2-vl-7b-instruct-q4_k_m at http://127.0.0.1:8081/v1/chat/completions\n"));
  // A file without routing.classifier keeps the keyword router.
  EXPECT_THAT(p.out(), HasSubstr("Router: keywords (fast local intents: SHELL, META)\n"));
  // The ledger under the state folder of the home the program runs with.
  EXPECT_THAT(p.out(), HasSubstr("Ledger: " + (dir_ / ".local/state/wardline/ledger.db").native() +
                                 " (rows kept 90 days, 0 model prices)\n"));
  EXPECT_THAT(p.out(), ContainsRegex("gpt-4o +https://\\*\\*\\*@api.example/v1 +key: set\n"));
  EXPECT_THAT(p.out(), ContainsRegex("llama +http://127.0.0.1:9/v1 +key: client's\n"));
  EXPECT_THAT(p.out(), ContainsRegex("\\(any other model\\) +https://default.example/v1 +key: client's\n"));
  EXPECT_THAT(p.out() + p.err(), Not(HasSubstr("secret")));
  ::close(holder);

  struct Case {
    std::string_view name, yaml;
    std::string want;
  };
  const Case failures[] = {
      {"validation", "routing:\n  confidence_threshold: 2\n",
       "Error: Validation(\"routing.confidence_threshold must be between 0.0 and 1.0\")\n"},
      {"bind address", "server:\n  bind: \"localhost:8080\"\n",
       "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n"},
      {"unset key", "upstreams:\n  - name: main\n    url: http://x/v1\n    api_key: ${WARDLINE_UNSET_KEY}\n",
       "names the environment variable WARDLINE_UNSET_KEY, which is not set"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    write("bad.yaml", c.yaml);
    auto bad = start({"--check", "--config", "bad.yaml"}, {{"WARDLINE_UNSET_KEY", std::nullopt}});
    EXPECT_EQ(bad.finish(kTimeout), 1);
    EXPECT_THAT(bad.err(), HasSubstr(c.want));
    EXPECT_THAT(bad.out(), IsEmpty());
  }
}

TEST_F(ServingPhase, FirstStopSignalLetsStreamsInFlightFinish) {
  test::FakePeer upstream;
  auto gate = upstream.make_gate();
  upstream.push(test::ScriptedResponse::sse({test::Chunk("data: one\n\n"), test::Chunk("data: two\n\n", {}, gate)}));
  auto served = serve_on_free_port(
      [&](std::uint16_t port) {
        write("wardline.yaml", "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\n  upstream_url: \"" +
                                   upstream.url("/v1") + "\"\nrouting:\n  fast_local_intents: []\n");
        return start({});
      },
      kTimeout);
  ASSERT_TRUE(served);
  auto& p = served->process;
  const auto port = served->port;

  auto client = test::H1Client::connect(port);
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->send_request("POST", "/v1/chat/completions", {{"content-type", "application/json"}},
                                   R"({"model":"m","stream":true,"messages":[]})"));
  ASSERT_TRUE(client->read_head());
  test::TimedChunk chunk;
  ASSERT_EQ(client->read_chunk(chunk), test::H1Client::Piece::Chunk);

  p.signal(SIGTERM);
  ASSERT_TRUE(p.wait_for_stdout("Shutting down", kTimeout)) << p.out();
  // New connections are no longer served.
  auto late = test::h1_request(port, "GET", "/health", {}, {}, 2s);
  EXPECT_FALSE(late && late->status == 200);

  gate->release();
  ASSERT_EQ(client->read_chunk(chunk), test::H1Client::Piece::Chunk);
  EXPECT_EQ(chunk.data, "data: two\n\n");
  EXPECT_EQ(client->read_chunk(chunk), test::H1Client::Piece::End);
  EXPECT_EQ(p.finish(kTimeout), 0) << p.err();
  EXPECT_THAT(p.out(), HasSubstr("Stream complete (model=m"));
}

// A ledger with one remote request per (day, model).
void write_ledger(const fs::path& path, const std::vector<std::pair<std::int64_t, std::string>>& requests) {
  ledger::LedgerOptions options;
  options.path = path;
  options.retain_days = 0;
  ledger::Ledger writer(options);
  for (const auto& [time_ms, model] : requests) {
    ledger::Outcome o;
    o.time_ms = time_ms;
    o.route = "remote";
    o.family = "chat";
    o.set_model(model);
    o.status = 200;
    writer.record(o);
  }
}

// `--since` covers its first day and every day up to now, the last one
// included, and no day before.
TEST_F(CommandLine, ReportRangesHoldTheirFirstAndLastDay) {
  const auto path = dir_ / "ledger.db";
  write_ledger(path, {{noon(2026, 6, 3), "m"},
                      {noon(2026, 6, 4), "m"},
                      {noon(2026, 6, 9), "m"},
                      {noon(2026, 6, 10) - 11 * 3600 * 1000, "m"},
                      {noon(2026, 6, 10), "m"}});
  config::Config config;
  config.ledger.path = path.native();
  // "Today" is 2026-06-10, near its end.
  const std::int64_t now = noon(2026, 6, 10) + 11 * 3600 * 1000;
  struct Case {
    std::string_view since;
    std::string want;  // day,requests of each row
  };
  const Case cases[] = {
      {"1d", "2026-06-10,2\n"},
      {"2d", "2026-06-09,1\n2026-06-10,2\n"},
      {"7d", "2026-06-04,1\n2026-06-09,1\n2026-06-10,2\n"},
      {"2026-06-04", "2026-06-04,1\n2026-06-09,1\n2026-06-10,2\n"},
      {"2026-06-11", ""},
      {"all", "2026-06-03,1\n2026-06-04,1\n2026-06-09,1\n2026-06-10,2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(app::report(config, {std::string(c.since), "day", "csv"}, out, err, now), 0) << err.str();
    std::string got;
    std::istringstream lines(out.str());
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      const auto second = line.find(',', line.find(',') + 1);
      got += line.substr(0, second) + "\n";
    }
    EXPECT_EQ(got, c.want) << out.str();
  }
}

// Names a client chose, printed by the program: escaped on a terminal in
// every format; into a pipe CSV neutralises formula cells and JSON stays
// valid UTF-8.
TEST_F(CommandLine, ReportPrintsClientChosenNamesSafely) {
  const auto path = dir_ / "ledger.db";
  const std::string title = "\x1b]0;owned\x07\x1b[2J\x1b[H\r";
  const std::string formula = "=cmd|' /C calc'!A0";
  const std::string invalid = "bad\xff\xc2\x9b";
  write_ledger(path, {{ledger::now_ms(), title}, {ledger::now_ms(), formula}, {ledger::now_ms(), invalid}});
  write("wardline.yaml", "ledger:\n  path: \"" + path.native() + "\"\n");
  const auto printable = [](std::string text) {
    // The terminal driver writes each line feed as CR LF.
    for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
      text.erase(at, 1);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t n = base::utf8_sequence_length(p + i, text.size() - i);
      const char32_t cp = n == 0 ? 0 : base::utf8_code_point(p + i, n);
      if (n == 0 || (cp < 0x20 && cp != '\n') || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
        return false;
      }
      i += n;
    }
    return true;
  };
  const std::pair<std::string_view, std::string_view> shown[] = {
      {"table", R"(bad\xff\xc2\x9b)"}, {"csv", R"(bad\xff\xc2\x9b)"}, {"json", R"(bad\\xff\\xc2\\x9b)"}};
  for (const auto& [format, escaped] : shown) {
    SCOPED_TRACE(format);
    auto terminal = start({"report", "--since", "all", "--by", "model", "--format", std::string(format)}, {}, true);
    ASSERT_EQ(terminal.finish(kTimeout), 0) << terminal.err();
    EXPECT_TRUE(printable(terminal.out())) << terminal.out();
    EXPECT_THAT(terminal.out(), HasSubstr(std::string(escaped)));
  }
  auto csv = start({"report", "--since", "all", "--by", "model", "--format", "csv"});
  ASSERT_EQ(csv.finish(kTimeout), 0) << csv.err();
  EXPECT_THAT(csv.out(), HasSubstr("\n\"'=cmd|' /C calc'!A0\",1,"));
  EXPECT_THAT(csv.out(), HasSubstr("\n\"" + title + "\",1,")) << "a file keeps the name, quoted for its CR";
  auto json_out = start({"report", "--since", "all", "--by", "model", "--format", "json"});
  ASSERT_EQ(json_out.finish(kTimeout), 0) << json_out.err();
  const auto doc = json::parse(json_out.out());
  ASSERT_TRUE(doc) << json_out.out();
  std::vector<std::string> models;
  for (const auto& row : doc->as_array()) {
    models.push_back(row.find("model")->as_string());
  }
  EXPECT_THAT(models, ::testing::ElementsAre(title, formula, "bad\uFFFD\xc2\x9b"));
  auto table = start({"report", "--since", "all", "--by", "model"});
  ASSERT_EQ(table.finish(kTimeout), 0) << table.err();
  EXPECT_TRUE(printable(table.out())) << "a table is escaped into a pipe too";
}

}  // namespace
}  // namespace wardline
