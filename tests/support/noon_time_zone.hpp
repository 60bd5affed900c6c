#pragma once

#include <optional>
#include <string>

namespace wardline::test {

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
