#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "log/format.hpp"

namespace wardline::log {
namespace {

using namespace std::chrono;

std::string line(const LineParts& parts) {
  fmt::memory_buffer out;
  format_line(out, parts);
  return fmt::to_string(out);
}

const system_clock::time_point kTime =
    sys_days{year{2025} / 3 / 1} + hours(13) + minutes(4) + seconds(5) + microseconds(7);

TEST(FormatLine, ConsoleAndFileLines) {
  struct Case {
    std::string_view name;
    LineParts parts;
    std::string_view want;
  };
  const Case cases[] = {
      {"console",
       {kTime, Level::Info, "wardline", "Starting WARDLINE", 1U, false},
       "2025-03-01T13:04:05.000007Z  INFO ThreadId(01) wardline: Starting WARDLINE\n"},
      {"file line has no thread id",
       {kTime, Level::Error, "wardline::server", "failed", std::nullopt, false},
       "2025-03-01T13:04:05.000007Z ERROR wardline::server: failed\n"},
      {"colours",
       {kTime, Level::Warn, "wardline", "m", 12U, true},
       "\x1b[2m2025-03-01T13:04:05.000007Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mThreadId(12)\x1b[0m "
       "\x1b[2mwardline:\x1b[0m m\n"},
      {"control characters escaped",
       {kTime, Level::Debug, "t", "a\nb\r\x1b[31mc\td", std::nullopt, false},
       "2025-03-01T13:04:05.000007Z DEBUG t: a\\nb\\r\\u{1b}[31mc\td\n"},
      {"trace", {kTime, Level::Trace, "t", "", std::nullopt, false}, "2025-03-01T13:04:05.000007Z TRACE t: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line(c.parts), c.want);
  }
}

TEST(FormatLine, TimestampFollowsTheClockAcrossSeconds) {
  // The per-thread cache of the second must not leak into the next second.
  const auto first = line({kTime, Level::Info, "t", "x", std::nullopt, false});
  const auto next = line({kTime + seconds(1), Level::Info, "t", "x", std::nullopt, false});
  const auto before_epoch = line({system_clock::time_point{} - microseconds(1), Level::Info, "t", "x", {}, false});
  EXPECT_THAT(first, ::testing::StartsWith("2025-03-01T13:04:05.000007Z"));
  EXPECT_THAT(next, ::testing::StartsWith("2025-03-01T13:04:06.000007Z"));
  EXPECT_THAT(before_epoch, ::testing::StartsWith("1969-12-31T23:59:59.999999Z"));
}

TEST(Cut, KeepsShortValuesAndCutsLongOnesOnACharacterBoundary) {
  struct Case {
    std::string_view name;
    std::string value;
    std::string want;
  };
  const std::string e_acute = "\xC3\xA9";
  const Case cases[] = {
      {"short", "gpt-4o", "gpt-4o"},
      {"exactly the limit", std::string(256, 'a'), std::string(256, 'a')},
      {"one byte over", std::string(257, 'a'), std::string(256, 'a') + "\u2026(cut)"},
      // 255 ASCII bytes, then a two-byte character across the limit.
      {"character across the limit", std::string(255, 'a') + e_acute + "b", std::string(255, 'a') + "\u2026(cut)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmt::format("{}", cut(c.value)), c.want);
  }
}

}  // namespace
}  // namespace wardline::log
