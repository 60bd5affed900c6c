#include "ledger/outcome.hpp"

#include <chrono>

#include "base/utf8.hpp"

namespace wardline::ledger {

std::string_view failure_name(Failure failure) {
  switch (failure) {
    case Failure::None:
      return "";
    case Failure::Connect:
      return "connect";
    case Failure::Timeout:
      return "timeout";
    case Failure::Body:
      return "body";
    case Failure::Status5xx:
      return "status_5xx";
    case Failure::Cancelled:
      return "cancelled";
  }
  return "";
}

bool is_local_route(std::string_view route) { return route == "fast-local" || route == "local"; }

bool Outcome::local() const { return is_local_route(route); }

std::string_view Outcome::side() const { return local() ? "local" : "remote"; }

void Outcome::set_model(std::string_view name) { model = base::cut_utf8(name, kMaxModelBytes); }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace wardline::ledger
