/*
 * Builds the answers of the informational endpoints from the shared AppState: health, counters,
 * Prometheus metrics, the model list and the status snapshot. A handler reads its figures when it
 * is called and returns a finished response, so nothing is kept here between calls. The list
 * handler and the single-model lookup both go through build_models_list and therefore agree on the
 * ids. Health and status share local_server_json, and the URLs written here first pass through
 * client::redact_url.
 */
#include "server/endpoints.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/version.hpp"
#include "client/client.hpp"

namespace wardline::server {
namespace {

// Each entry carries this same value, so repeated calls give an equal list while the configuration
// and the local model stay the same.
constexpr std::uint64_t kModelCreated = 1700000000;

json::Value model_entry(const std::string& id, const std::string& owner) {
  return json::Object{
      {"id", id},
      {"object", "model"},
      {"created", kModelCreated},
      {"owned_by", owner},
  };
}

}  // namespace

json::Value local_server_json(const LocalServerInfo& info) {
  if (!info.found()) {
    return nullptr;
  }
  return json::Object{
      {"kind", server_kind_name(info.kind)},
      {"url", client::redact_url(info.endpoint)},
      {"model", info.model},
      {"context_window", info.window},
      {"window_source", window_source_name(info.window_source)},
  };
}

http::Response json_response(unsigned status, const json::Value& value) {
  return http::Response::text(status, "application/json", json::write(value));
}

http::Response health_handler(const AppState& state) {
  // The literals supply the quotes and nothing here escapes the inserted text, so the version and
  // the state name must not contain a quote, a backslash or a control character.
  std::string body = R"({"service":"wardline","status":"healthy","version":")" + std::string(base::kVersion) +
                     R"(","local":")" + std::string(local_state_name(state.local_watch->state())) +
                     R"(","local_server":)";
  json::write_to(body, local_server_json(*state.local_watch->server()));
  body += '}';
  return http::Response::text(200, "application/json", std::move(body));
}

http::Response stats_handler(const AppState& state) {
  const std::uint64_t processed = state.requests_processed->read();
  const auto& config = state.config;

  json::Object report;
  report["requests_processed"] = processed;
  report["upstream"] = client::redact_url(config.server.upstream_url);
  // Held once, so that the emptiness check and the value used below come from the same server
  // record.
  const auto local = state.local_watch->server();
  // The configured endpoint stands in while the watch has none.
  report["local_llm"] = client::redact_url(local->endpoint.empty() ? config.llm.endpoint : local->endpoint);
  report["image_pipeline_enabled"] = config.image_pipeline.enabled;
  report["tool_execution_enabled"] = config.tool_execution.enabled;

  json::Array upstreams;
  upstreams.reserve(config.upstreams.size());
  for (const auto& u : config.upstreams) {
    json::Array models(u.models.begin(), u.models.end());
    // Only the presence of a key is reported, not the key itself.
    upstreams.emplace_back(json::Object{
        {"name", u.name},
        {"url", client::redact_url(u.url)},
        {"models", std::move(models)},
        {"has_api_key", u.api_key.has_value()},
        {"user_agent", u.user_agent ? json::Value(*u.user_agent) : json::Value(nullptr)},
    });
  }
  report["upstreams"] = std::move(upstreams);

  // The counters go into the same object, so their keys must differ from those set above.
  state.stats->report_into(report);
  return json_response(200, report);
}

http::Response metrics_handler(const AppState& state) {
  const std::uint64_t processed = state.requests_processed->read();
  const auto local = state.local_watch->state();
  // Unknown becomes an empty optional, not false, so that a server not yet judged is not rendered
  // as down. Up gives true and any other state false.
  const auto local_up = local == LocalState::Unknown ? std::nullopt : std::optional<bool>(local == LocalState::Up);
  std::string page = state.metrics->render(state.stats->snapshot(), processed, local_up);
  // Outcomes the ledger could not queue (0 when it is off).
  page += fmt::format(
      "# HELP wardline_ledger_dropped_total Outcomes dropped because the ledger's queue was full.\n"
      "# TYPE wardline_ledger_dropped_total counter\n"
      "wardline_ledger_dropped_total {}\n",
      state.ledger ? state.ledger->dropped() : 0);
  return http::Response::text(200, "text/plain; version=0.0.4; charset=utf-8", std::move(page));
}

json::Value build_models_list(const config::Config& config) { return build_models_list(config, config.llm.model); }

json::Value build_models_list(const config::Config& config, std::string_view local_model) {
  std::unordered_set<std::string> seen;
  json::Array data;
  // Entering the local name into `seen` first keeps an upstream from listing it again. With local
  // "a" and upstream models "a", "b*" and "b", the list is "a" (local) and "b".
  if (!local_model.empty()) {
    seen.insert(std::string(local_model));
    data.push_back(model_entry(std::string(local_model), "wardline-local"));
  }
  for (const auto& upstream : config.upstreams) {
    for (const auto& name : upstream.models) {
      // A pattern ("claude-*") names no model a client could ask for.
      if (!name.ends_with('*') && seen.insert(name).second) {
        // When two upstreams offer the same name, the first in configuration order is its owner.
        data.push_back(model_entry(name, upstream.name));
      }
    }
  }
  return json::Object{{"object", "list"}, {"data", std::move(data)}};
}

http::Response models_handler(const AppState& state) {
  return json_response(200, build_models_list(state.config, state.local_watch->server()->model));
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%2" at the end is copied as it stands. In "a%2Fb" the
    // escape starts at 1 and 3 < 5 holds, so 2 * 16 + 15 = 47 gives "/".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = base::hex_value(text[i + 1]);
      const int low = base::hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // The loop's own step skips the third character. Decoded output is not scanned again, so
        // "%2541" becomes "%41".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<http::Response> model_handler(const AppState& state, std::string_view encoded_id) {
  const std::string id = percent_decoded(encoded_id);
  const auto list = build_models_list(state.config, state.local_watch->server()->model);
  // build_models_list sets "data" and gives each entry an "id", which is why the lookups are used
  // without a null check.
  for (const auto& entry : list.find("data")->as_array()) {
    if (entry.find("id")->as_string() == id) {
      return json_response(200, entry);
    }
  }
  return std::nullopt;
}

http::Response status_json_handler(const AppState& state) {
  const std::uint64_t processed = state.requests_processed->read();
  const auto local = state.local_watch->server();
  auto doc = state.status->snapshot(state.stats->snapshot(), processed, local->model,
                                    local_state_name(state.local_watch->state()),
                                    LiveFigures{state.metrics->streams_open(), state.metrics->upstream_failures()});
  if (doc.is_object()) {
    doc.as_object()["local_server"] = local_server_json(*local);
  }
  auto response = http::Response::text(200, "application/json", json::write(doc));
  // Keeps caches from answering a later poll with old figures.
  response.headers.add("cache-control", "no-store");
  return response;
}

}  // namespace wardline::server
