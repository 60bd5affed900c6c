#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "roads/app_state.hpp"
#include "roads/exchange.hpp"
#include "roads/road_support.hpp"
#include "roads/routing_plan.hpp"
#include "views/metrics.hpp"

namespace wardline::server {

// What a forwarder gives back: the answer (or the failure that becomes one at
// the edge) and the route it took. What is known of the exchange besides
// went to its outcome on the way.
struct Forwarded {
  ChatResult result;
  std::string_view route;
};

// Carries out a plan for a request answered whole: one call, the body read in
// full, its usage noted in the outcome, and the answer with the provider's
// headers on the remote roads. On the fast local road, a local server that
// cannot be reached, takes longer than `llm.head_timeout_secs` (or is marked
// down by another call meanwhile), breaks off or answers 5xx or 429 has the
// request go to the remote upstream whole, under the client's model name.
boost::asio::awaitable<Forwarded> forward_whole(std::shared_ptr<const AppState> state, RoutingPlan plan,
                                                const ClientHead& client, ledger::Outcome& outcome);

// Carries out a plan for a streamed request, answered as soon as the head
// arrives, its body passed through the tap. A fast-local stream whose server
// cannot be reached, sends no head within `llm.head_timeout_secs` or answers
// 5xx or 429, and a local stream refused for an exceeded context, go to the
// remote upstream whole, as does one still waiting for its head when another
// call marks the local server down; once the local head is taken, the stream
// stays local. A streamed body takes `timer` along (its head marked) and keeps it
// until the stream ends; an answer read whole leaves it with the caller.
boost::asio::awaitable<Forwarded> forward_stream(std::shared_ptr<const AppState> state, RoutingPlan plan,
                                                 const ClientHead& client, std::unique_ptr<ExchangeTimer>& timer);

}  // namespace wardline::server
