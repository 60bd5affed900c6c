/*
 * Holds the process-wide logger and passes each line to the console, the daily file and the
 * capture hook. install builds a complete State and publishes it with one atomic exchange; enabled
 * and emit load that pointer without a lock. emit does not consult the filter, so callers ask
 * enabled first, as the write template does. install and flush_and_stop share one mutex, and the
 * hook has its own. A stopped State stays published: its console lines are then written directly,
 * and its file lines are dropped.
 */
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "log/file_writer.hpp"
#include "log/filter.hpp"
#include "log/format.hpp"
#include "log/log.hpp"
#include "log/logger.hpp"

namespace wardline::log {
namespace {

// Its members are not reassigned once it is published, because logging threads read them without a
// lock. The writers do their own locking.
struct State {
  Filter filter;
  bool color;
  bool console;
  std::unique_ptr<FileWriter> file;
  std::unique_ptr<ConsoleWriter> console_writer;
};

// The installed logger. A replaced one is kept (never freed), so that a
// thread still using it while another installs a new one stays safe; this
// happens only in tests, which install several times.
std::atomic<State*> g_state{nullptr};

std::mutex& install_mutex() {
  // Allocated and never destroyed, like the other function statics here, so it remains usable by
  // threads or destructors that run while the program exits.
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::vector<State*>& retired() {
  static auto* states = new std::vector<State*>;
  return *states;
}

// Lets emit skip the capture mutex while no hook is set.
std::atomic<bool> g_has_capture{false};

std::mutex& capture_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

Capture& capture() {
  static auto* hook = new Capture;
  return *hook;
}

void write_console(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
  // Acquire pairs with the exchange in install, so a thread that sees the pointer also sees the
  // finished State behind it.
  const State* state = g_state.load(std::memory_order_acquire);
  return state != nullptr && state->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) noexcept {
  try {
    const State* state = g_state.load(std::memory_order_acquire);
    if (state != nullptr && (state->console || state->file)) {
      // Both outputs use these parts, so a line has the same timestamp on the console and in the
      // file.
      LineParts parts{std::chrono::system_clock::now(), level, target, message, std::nullopt, state->color};
      if (state->console) {
        fmt::memory_buffer line;
        parts.thread = thread_number();
        format_line(line, parts);
        const std::string_view text(line.data(), line.size());
        // push is false only when the writer has stopped. A line dropped by a full queue returns
        // true and is not written here, where it would overtake the queued ones.
        if (!state->console_writer || !state->console_writer->push(text)) {
          write_console(text);
        }
      }
      if (state->file) {
        fmt::memory_buffer line;
        parts.thread.reset();
        format_line(line, parts);
        state->file->push({line.data(), line.size()});
      }
    }
    if (g_has_capture.load(std::memory_order_acquire)) {
      // The hook runs with this mutex held, so it must not log a line that passes the filter or
      // call set_capture.
      std::lock_guard lock(capture_mutex());
      // Tested again under the lock, since the hook may have been removed after the flag was read.
      if (capture()) {
        capture()(level, target, message);
      }
    }
  } catch (...) {
    // A line that cannot be formatted or written is lost; the caller goes on.
  }
}

void set_capture(Capture hook) {
  std::lock_guard lock(capture_mutex());
  capture() = std::move(hook);
  // Set from the stored hook, so passing {} turns the flag off.
  g_has_capture.store(static_cast<bool>(capture()), std::memory_order_release);
}

std::expected<void, std::string> install(const LogOptions& options) {
  std::lock_guard lock(install_mutex());
  auto filter = parse_filter(options.filter);
  if (!filter) {
    filter = Filter(LevelFilter::Info);
  }
  // Built in full before it is published. If a writer fails to start, the early return leaves the
  // earlier logger in place, and destroying this State stops a file writer that had already
  // started.
  auto state = std::make_unique<State>(State{std::move(*filter), options.color, options.console, nullptr, nullptr});
  if (options.file_stem) {
    FileWriterOptions file_options;
    file_options.directory = options.directory;
    file_options.stem = *options.file_stem;
    auto writer = FileWriter::start(std::move(file_options));
    if (!writer) {
      return std::unexpected(std::move(writer.error()));
    }
    state->file = std::move(*writer);
  }
  if (options.console) {
    auto writer = ConsoleWriter::start(STDOUT_FILENO);
    if (!writer) {
      return std::unexpected(std::move(writer.error()));
    }
    state->console_writer = std::move(*writer);
  }
  thread_number();  // the installing thread is thread 1 of the log lines
  // The new logger is in place before the old one stops, so lines logged from here on reach
  // running writers. A thread still holding the old pointer writes its console line directly, and
  // its file line is dropped once that writer has stopped.
  State* previous = g_state.exchange(state.release(), std::memory_order_acq_rel);
  if (previous != nullptr) {
    if (previous->console_writer) {
      previous->console_writer->stop();
    }
    if (previous->file) {
      previous->file->stop();
    }
    retired().push_back(previous);
  }
  return {};
}

void flush_and_stop() {
  // Keeps install from replacing the logger between the two stops. Calling this twice is harmless,
  // as a stopped writer returns at once.
  std::lock_guard lock(install_mutex());
  State* state = g_state.load(std::memory_order_acquire);
  if (state != nullptr && state->console_writer) {
    state->console_writer->stop();
  }
  if (state != nullptr && state->file) {
    state->file->stop();
  }
}

bool colors_from_environment() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || no_color[0] == '\0';
}

bool console_colors() { return ::isatty(STDOUT_FILENO) == 1 && colors_from_environment(); }

}  // namespace wardline::log
