#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "ledger/outcome.hpp"
#include "local/local_server.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace wardline::server {

// The ways a chat request can go.
enum class Road : std::uint8_t {
  Remote,     // to the upstream chosen for its model
  Bypass,     // to that upstream unclassified, at the client's request
  FastLocal,  // the classifier sent it to the local model, trimmed to its budget
  Local,      // it named the local model
};

using ledger::kFallbackRoute;
using ledger::kRouteNames;
std::string_view route_name(Road road);

// What the client's request head says about routing.
struct RequestFlags {
  bool stream = false;
  bool bypass = false;  // "x-wardline-bypass: true"; streams ignore it
};

// One request's road, decided before anything is sent.
struct RoutingPlan {
  Road road = Road::Remote;
  // The name the client asked for: counters and log lines of the remote side
  // use it, and a stream that falls back is re-sent under it.
  std::string model;
  // What goes out: on the local roads renamed to the local model, trimmed to
  // its budget, with developer messages as system messages.
  types::ChatCompletionRequest request;
  // The upstream of the remote roads, and where the local roads fall back to.
  std::optional<config::UpstreamSelection> upstream;
  // The messages as the client sent them, when the local road changed them
  // and the request may still go to the remote upstream whole.
  std::optional<std::vector<types::ChatMessage>> received;
  // The local server the local roads call, as the watch knew it when the
  // request was routed (the road sets it).
  std::shared_ptr<const LocalServerInfo> server;

  // The classifier's verdict, when it was asked.
  std::optional<types::IntentClassification> classification;
  // The fast road was open but nothing fitted the local budget.
  bool over_budget = false;
  // The router chose the local model, which is known to be down: it went
  // remote whole instead.
  bool local_unavailable = false;
  std::size_t kept_messages = 0;
  std::size_t total_messages = 0;

  bool local() const { return road == Road::FastLocal || road == Road::Local; }
};

// What the router knows of the local model for one request, read once from
// the local watch.
struct LocalView {
  bool available = true;  // found, and not known to be down
  // The name that names the local model, and that requests go out with;
  // empty while none is known (no request names it then).
  std::string_view model;
  // The context window in use, in tokens: the local budget is three quarters of it.
  std::uint64_t window = 8192;
};
// The view of what the watch knows (`info`), the server usable or not.
LocalView local_view(const LocalServerInfo& info, bool usable);
// The view of the configuration alone: llm.model and llm.max_context.
LocalView configured_view(const config::Config& config, bool available = true);
// Whether `model` names the local model of `local`.
inline bool names_local(const LocalView& local, std::string_view model) {
  return !local.model.empty() && model == local.model;
}

// Decides the road of a decoded request: the bypass header (not for streams),
// the classifier and the local budget (while `local.available`), a model that
// `routing.local_models` lists (fast local whenever the conversation fits the
// local budget whole, with no tool-call history and tools only as the local
// model serves them), a request naming the local model, and else the upstream
// chosen for the model name. A request that goes fast local without tools it
// forbids using goes without them. Pure: it sends and logs nothing.
RoutingPlan plan_route(const config::Config& config, types::ChatCompletionRequest request, RequestFlags flags,
                       const LocalView& local);
// The same with the configured local model (configured_view).
RoutingPlan plan_route(const config::Config& config, types::ChatCompletionRequest request, RequestFlags flags,
                       bool local_available = true);

// Whether `routing.local_models` lists the model name: one of its names, or a
// prefix given with a trailing '*'.
bool names_local_model(const config::Config& config, std::string_view model);

// The reason of a request that takes the fast local road because
// `routing.local_models` lists its model, where the router would not send it.
inline constexpr std::string_view kLocalModelsReason = "routing.local_models lists the model";

// Why a request the router would send local went remote.
inline constexpr std::string_view kLocalUnavailable = "local model unavailable";

// The routing decision's log lines ("Fast routing ..."), as the roads write them.
void log_plan(const RoutingPlan& plan, bool stream);

// Whether the fast local road may be tried for this request and classification.
bool fast_local_eligible(const config::Config& config, std::string_view model,
                         const types::IntentClassification& classification);
bool fast_local_eligible(const config::Config& config, const LocalView& local, std::string_view model,
                         const types::IntentClassification& classification);

// Every system (or developer) message, then the most recent other messages
// that fit twice the budget in bytes (each costing its text length plus 200),
// starting at a user message.
std::vector<types::ChatMessage> truncate_for_local(const std::vector<types::ChatMessage>& messages,
                                                   std::uint64_t budget);

// The most tokens a local answer may be asked for: what the local window
// (`window` tokens) leaves after the conversation, counted as the local
// budget counts it; a quarter of the window when the conversation alone
// would fill it.
std::uint32_t local_output_cap(std::uint64_t window, const std::vector<types::ChatMessage>& messages);

// System and developer messages: the conversation's instructions.
bool is_system_role(types::MessageRole role);

}  // namespace wardline::server
