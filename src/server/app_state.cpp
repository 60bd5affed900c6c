/*
 * Makes a second state with a freshly built pipeline, sharing client, counters and board, or
 * returns the pipeline's creation error.
 */
#include "server/app_state.hpp"

namespace wardline::server {

std::expected<AppState, error::Error> AppState::clone() const {
  auto pipeline_copy = pipeline::Pipeline::create(config);
  if (!pipeline_copy) {
    return std::unexpected(std::move(pipeline_copy.error()));
  }
  return AppState{config, std::move(*pipeline_copy), http_client, requests_processed, stats, status};
}

}  // namespace wardline::server
