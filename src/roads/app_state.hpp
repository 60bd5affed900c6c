#pragma once

#include <memory>

#include "client/client.hpp"
#include "config/config.hpp"
#include "http/memory_budget.hpp"
#include "ledger/ledger.hpp"
#include "local/local_watch.hpp"
#include "views/metrics.hpp"
#include "views/stats.hpp"
#include "views/status_board.hpp"

namespace wardline::server {

// The watch's settings from the configuration.
inline LocalWatchOptions local_watch_options(const config::Config& config) {
  LocalWatchOptions options;
  options.max_context = config.llm.max_context;
  options.addresses = config.llm.auto_addresses;
  return options;
}

// The state every handler shares: the configuration, and handles to the one
// client, request counter, counters, metrics, the status page's board and
// what is known of the local model server, and the ledger.
struct AppState {
  config::Config config;
  client::HttpClient http_client;
  std::shared_ptr<RequestCounter> requests_processed;
  std::shared_ptr<Stats> stats;
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<StatusBoard> status = std::make_shared<StatusBoard>();
  std::shared_ptr<LocalWatch> local_watch =
      std::make_shared<LocalWatch>(config.llm.endpoint, config.llm.model, local_watch_options(config));
  // Request bodies and whole answers held in memory, shared with the server.
  std::shared_ptr<http::MemoryBudget> memory =
      std::make_shared<http::MemoryBudget>(static_cast<std::size_t>(config.server.max_buffered_body_bytes));
  // The outcome ledger; none when `ledger.enabled` is false.
  std::shared_ptr<ledger::Ledger> ledger = nullptr;
};

}  // namespace wardline::server
