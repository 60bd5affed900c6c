#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace wardline::test {

// Noon, local time, of a date, in milliseconds since the epoch: a time whose
// local day no change of clocks moves.
inline std::int64_t noon(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

// Local days turn at local midnight, so a test that counts "today" fails when
// it runs across one. For the object's life the process's local time zone
// (TZ) is a fixed offset from UTC under which it is now about noon: the next
// local midnight is hours away, whenever the test runs. The previous TZ comes
// back at the end.
class NoonTimeZone {
 public:
  NoonTimeZone();
  ~NoonTimeZone();
  NoonTimeZone(const NoonTimeZone&) = delete;
  NoonTimeZone& operator=(const NoonTimeZone&) = delete;

  // The POSIX TZ value for such a zone, such as "NOON-5" (UTC+5) when it is
  // 7 o'clock UTC; for a child process's environment.
  static std::string zone();

 private:
  std::optional<std::string> previous_;
};

}  // namespace wardline::test
