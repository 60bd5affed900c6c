/*
 * Times an exchange and reports its outcome when the ExchangeTimer is destroyed. Callers fill the
 * outcome by reference, note_plan copies in the router's decision, and head_ready publishes an
 * early entry whose board id and stream flag later go to tally, so that the final count can tell
 * what was already listed or counted.
 */
#include "roads/exchange.hpp"

#include "roads/app_state.hpp"
#include "types/intent.hpp"
#include "views/status_board.hpp"

namespace wardline::server {
namespace {

double milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

ExchangeTimer::ExchangeTimer(std::shared_ptr<const AppState> state, Kind kind)
    : state_(std::move(state)), kind_(kind), start_(std::chrono::steady_clock::now()) {
  outcome_.time_ms = ledger::now_ms();
  // A starting value, so a routed exchange that ends before note_plan or set_route still reports a
  // route.
  outcome_.route = kind == Kind::Routed ? "remote" : ledger::kForwardRoute;
  if (kind_ == Kind::Routed) {
    state_->metrics->request_started();
  }
}

ExchangeTimer::~ExchangeTimer() {
  outcome_.total_ms = milliseconds(std::chrono::steady_clock::now() - start_);
  // Without a call to head_ready there is no head time, so the whole duration stands in for it.
  if (!head_seen_) {
    outcome_.head_ms = outcome_.total_ms;
  }
  outcome_.note_status_failure();
  const bool in_flight = kind_ == Kind::Routed;
  tally(*state_, std::move(outcome_), board_id_, stream_counted_);
  // Counted before it leaves the gauge: a page showing nothing in flight
  // holds every finished request.
  if (in_flight) {
    state_->metrics->request_finished();
  }
}

void ExchangeTimer::head_ready() {
  head_seen_ = true;
  outcome_.head_ms = milliseconds(std::chrono::steady_clock::now() - start_);
  board_id_ = state_->status->list(outcome_);
  // The flag keeps a second call from counting the same stream again.
  if (outcome_.stream && !stream_counted_) {
    state_->stats->count_stream(outcome_, state_->local_watch->server()->model);
    stream_counted_ = true;
  }
}

void note_plan(const RoutingPlan& plan, ledger::Outcome& outcome) {
  outcome.route = route_name(plan.road);
  if (plan.classification) {
    outcome.intent = types::intent_name(plan.classification->intent);
    outcome.confidence = plan.classification->confidence;
    outcome.reason = short_rule(plan.classification->reason);
  }
  if (plan.local_unavailable) {
    outcome.note = kLocalUnavailable;
  }
}

std::string_view fallback_note(ledger::Fallback fallback) {
  switch (fallback) {
    case ledger::Fallback::Timeout:
      return "local model timed out";
    case ledger::Fallback::Status:
      return "local model refused";
    case ledger::Fallback::Overflow:
      return "local context exceeded";
    case ledger::Fallback::None:
    // None gets the same text as Connect, so the text does not show whether a fallback took place.
    case ledger::Fallback::Connect:
      break;
  }
  return "local model not reachable";
}

void tally(const AppState& state, ledger::Outcome outcome, std::uint64_t board_id, bool stream_counted) {
  state.stats->count(outcome, state.local_watch->server()->model, stream_counted);
  state.metrics->count(outcome);
  state.status->count(outcome, board_id);
  if (state.ledger) {
    // Comes last because the outcome is moved away here, while the views above still read it.
    state.ledger->record(std::move(outcome));
  }
}

}  // namespace wardline::server
