/*
 * Moves log lines from the threads that log to a file descriptor, through a bounded byte queue
 * drained by one background thread per writer. A push appends under the queue's mutex. The writer
 * thread swaps the whole buffer out and calls write with that mutex free, so a slow disk or
 * terminal does not hold up a push. Closing the queue ends the loop, but only after a take finds
 * it empty, so lines accepted earlier are still handed to write. Call stop before relying on the
 * output being complete; the destructors call it too.
 */
#include "log/file_writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace wardline::log {
namespace {

// write may take fewer bytes than offered, so the rest is offered again: of 100 bytes with 60
// taken, the next call gets the last 40.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // a full disk or a lost file: the lines are lost, the program goes on
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

bool LineQueue::push(std::string_view line) noexcept {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // The byte bound may be filled exactly: with max_bytes_ 100 and 90 bytes queued, a line of 10
    // is accepted and one of 11 is dropped.
    if (closed_ || lines_ >= max_lines_ || bytes_.size() + line.size() > max_bytes_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // Growing the buffer can throw, which would end the program in a noexcept function. A failed
    // append leaves bytes_ unchanged, so it still agrees with lines_.
    try {
      bytes_.append(line);
    } catch (...) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    ++lines_;
    ++accepted_;
    // An idle reader is woken by the first line, a gathering one only at half of a bound, for
    // example 64'000 of 128'000 lines. The new line is already counted here.
    if (reader_idle_ || (reader_gathering_ && half_full())) {
      // Wake the reader once: later lines of this batch find it awake.
      reader_idle_ = false;
      reader_gathering_ = false;
      wake = true;
    }
  }
  // Signalled after the mutex is released, so the woken reader does not run straight into a held
  // lock.
  if (wake) {
    ready_.notify_one();
  }
  return true;
}

// Can return with no lines, but only once the queue is closed. The run loops take that as their
// signal to end.
void LineQueue::wait_for_lines() {
  std::unique_lock lock(mutex_);
  if (lines_ == 0 && !closed_) {
    reader_idle_ = true;
    ready_.wait(lock, [&] { return lines_ > 0 || closed_; });
    reader_idle_ = false;
  }
  if (!closed_ && !half_full()) {
    reader_gathering_ = true;
    ready_.wait_for(lock, kGather, [&] { return closed_ || half_full(); });
    // A timeout or a close leaves the flag set. Left on, it would make a later push signal a
    // reader that is busy writing.
    reader_gathering_ = false;
  }
}

std::size_t LineQueue::take(std::string& out) {
  out.clear();
  std::lock_guard lock(mutex_);
  // The caller's emptied buffer becomes the queue's, so two buffers alternate and their capacity
  // is reused. Bytes and count change under one lock and so describe the same lines.
  out.swap(bytes_);
  return std::exchange(lines_, 0);
}

void LineQueue::close() {
  {
    // Setting the flag under the mutex keeps a reader from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool LineQueue::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::uint64_t LineQueue::accepted() {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::string daily_file_name(std::string_view stem, std::chrono::system_clock::time_point time) {
  // floor rounds down before 1970 as well: one second before the epoch gives 1969-12-31, where a
  // truncating cast would give 1970-01-01.
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
  return fmt::format("{}.{:04}-{:02}-{:02}", stem, static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

namespace {

// Starts `body` on a thread that takes no asynchronous signals: they belong
// to the thread that waits for them.
template <class Body>
std::expected<std::thread, std::string> start_quiet_thread(Body body) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // A new thread inherits its creator's signal mask, so signals are blocked before it exists and
  // leave no gap at its start. Both ways out restore the caller's mask.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return std::unexpected(fmt::format("Failed building the Runtime: {}", e.what()));
  }
}

}  // namespace

std::expected<std::unique_ptr<ConsoleWriter>, std::string> ConsoleWriter::start(int fd, std::size_t max_lines,
                                                                                std::size_t max_bytes) {
  std::unique_ptr<ConsoleWriter> writer(new ConsoleWriter(fd, max_lines, max_bytes));
  // The thread keeps a plain pointer. The object stays at its heap address when the unique_ptr
  // moves to the caller, and its destructor joins the thread.
  auto thread = start_quiet_thread([w = writer.get()] { w->run(); });
  if (!thread) {
    return std::unexpected(std::move(thread.error()));
  }
  writer->thread_ = std::move(*thread);
  return writer;
}

ConsoleWriter::~ConsoleWriter() { stop(); }

void ConsoleWriter::run() {
  std::string batch;
  for (;;) {
    queue_.wait_for_lines();
    if (queue_.take(batch) == 0) {
      if (queue_.closed()) {
        return;
      }
      continue;
    }
    write_all(fd_, batch);
    // take only clears the string, so without this the large capacity would travel back into the
    // queue.
    if (batch.capacity() > (1u << 20)) {
      std::string().swap(batch);  // give back what a burst took
    }
  }
}

void ConsoleWriter::stop() noexcept {
  // Held through the join, so a second caller returns only when the thread has ended.
  std::lock_guard lock(stop_mutex_);
  if (stopped_) {
    return;
  }
  stopped_ = true;
  queue_.close();
  if (thread_.joinable()) {
    thread_.join();
  }
}

FileWriter::FileWriter(FileWriterOptions options)
    : options_(std::move(options)), queue_(options_.max_lines, options_.max_bytes) {}

std::expected<std::unique_ptr<FileWriter>, std::string> FileWriter::start(FileWriterOptions options) {
  std::unique_ptr<FileWriter> writer(new FileWriter(std::move(options)));
  // Opened before the thread starts, so that a failure reaches the caller. From then until the
  // join in stop, only the writer thread uses fd_, which therefore needs no lock.
  if (auto opened = writer->open_for(writer->options_.clock()); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  auto thread = start_quiet_thread([w = writer.get()] { w->run(); });
  if (!thread) {
    return std::unexpected(std::move(thread.error()));
  }
  writer->thread_ = std::move(*thread);
  return writer;
}

FileWriter::~FileWriter() { stop(); }

std::expected<void, std::string> FileWriter::open_for(std::chrono::system_clock::time_point time) {
  std::string name = daily_file_name(options_.stem, time);
  if (fd_ >= 0 && name == open_name_) {
    return {};
  }
  const std::filesystem::path path = options_.directory / name;
  const auto open = [&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); };
  int fd = open();
  // Only a missing directory is worth a second try. The result of creating it is ignored because
  // the second open reports what is still wrong.
  if (fd < 0 && errno == ENOENT) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    fd = open();
  }
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    const int code = errno;
    return std::unexpected(fmt::format("initializing rolling file appender failed: \"{}\": {} (os error {})",
                                       path.native(), std::error_code(code, std::system_category()).message(), code));
  }
  // The old file is closed only once the new one is open. After a failure fd_ and open_name_ still
  // name the old file, so the next batch tries again.
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
  open_name_ = std::move(name);
  return {};
}

void FileWriter::run() {
  std::string batch;
  for (;;) {
    queue_.wait_for_lines();
    if (options_.before_take) {
      options_.before_take();
    }
    // The date is read after this take, so a line queued just before midnight UTC can land in the
    // next day's file.
    const std::size_t lines = queue_.take(batch);
    if (lines == 0) {
      if (queue_.closed()) {
        return;
      }
      continue;
    }
    // A new UTC day starts a new file; if it cannot be opened, the old one
    // goes on receiving the lines.
    (void)open_for(options_.clock());
    write_all(fd_, batch);
    if (batch.capacity() > (1u << 20)) {
      std::string().swap(batch);  // give back what a burst took
    }
    {
      // Counted even if write_all gave up; otherwise flush would wait forever for those lines.
      std::lock_guard lock(written_mutex_);
      written_ += lines;
    }
    written_changed_.notify_all();
  }
}

void FileWriter::flush() {
  // A snapshot of the running total: with 10 lines accepted, this waits for written_ to reach 10,
  // and lines pushed later do not extend the wait.
  const std::uint64_t target = queue_.accepted();
  std::unique_lock lock(written_mutex_);
  written_changed_.wait(lock, [&] { return written_ >= target; });
}

void FileWriter::stop() noexcept {
  std::lock_guard lock(stop_mutex_);
  if (stopped_) {
    return;
  }
  stopped_ = true;
  queue_.close();
  if (thread_.joinable()) {
    thread_.join();
  }
  // Closed after the join, because the writer thread uses the descriptor until it ends.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace wardline::log
