#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ledger/outcome.hpp"
#include "roads/routing_plan.hpp"

namespace wardline::server {

struct AppState;

// One exchange from its start to its end. The roads fill in its outcome on
// the way; when the exchange ends (a streamed answer's body holds the timer
// until the stream ends) the outcome goes to every view of it: the counters
// of /stats, the metrics, the status board and the ledger.
class ExchangeTimer {
 public:
  // A chat or Responses request, which the router decides and which counts
  // among the requests in flight; or an API call forwarded as it came.
  enum class Kind : std::uint8_t { Routed, Forwarded };

  ExchangeTimer(std::shared_ptr<const AppState> state, Kind kind);
  ExchangeTimer(const ExchangeTimer&) = delete;
  ExchangeTimer& operator=(const ExchangeTimer&) = delete;
  ~ExchangeTimer();

  void set_route(std::string_view route) { outcome_.route = route; }
  // The answer's head is known: the route, status and what the router
  // decided are in the outcome. The status page lists the exchange from now,
  // and /stats counts a stream.
  void head_ready();
  // What is known of the exchange so far; its times are filled in at the end.
  ledger::Outcome& outcome() { return outcome_; }

 private:
  std::shared_ptr<const AppState> state_;
  Kind kind_;
  std::chrono::steady_clock::time_point start_;
  bool head_seen_ = false;
  bool stream_counted_ = false;
  std::uint64_t board_id_ = 0;
  ledger::Outcome outcome_;
};

// What the router decided, into the outcome: the route of its road, the
// classification (its rule cut short, quoting nothing) and why a request the
// router would send local went remote.
void note_plan(const RoutingPlan& plan, ledger::Outcome& outcome);

// The note the status page and the ledger keep beside a fallback.
std::string_view fallback_note(ledger::Fallback fallback);

// Hands a finished exchange's outcome to every view: /stats (a stream
// counted at its head already when `stream_counted`), the metrics, the
// status board (`board_id`: its entry there, 0 when not listed yet) and the
// ledger, when there is one.
void tally(const AppState& state, ledger::Outcome outcome, std::uint64_t board_id, bool stream_counted = false);

}  // namespace wardline::server
