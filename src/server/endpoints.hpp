#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "http/message.hpp"
#include "json/value.hpp"
#include "roads/app_state.hpp"

namespace wardline::server {

// Up, with the version and whether the local model server answers.
http::Response health_handler(const AppState& state);
http::Response stats_handler(const AppState& state);
// The counters and the request metrics in the Prometheus text format.
http::Response metrics_handler(const AppState& state);
http::Response models_handler(const AppState& state);
// One entry of the model list by its id (percent-encoded as in a path), when
// it is listed.
std::optional<http::Response> model_handler(const AppState& state, std::string_view encoded_id);
// Percent-decoding of a path segment; a malformed escape stays as it is.
std::string percent_decoded(std::string_view text);

// The OpenAI model list: the local model first (`local_model`, when one is
// known; llm.model without it), then every upstream model name not seen
// before, in configuration order.
json::Value build_models_list(const config::Config& config);
json::Value build_models_list(const config::Config& config, std::string_view local_model);

// The local server as /health and /status.json show it: kind, url (user
// information masked), model, context_window and window_source; null while
// none is found.
json::Value local_server_json(const LocalServerInfo& info);

// A 200 answer with "content-type" "application/json" and the compact value.
http::Response json_response(unsigned status, const json::Value& value);

// GET /status.json: the board's snapshot with the counters of /stats, and
// under "local_server" the local server (local_server_json).
http::Response status_json_handler(const AppState& state);

}  // namespace wardline::server
