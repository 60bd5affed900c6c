#pragma once

#include <expected>
#include <memory>

#include "client/client.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "pipeline/pipeline.hpp"
#include "server/stats.hpp"
#include "server/status_board.hpp"

namespace wardline::server {

// The state every handler shares: its own configuration and pipeline, and
// handles to the one client, request counter and counters.
struct AppState {
  config::Config config;
  pipeline::Pipeline pipeline;
  client::HttpClient http_client;
  std::shared_ptr<RequestCounter> requests_processed;
  std::shared_ptr<LockedStats> stats;
  std::shared_ptr<StatusBoard> status = std::make_shared<StatusBoard>();

  // A new configuration and pipeline sharing the client and the counters.
  std::expected<AppState, error::Error> clone() const;
};

}  // namespace wardline::server
