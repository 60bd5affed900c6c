#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace wardline::log {

// Lines waiting for a writer thread, kept as one byte buffer. Bounded in
// lines and in bytes; a line that does not fit is dropped and counted, and a
// push never waits for the writer.
//
// The writer is woken only by the first line after it went idle, or when the
// queue fills past half of either bound; otherwise it collects what arrives
// for a short interval and writes it in one go. A logging thread thus makes
// no system call for its line, and the writer wakes once per batch, not once
// per line.
class LineQueue {
 public:
  // How long the writer lets lines gather once the first one arrived.
  static constexpr std::chrono::milliseconds kGather{5};

  LineQueue(std::size_t max_lines, std::size_t max_bytes) : max_lines_(max_lines), max_bytes_(max_bytes) {}

  // False when the line was dropped (queue full or closed).
  bool push(std::string_view line) noexcept;
  // Waits until lines are queued or the queue is closed, then up to kGather
  // more while the queue is less than half full and open.
  void wait_for_lines();
  // Swaps the queued bytes into `out` (its old contents are discarded) and
  // returns how many lines they hold; does not wait.
  std::size_t take(std::string& out);
  // Later pushes are dropped; wakes the waiting reader.
  void close();
  bool closed();
  // Lines accepted so far.
  std::uint64_t accepted();

  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  bool half_full() const noexcept { return 2 * lines_ >= max_lines_ || 2 * bytes_.size() >= max_bytes_; }

  const std::size_t max_lines_;
  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string bytes_;
  std::size_t lines_ = 0;
  std::uint64_t accepted_ = 0;
  bool closed_ = false;
  bool reader_idle_ = false;       // the reader waits for a first line
  bool reader_gathering_ = false;  // the reader waits for more lines
  std::atomic<std::uint64_t> dropped_{0};
};

// Standard output written by one background thread, so that no worker waits
// for a terminal or a pipe and a burst of lines takes a few writes; lines
// keep their order. Once stopped, push() refuses and the caller writes the
// line itself.
class ConsoleWriter {
 public:
  static std::expected<std::unique_ptr<ConsoleWriter>, std::string> start(int fd, std::size_t max_lines = 128'000,
                                                                          std::size_t max_bytes = 64u << 20);
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // False only once the writer has stopped; a line that finds the queue full
  // is dropped, as for the daily file.
  bool push(std::string_view line) noexcept { return queue_.push(line) || !queue_.closed(); }
  // Writes out what is queued and ends the thread.
  void stop() noexcept;

 private:
  ConsoleWriter(int fd, std::size_t max_lines, std::size_t max_bytes) : fd_(fd), queue_(max_lines, max_bytes) {}
  void run();

  int fd_;
  LineQueue queue_;
  std::thread thread_;
  std::mutex stop_mutex_;
  bool stopped_ = false;
};

// "STEM.YYYY-MM-DD" with the UTC date of `time`.
std::string daily_file_name(std::string_view stem, std::chrono::system_clock::time_point time);

struct FileWriterOptions {
  std::filesystem::path directory = ".";
  std::string stem;
  std::size_t max_lines = 128'000;
  std::size_t max_bytes = 64u << 20;
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  // Test seam: runs on the writer thread each time lines are waiting,
  // before they are taken from the queue.
  std::function<void()> before_take;
};

// The daily log file: lines are queued by any thread and written by one
// background thread, which starts a new file when the UTC date changes.
class FileWriter {
 public:
  // Opens today's file (creating missing directories) and starts the thread.
  static std::expected<std::unique_ptr<FileWriter>, std::string> start(FileWriterOptions options);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  bool push(std::string_view line) noexcept { return queue_.push(line); }
  // Waits until every line queued before the call is written.
  void flush();
  // Writes out what is queued and ends the thread; later lines are dropped.
  void stop() noexcept;

  std::uint64_t dropped() const noexcept { return queue_.dropped(); }

 private:
  explicit FileWriter(FileWriterOptions options);
  std::expected<void, std::string> open_for(std::chrono::system_clock::time_point time);
  void run();

  FileWriterOptions options_;
  LineQueue queue_;
  int fd_ = -1;
  std::string open_name_;
  std::thread thread_;
  std::mutex stop_mutex_;
  bool stopped_ = false;

  std::mutex written_mutex_;
  std::condition_variable written_changed_;
  std::uint64_t written_ = 0;  // lines written (or given up on) so far
};

}  // namespace wardline::log
