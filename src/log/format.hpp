#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "log/log.hpp"

namespace wardline::log {

struct LineParts {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::optional<unsigned> thread;  // console lines carry it, file lines do not
  bool color = false;
};

// Appends one line: "2025-03-01T12:00:00.000000Z  INFO ThreadId(01) wardline: message\n".
// Control characters in the message are written escaped, so that a value
// taken from a request can neither start a line of its own nor send
// terminal escapes.
void format_line(fmt::memory_buffer& out, const LineParts& parts);

// A small number for the calling thread, 1 for the first thread that asks.
unsigned thread_number() noexcept;

}  // namespace wardline::log
