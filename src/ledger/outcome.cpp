/*
 * Derives names and yes/no answers from an outcome's stored fields. Side and routing are worked
 * out from the route string on each call, while upstream failure is read from the failure field
 * alone. A 5xx status therefore counts as an upstream failure only once note_status_failure has
 * recorded it.
 */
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
    case Failure::Busy:
      return "busy";
  }
  // Reached only by a value outside the enumerators, which then reads like None.
  return "";
}

std::string_view fallback_name(Fallback fallback) {
  switch (fallback) {
    case Fallback::None:
      return "";
    case Fallback::Connect:
      return "connect";
    case Fallback::Timeout:
      return "timeout";
    case Fallback::Status:
      return "status";
    case Fallback::Overflow:
      return "overflow";
  }
  return "";
}

bool is_local_route(std::string_view route) { return route == "fast-local" || route == "local"; }

bool Outcome::local() const { return is_local_route(route); }

std::string_view Outcome::side() const { return local() ? "local" : "remote"; }

void Outcome::set_model(std::string_view name) {
  model = base::cut_utf8(name, kMaxModelBytes);
  // Compares byte lengths, so a name that fits exactly leaves the flag false.
  model_cut = model.size() < name.size();
}

bool Outcome::upstream_failed() const {
  return failure == Failure::Connect || failure == Failure::Timeout || failure == Failure::Body ||
         failure == Failure::Status5xx;
}

void Outcome::note_status_failure() {
  // An earlier cause wins: Timeout with status 503 stays Timeout.
  if (failure == Failure::None && status >= 500 && status <= 599) {
    failure = Failure::Status5xx;
  }
}

// Works by exclusion, so an empty or unknown route counts as routed.
bool is_routed_route(std::string_view route) { return route != kForwardRoute && route != kRefusedRoute; }

bool Outcome::routed() const { return is_routed_route(route); }

double local_share(std::uint64_t local_requests, std::uint64_t routed_requests) {
  // The zero check avoids 0/0, which would give NaN; 3 of 4 gives 0.75.
  return routed_requests == 0 ? 0.0 : static_cast<double>(local_requests) / static_cast<double>(routed_requests);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace wardline::ledger
