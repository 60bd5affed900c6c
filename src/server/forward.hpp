#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/metrics.hpp"
#include "server/road_support.hpp"
#include "server/routing_plan.hpp"
#include "server/status_board.hpp"

namespace wardline::server {

// What a forwarder gives back: the answer (or the failure that becomes one at
// the edge), the route it took and, when the remote upstream answered what
// the router sent local, why.
struct Forwarded {
  ChatResult result;
  std::string_view route;
  std::string_view reason;
  // For the outcome of an answer read whole: the usage it reported, and why
  // there is none.
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  ledger::Failure failure = ledger::Failure::None;
};

// The outcome's name for a failed call.
ledger::Failure outcome_failure(const client::ClientError& failure);

// Counts what the other side failed: a call, or an answer with a 5xx status.
FailureKind failure_kind(const client::ClientError& failure);
void count_failure(const AppState& state, const client::ClientError& failure);
void count_status(const AppState& state, unsigned status);

// Carries out a plan for a request answered whole: one call, the body read in
// full, its usage counted for the side that answered, and the answer with the
// provider's headers on the remote roads. On the fast local road, a local
// server that cannot be reached, takes longer than `llm.head_timeout_secs`,
// breaks off or answers 5xx or 429 has the request go to the remote upstream
// whole, under the client's model name.
boost::asio::awaitable<Forwarded> forward_whole(std::shared_ptr<const AppState> state, RoutingPlan plan,
                                                const ClientHead& client);

// Carries out a plan for a streamed request: counted for its side (a local
// one once the local model answered), answered as soon as the head arrives,
// its body passed through the tap. A fast-local stream whose server cannot be
// reached, sends no head within `llm.head_timeout_secs` or answers 5xx or 429,
// and a local stream refused for an exceeded context, go to the remote
// upstream whole; once the local head is taken, the stream stays local. A
// streamed body takes `timer` along (its head marked) and keeps it until the
// stream ends; an answer read whole leaves it with the caller. Its outcome
// goes to the status board under `decision`.
boost::asio::awaitable<Forwarded> forward_stream(std::shared_ptr<const AppState> state, RoutingPlan plan,
                                                 const ClientHead& client, std::unique_ptr<ExchangeTimer>& timer,
                                                 Decision decision);

}  // namespace wardline::server
