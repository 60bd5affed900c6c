#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/file_writer.hpp"

namespace wardline::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const system_clock::time_point kMarch1 = sys_days{year{2025} / 3 / 1} + hours(23) + minutes(59);

std::string read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/wardline-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  FileWriterOptions options(std::string stem = "wardline.log") {
    FileWriterOptions o;
    o.directory = dir_;
    o.stem = std::move(stem);
    o.clock = [this] { return now_.load(); };
    return o;
  }

  fs::path dir_;
  std::atomic<system_clock::time_point> now_{kMarch1};
};

TEST(ConsoleWriter, WritesEveryThreadsLinesInOrderAndRefusesOnceStopped) {
  char path[] = "/tmp/wardline-console-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  auto writer = ConsoleWriter::start(fd);
  ASSERT_TRUE(writer) << writer.error();
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE((*writer)->push(std::to_string(t) + " " + std::to_string(i) + "\n"));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  (*writer)->stop();
  EXPECT_FALSE((*writer)->push("late\n"));

  std::string written(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  ASSERT_EQ(::pread(fd, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
  ::close(fd);
  std::vector<int> next(kThreads, 0);
  std::istringstream lines(written);
  int thread = 0;
  int index = 0;
  while (lines >> thread >> index) {
    ASSERT_EQ(index, next[thread]) << "thread " << thread;
    ++next[thread];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

TEST(DailyFileName, StemDotUtcDate) {
  EXPECT_EQ(daily_file_name("wardline.log", kMarch1), "wardline.log.2025-03-01");
  EXPECT_EQ(daily_file_name("x", kMarch1 + minutes(1)), "x.2025-03-02");
  EXPECT_EQ(daily_file_name("x", system_clock::time_point{}), "x.1970-01-01");
}

TEST_F(FileWriterTest, CreatesTodaysFileAtStartAndWritesLinesInOrder) {
  auto writer = FileWriter::start(options());
  ASSERT_TRUE(writer.has_value()) << writer.error();
  EXPECT_TRUE(fs::exists(dir_ / "wardline.log.2025-03-01"));
  EXPECT_TRUE((*writer)->push("first\n"));
  EXPECT_TRUE((*writer)->push("second\n"));
  (*writer)->flush();
  EXPECT_EQ(read(dir_ / "wardline.log.2025-03-01"), "first\nsecond\n");
  EXPECT_TRUE((*writer)->push("third\n"));
  (*writer)->stop();
  EXPECT_EQ(read(dir_ / "wardline.log.2025-03-01"), "first\nsecond\nthird\n");
  EXPECT_FALSE((*writer)->push("after stop\n"));
  (*writer)->stop();
}

TEST_F(FileWriterTest, AppendsToAnExistingFile) {
  std::ofstream(dir_ / "wardline.log.2025-03-01") << "old\n";
  auto writer = FileWriter::start(options());
  ASSERT_TRUE(writer.has_value()) << writer.error();
  (*writer)->push("new\n");
  (*writer)->stop();
  EXPECT_EQ(read(dir_ / "wardline.log.2025-03-01"), "old\nnew\n");
}

TEST_F(FileWriterTest, StartsANewFileAtUtcMidnight) {
  auto writer = FileWriter::start(options());
  ASSERT_TRUE(writer.has_value()) << writer.error();
  (*writer)->push("before\n");
  (*writer)->flush();
  now_ = kMarch1 + minutes(2);
  (*writer)->push("after\n");
  (*writer)->stop();
  EXPECT_EQ(read(dir_ / "wardline.log.2025-03-01"), "before\n");
  EXPECT_EQ(read(dir_ / "wardline.log.2025-03-02"), "after\n");
}

TEST_F(FileWriterTest, CreatesMissingDirectoriesOfTheStem) {
  auto writer = FileWriter::start(options("logs/app.log"));
  ASSERT_TRUE(writer.has_value()) << writer.error();
  EXPECT_TRUE(fs::exists(dir_ / "logs/app.log.2025-03-01"));
}

TEST_F(FileWriterTest, UnopenableFileFailsAtStart) {
  std::ofstream(dir_ / "blocker") << "a file where a directory is needed";
  auto writer = FileWriter::start(options("blocker/app.log"));
  ASSERT_FALSE(writer.has_value());
  EXPECT_THAT(writer.error(), ::testing::StartsWith("initializing rolling file appender failed: "));
  EXPECT_THAT(writer.error(), ::testing::HasSubstr("Not a directory"));
}

TEST_F(FileWriterTest, FullQueueDropsNewLinesWithoutWaiting) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto o = options();
  o.max_lines = 3;
  // The writer thread stops before taking anything until released.
  o.before_take = [released] { released.wait(); };
  auto writer = FileWriter::start(std::move(o));
  ASSERT_TRUE(writer.has_value()) << writer.error();
  int accepted = 0;
  for (int i = 0; i < 10; ++i) {
    accepted += (*writer)->push("line " + std::to_string(i) + "\n") ? 1 : 0;
  }
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ((*writer)->dropped(), 7U);
  release.set_value();
  (*writer)->stop();
  EXPECT_EQ(read(dir_ / "wardline.log.2025-03-01"), "line 0\nline 1\nline 2\n");
}

TEST(LineQueue, BoundedInLinesAndBytes) {
  LineQueue queue(100, 10);
  EXPECT_TRUE(queue.push("12345\n"));
  EXPECT_FALSE(queue.push("123456\n"));  // would pass 10 bytes
  EXPECT_TRUE(queue.push("123\n"));
  std::string out;
  EXPECT_EQ(queue.take(out), 2U);
  EXPECT_EQ(out, "12345\n123\n");
  EXPECT_EQ(queue.take(out), 0U);
  EXPECT_EQ(out, "");
  EXPECT_EQ(queue.dropped(), 1U);
  EXPECT_EQ(queue.accepted(), 2U);
  queue.close();
  EXPECT_FALSE(queue.push("x\n"));
  queue.wait_for_lines();  // returns at once once closed
}

}  // namespace
}  // namespace wardline::log
