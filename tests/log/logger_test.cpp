#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/version.hpp"
#include "log/file_writer.hpp"
#include "log/log.hpp"
#include "log/logger.hpp"

namespace wardline::log {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/wardline-logger-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    set_capture([this](Level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(target) + ": " + std::string(message));
    });
  }
  void TearDown() override {
    set_capture({});
    flush_and_stop();
    fs::remove_all(dir_);
  }

  LogOptions quiet(std::string filter) {
    LogOptions options;
    options.filter = std::move(filter);
    options.console = false;
    options.color = false;
    options.directory = dir_;
    return options;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  fs::path dir_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, FilterDecidesWhatIsWritten) {
  ASSERT_TRUE(install(quiet("wardline::server=debug,warn")).has_value());
  EXPECT_TRUE(enabled(Level::Debug, kServer));
  EXPECT_FALSE(enabled(Level::Info, kMain));
  debug(kServer, "request {}", 1);
  info(kMain, "hidden");
  warn(kConfig, "shown {}", "too");
  EXPECT_THAT(lines(), ElementsAre("wardline::server: request 1", "wardline::config: shown too"));
}

TEST_F(LoggerTest, TextThatDoesNotParseBecomesInfo) {
  ASSERT_TRUE(install(quiet("loudest")).has_value());
  EXPECT_TRUE(enabled(Level::Info, kMain));
  EXPECT_TRUE(enabled(Level::Info, "anything"));
  EXPECT_FALSE(enabled(Level::Debug, kMain));
}

TEST_F(LoggerTest, FileReceivesLinesWithoutThreadIdAndIsWrittenOutOnStop) {
  auto options = quiet("info");
  options.file_stem = "app.log";
  ASSERT_TRUE(install(options).has_value());
  const fs::path file = dir_ / daily_file_name("app.log", std::chrono::system_clock::now());
  ASSERT_TRUE(fs::exists(file));
  info(kMain, "Starting WARDLINE v{}", base::kVersion);
  std::thread other([] { error(kServer, "from another thread"); });
  other.join();
  flush_and_stop();
  std::ifstream in(file);
  std::string first;
  std::string second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_THAT(first,
              MatchesRegex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z  INFO wardline: Starting WARDLINE v[0-9.]+$)"));
  EXPECT_THAT(second, MatchesRegex(R"(^.*Z ERROR wardline::server: from another thread$)"));
  // Lines after the stop still reach the other outputs.
  info(kMain, "after");
  EXPECT_EQ(lines().back(), "wardline: after");
}

TEST_F(LoggerTest, UnopenableFileIsAnInstallError) {
  std::ofstream(dir_ / "file") << "x";
  auto options = quiet("info");
  options.file_stem = "file/app.log";
  auto installed = install(options);
  ASSERT_FALSE(installed.has_value());
  EXPECT_THAT(installed.error(), ::testing::StartsWith("initializing rolling file appender failed"));
}

TEST(Colors, NoColorMustBeNonEmptyToTurnColoursOff) {
  const char* saved = std::getenv("NO_COLOR");
  const std::string previous = saved ? saved : "";
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(colors_from_environment());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(colors_from_environment());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(colors_from_environment());
  if (saved) {
    ::setenv("NO_COLOR", previous.c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
}

}  // namespace
}  // namespace wardline::log
