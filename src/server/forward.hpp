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
// the edge) and the route it took.
struct Forwarded {
  ChatResult result;
  std::string_view route;
};

// Counts what the other side failed: a call, or an answer with a 5xx status.
FailureKind failure_kind(const client::ClientError& failure);
void count_failure(const AppState& state, const client::ClientError& failure);
void count_status(const AppState& state, unsigned status);

// Carries out a plan for a request answered whole: one call, the body read in
// full, its usage counted for the road, and the answer with the provider's
// headers on the remote roads.
boost::asio::awaitable<Forwarded> forward_whole(std::shared_ptr<const AppState> state, RoutingPlan plan,
                                                const ClientHead& client);

// Carries out a plan for a streamed request: counted before it is sent,
// answered as soon as the head arrives, its body passed through the tap; a
// local stream refused for an exceeded context goes to the remote upstream
// whole. A streamed body takes `timer` along (its head marked) and keeps it
// until the stream ends; an answer read whole leaves it with the caller.
// Its outcome goes to the status board under `decision`.
boost::asio::awaitable<Forwarded> forward_stream(std::shared_ptr<const AppState> state, RoutingPlan plan,
                                                 const ClientHead& client, std::unique_ptr<ExchangeTimer>& timer,
                                                 Decision decision);

}  // namespace wardline::server
