#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) {
    emit(level, target, fmt::format(format, std::forward<Args>(args)...));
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
