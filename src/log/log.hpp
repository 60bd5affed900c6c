#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace wardline::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view kMain = "wardline";
inline constexpr std::string_view kConfig = "wardline::config";
inline constexpr std::string_view kServer = "wardline::server";

// True when a line of this level and target passes the installed filter.
// Before a logger is installed nothing passes.
bool enabled(Level level, std::string_view target) noexcept;

// Formats and writes one line to every output. Never blocks on the file
// output and never throws.
void emit(Level level, std::string_view target, std::string_view message) noexcept;

// Tests observe log lines through this hook; it is called for every line
// that passes the filter, in addition to the outputs. Pass {} to remove it.
using Capture = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_capture(Capture capture);

// A value taken from a request (a model name, an origin), bounded for a log
// line: a client must not be able to make one line megabytes long.
struct Cut {
  static constexpr std::size_t kLimit = 256;
  static constexpr std::string_view kMark = "\u2026(cut)";

  std::string_view kept;
  bool cut = false;
};

// The first 256 bytes of `value`, ended early rather than inside a UTF-8
// sequence; formatted with "…(cut)" after it when something was left out.
inline Cut cut(std::string_view value) noexcept {
  return {base::cut_utf8(value, Cut::kLimit), value.size() > Cut::kLimit};
}

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) {
    // Formatted on the stack: a line of the usual size allocates nothing.
    fmt::memory_buffer message;
    fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
    emit(level, target, std::string_view(message.data(), message.size()));
  }
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, format, std::forward<Args>(args)...);
}

}  // namespace wardline::log

template <>
struct fmt::formatter<wardline::log::Cut> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class FormatContext>
  auto format(const wardline::log::Cut& value, FormatContext& ctx) const {
    auto out = std::copy(value.kept.begin(), value.kept.end(), ctx.out());
    if (value.cut) {
      out = std::copy(wardline::log::Cut::kMark.begin(), wardline::log::Cut::kMark.end(), out);
    }
    return out;
  }
};
