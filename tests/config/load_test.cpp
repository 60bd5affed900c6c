/*
 * Exercises the search for a configuration and the errors met while reading one. Config::load
 * tries the given path, then config/default.yaml under the working directory, then the user's file
 * under XDG_CONFIG_HOME or ~/.config; a path that exists but cannot be read ends the search with
 * an error. The LoadTest fixture gives each test its own working directory, HOME and log capture,
 * so the relative paths in the tests resolve inside root_. The last test checks debug_quote by
 * itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/debug_quote.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "log/logger.hpp"

namespace wardline::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs each test in a fresh working directory with its own HOME and
// XDG_CONFIG_HOME, and records the configuration search's log lines.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/wardline-load-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    previous_cwd_ = fs::current_path();
    fs::current_path(root_);
    // Both variables are saved before they are changed below, so that TearDown can bring back the
    // caller's values.
    save_env("HOME");
    save_env("XDG_CONFIG_HOME");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    log::LogOptions options;
    options.console = false;
    ASSERT_TRUE(log::install(options).has_value());
    // The callback holds a pointer to this fixture, so TearDown has to remove it before the
    // fixture is destroyed. It takes the mutex because lines() reads the same vector.
    log::set_capture([this](log::Level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(target) + ": " + std::string(message));
    });
  }

  void TearDown() override {
    log::set_capture({});
    // The working directory is moved out of root_ before that folder is deleted.
    fs::current_path(previous_cwd_);
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    // Deleting the content needs the owner's rights on the folder, so they are put back first in
    // case a test has narrowed them. Errors are collected and dropped here, so a failed cleanup
    // neither throws nor fails the test.
    fs::permissions(root_, fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

  void save_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // nullopt records that the variable was unset, so TearDown removes it and does not leave an
    // empty one.
    saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  static void write(const fs::path& path, std::string_view text) {
    // A bare name such as mine.yaml has an empty parent path; the current folder takes its place.
    fs::create_directories(path.parent_path().empty() ? "." : path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // text is on disk before a test loads it.
    std::ofstream(path, std::ios::binary) << text;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  fs::path root_;
  fs::path previous_cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(LoadTest, GivenPathWinsOverTheBundledFile) {
  write("mine.yaml", "llm: {model: mine}\n");
  write("config/default.yaml", "llm: {model: bundled}\n");
  auto config = Config::load("mine.yaml");
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  EXPECT_EQ(config->llm.model, "mine");
  // A configuration found at the given path is not announced; only the fallbacks log a line.
  EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(LoadTest, MissingGivenPathFallsBackToTheBundledFile) {
  write("config/default.yaml", "llm: {model: bundled}\n");
  // The user's file exists too, so this also shows that the bundled one comes before it.
  write("xdg/wardline/config.yaml", "llm: {model: user}\n");
  ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  auto config = Config::load("wardline.yaml");
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  EXPECT_EQ(config->llm.model, "bundled");
  EXPECT_THAT(lines(), ElementsAre("wardline::config: Using default configuration from: \"config/default.yaml\""));
}

TEST_F(LoadTest, UserFileUnderXdgConfigHome) {
  write("xdg/wardline/config.yaml", "llm: {model: user}\n");
  ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  auto config = Config::load("wardline.yaml");
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  EXPECT_EQ(config->llm.model, "user");
  const std::string path = (root_ / "xdg/wardline/config.yaml").native();
  EXPECT_THAT(lines(), ElementsAre("wardline::config: Using user configuration from: \"" + path + "\""));
}

TEST_F(LoadTest, UserFileUnderHomeWhenXdgIsUnsetOrRelative) {
  write("home/.config/wardline/config.yaml", "llm: {model: home}\n");
  write("xdg/wardline/config.yaml", "llm: {model: xdg}\n");
  // The relative value "xdg" would lead to an existing file with the model "xdg", so following it
  // by mistake would show in the result. The cast gives all three elements the same type, without
  // which the list could not be deduced.
  for (const char* xdg : {static_cast<const char*>(nullptr), "xdg", ""}) {
    SCOPED_TRACE(xdg ? xdg : "unset");
    if (xdg) {
      ::setenv("XDG_CONFIG_HOME", xdg, 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    auto config = Config::load("wardline.yaml");
    ASSERT_TRUE(config.has_value()) << config.error().debug();
    EXPECT_EQ(config->llm.model, "home");
  }
}

TEST_F(LoadTest, NothingFoundNamesTheGivenPath) {
  // A neighbour's folder under ~/.config must not be picked up.
  write("home/.config/other/config.yaml", "{}");
  auto config = Config::load("dir/my \"conf\".yaml");
  ASSERT_FALSE(config.has_value());
  // The path is quoted once in the message, and debug() quotes the whole message again. A quote
  // mark in the path thus carries one backslash in this text and three in the debug form.
  const std::string text =
      "Configuration file not found: \"dir/my \\\"conf\\\".yaml\". Create one from config/default.yaml";
  EXPECT_EQ(config.error(), ConfigError::not_found(text));
  EXPECT_EQ(config.error().debug(),
            "NotFound(\"Configuration file not found: \\\"dir/my \\\\\\\"conf\\\\\\\".yaml\\\". "
            "Create one from config/default.yaml\")");
  EXPECT_EQ(config.error().display(), "Configuration file not found: " + text);
}

TEST_F(LoadTest, UnreadablePathStopsTheSearch) {
  // The bundled file is there and would load, so each error below proves that the search did not
  // move on to it.
  write("config/default.yaml", "{}");
  fs::create_directories("a-directory.yaml");
  // The byte E9 opens a longer UTF-8 sequence, and the brace after it cannot continue one, so the
  // text is invalid.
  write("latin1.yaml", "llm: {model: caf\xE9}\n");
  // 2 shifted by 20 is 2097152 bytes, twice the limit named in the expected message.
  write("big.yaml", std::string(2u << 20, '#'));
  struct Case {
    std::string_view name;
    std::string_view path;
    std::string_view debug;
    std::string_view display;
  };
  const Case cases[] = {
      {"a directory", "a-directory.yaml", "FileRead(Os { code: 21, kind: IsADirectory, message: \"Is a directory\" })",
       "Failed to read configuration file: Is a directory (os error 21)"},
      {"not UTF-8", "latin1.yaml",
       "FileRead(Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" })",
       "Failed to read configuration file: stream did not contain valid UTF-8"},
      {"too large", "big.yaml", "FileRead(Custom { kind: InvalidData, error: \"file is larger than 1048576 bytes\" })",
       "Failed to read configuration file: file is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Config::load(c.path);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind, ConfigError::Kind::FileRead);
    EXPECT_EQ(config.error().debug(), c.debug);
    EXPECT_EQ(config.error().display(), c.display);
  }
  EXPECT_THAT(lines(), IsEmpty());
}

// Root reads every file, so the loads run in a child that has dropped to an
// unprivileged user (nobody) and reports what it got through a pipe. A
// readable file beside the unreadable one shows the refusal comes from the
// file's own mode, not from the way to it.
TEST_F(LoadTest, FileWithoutReadPermission) {
  constexpr uid_t kNobody = 65534;
  write("secret.yaml", "{}");
  write("open.yaml", "{}");
  fs::permissions("secret.yaml", fs::perms::none);
  // mkdtemp creates the folder for its owner only. The execute bit lets the unprivileged child
  // open files in it by name, without being able to list it.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The pipe is made before the fork so that both processes hold its ends.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    // The order matters: groups go first and the user last, because a process that has given up
    // root may no longer change its groups. When the test does not run as root nothing is dropped,
    // as the empty mode already stops the owner.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                             ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      report = "could not drop to an unprivileged user";
    } else {
      auto open = Config::load("open.yaml");
      auto secret = Config::load("secret.yaml");
      report = std::string(open.has_value() ? "open: ok" : "open: " + open.error().debug()) + "\n" +
               (secret.has_value() ? "secret: ok" : "secret: " + secret.error().debug());
    }
    // The leading colons reach the system call, which the fixture's own write would otherwise
    // hide. The child then leaves through _exit, so it runs neither TearDown, which would delete
    // the folder under the parent, nor the exit handlers and buffers it inherited from the test
    // program.
    const bool written = ::write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[512];
  // read returns 0 only when no process holds the write end open, which is why the parent has
  // closed its own copy first. Otherwise this loop would wait for ever.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // The child is collected after the pipe is drained, and a non-zero status means that the report
  // was not written in full.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  EXPECT_THAT(report, StartsWith("open: ok\nsecret: FileRead(Os { code: 13, kind: PermissionDenied"));
}

TEST_F(LoadTest, LoadFromFileParsesThenValidates) {
  // The duplicate key fails while the text is parsed. The empty bind parses well and is refused
  // only by the validation after it.
  write("bad-yaml.yaml", "server: {bind: a, bind: b}\n");
  write("invalid.yaml", "server: {bind: ''}\n");
  auto parse = Config::load_from_file("bad-yaml.yaml");
  ASSERT_FALSE(parse.has_value());
  EXPECT_THAT(parse.error().debug(), StartsWith("Parse(Error(\"server: duplicate field `bind`\""));
  auto invalid = Config::load_from_file("invalid.yaml");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().debug(), "Validation(\"server.bind must not be empty\")");
  auto missing = Config::load_from_file("missing.yaml");
  ASSERT_FALSE(missing.has_value());
  // A missing file comes back here as the system's own error, not as the NotFound message that
  // load builds after its search.
  EXPECT_THAT(missing.error().debug(), HasSubstr("kind: NotFound"));
}

TEST(DebugQuote, EscapesLikeADebugString) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view want;
  };
  // The third case gives its length of 4 explicitly, because a view made from a plain literal
  // would stop at the zero byte. Valid UTF-8 passes through unchanged, while a byte that belongs
  // to no sequence is written as \xFF.
  const Case cases[] = {
      {"plain", "config.yaml", "\"config.yaml\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named escapes", std::string_view("\n\r\t\0", 4), "\"\\n\\r\\t\\0\""},
      {"other controls", "\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
      {"UTF-8 kept", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"invalid byte", "a\xFFz", "\"a\\xFFz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::debug_quote(c.input), c.want);
  }
}

}  // namespace
}  // namespace wardline::config
