#include "support/noon_time_zone.hpp"

#include <stdlib.h>

#include <chrono>
#include <ctime>

namespace wardline::test {

std::string NoonTimeZone::zone() {
  const auto now = std::chrono::system_clock::now();
  const auto hour = std::chrono::floor<std::chrono::hours>(now - std::chrono::floor<std::chrono::days>(now)).count();
  // Local time is UTC + `ahead` hours; POSIX writes the offset west of UTC, so with the opposite sign.
  const auto ahead = 12 - hour;
  return "NOON" + std::to_string(-ahead);
}

NoonTimeZone::NoonTimeZone() {
  if (const char* tz = ::getenv("TZ")) {
    previous_ = tz;
  }
  ::setenv("TZ", zone().c_str(), 1);
  ::tzset();
}

NoonTimeZone::~NoonTimeZone() {
  if (previous_) {
    ::setenv("TZ", previous_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace wardline::test
