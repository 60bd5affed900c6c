#pragma once

#include <expected>

#include "client/client.hpp"
#include "config/config.hpp"
#include "error/error.hpp"

namespace wardline::llm {

// The local model client held by the pipeline: the local model settings and
// an HTTP client of its own with `timeout_secs` as its time limit. The request
// roads use the shared client of the application state instead, so this one
// never sends.
class LlmClient {
 public:
  static std::expected<LlmClient, error::Error> create(config::LlmConfig settings);

  const config::LlmConfig& settings() const { return settings_; }
  const client::HttpClient& http_client() const { return http_; }

 private:
  LlmClient(config::LlmConfig settings, client::HttpClient http)
      : settings_(std::move(settings)), http_(std::move(http)) {}

  config::LlmConfig settings_;
  client::HttpClient http_;
};

}  // namespace wardline::llm
