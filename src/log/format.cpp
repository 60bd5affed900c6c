/*
 * Builds one log line by appending its parts to the caller's buffer: time, level, optional thread
 * number, target and message. When colour is on, each part but the message is wrapped in an escape
 * and a reset. The message goes through an escaping step, so its own line breaks cannot split the
 * record. The timestamp cache belongs to one thread and needs no lock, while thread numbers come
 * from a shared atomic counter.
 */
#include "log/format.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <iterator>

namespace wardline::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Names are padded to five characters so that the columns after them line up.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return "?????";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return kReset;
}

void append(fmt::memory_buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

// "YYYY-MM-DDTHH:MM:SS" of the second, cached per thread: most lines of a
// busy thread fall into the same second as the previous one.
void append_timestamp(fmt::memory_buffer& out, std::chrono::system_clock::time_point time) {
  struct Cache {
    // No microsecond count divides down to this value, so a thread's first line always fills the
    // cache.
    std::int64_t second = INT64_MIN;
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local Cache cache;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  std::int64_t second = micros / 1'000'000;
  std::int64_t fraction = micros % 1'000'000;
  // Division truncates toward zero, so times before 1970 need a correction: -1 microsecond gives
  // second 0 and fraction -1, which become second -1 and fraction 999999.
  if (fraction < 0) {
    fraction += 1'000'000;
    --second;
  }
  if (second != cache.second) {
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm tm{};
    gmtime_r(&t, &tm);
    const auto result =
        fmt::format_to_n(cache.text, sizeof cache.text - 1, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // format_to_n reports the full length even when it had to cut the text, so the size is limited
    // to what the array holds.
    cache.size = std::min(result.size, sizeof cache.text - 1);
    cache.second = second;
  }
  out.append(cache.text, cache.text + cache.size);
  fmt::format_to(std::back_inserter(out), ".{:06}Z", fraction);
}

// Takes an unsigned byte so that UTF-8 bytes from 0x80 up do not compare as negative; they pass
// unchanged, as does a tab.
bool needs_escape(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

void append_message(fmt::memory_buffer& out, std::string_view message) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (!needs_escape(c)) {
      continue;
    }
    // Copies the plain run before the control character in one go. For "a", newline, "b" this
    // appends "a", then the two characters \n, and the last append adds "b".
    append(out, message.substr(start, i - start));
    switch (c) {
      case '\n':
        append(out, "\\n");
        break;
      case '\r':
        append(out, "\\r");
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    }
    start = i + 1;
  }
  append(out, message.substr(start));
}

}  // namespace

unsigned thread_number() noexcept {
  static std::atomic<unsigned> next{1};
  // Drawn on a thread's first call and kept for its lifetime; the number is not handed out again
  // when the thread ends. Relaxed order is enough because the numbers only have to differ.
  thread_local const unsigned number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

void format_line(fmt::memory_buffer& out, const LineParts& parts) {
  if (parts.color) {
    append(out, kDim);
  }
  append_timestamp(out, parts.time);
  if (parts.color) {
    append(out, kReset);
  }
  out.push_back(' ');
  if (parts.color) {
    append(out, level_color(parts.level));
  }
  append(out, level_name(parts.level));
  if (parts.color) {
    append(out, kReset);
  }
  out.push_back(' ');
  if (parts.thread) {
    if (parts.color) {
      append(out, kDim);
    }
    // Two digits are a minimum: 7 prints as ThreadId(07) and 120 as ThreadId(120).
    fmt::format_to(std::back_inserter(out), "ThreadId({:02})", *parts.thread);
    if (parts.color) {
      append(out, kReset);
    }
    out.push_back(' ');
  }
  if (parts.color) {
    append(out, kDim);
  }
  append(out, parts.target);
  out.push_back(':');
  if (parts.color) {
    append(out, kReset);
  }
  out.push_back(' ');
  append_message(out, parts.message);
  out.push_back('\n');
}

}  // namespace wardline::log
