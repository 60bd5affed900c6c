/*
 * Builds the model client: the time limit from the settings goes into a new HTTP client, and a
 * failure there comes back as a configuration error.
 */
#include "llm/llm_client.hpp"

#include <chrono>

namespace wardline::llm {

std::expected<LlmClient, error::Error> LlmClient::create(config::LlmConfig settings) {
  client::ClientOptions options;
  options.total_timeout = std::chrono::seconds(settings.timeout_secs);
  auto http = client::HttpClient::create(options);
  if (!http) {
    return std::unexpected(error::Error::config(config::ConfigError::validation(http.error())));
  }
  return LlmClient(std::move(settings), std::move(*http));
}

}  // namespace wardline::llm
