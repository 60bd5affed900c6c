#include "main/explain.hpp"

#include <fmt/format.h>

#include <string>

#include "intent/classify.hpp"
#include "server/routing_plan.hpp"
#include "types/chat_codec.hpp"

namespace wardline::app {
namespace {

// The road of a non-streaming request without bypass, as the chat handler
// takes it; a stream takes the same one.
std::string road(const config::Config& config, const types::ChatCompletionRequest& request) {
  const auto plan = server::plan_route(config, request, {});
  switch (plan.road) {
    case server::Road::Local:
      return fmt::format("local (names the local model), keeps {} of {} messages", plan.total_messages,
                         plan.total_messages);
    case server::Road::FastLocal:
      return fmt::format("fast local, keeps {} of {} messages", plan.kept_messages, plan.total_messages);
    default:
      return plan.over_budget ? "remote (no message fits the local budget)" : "remote";
  }
}

}  // namespace

int explain(const config::Config& config, std::string_view body, std::ostream& out, std::ostream& err) {
  const auto request = types::decode_chat_request(body);
  if (!request) {
    err << "Error: the request body does not decode: " << request.error().message << "\n";
    return 1;
  }
  for (const auto name : {config::kKeywordsClassifier, config::kCarefulClassifier}) {
    auto chosen = config;
    chosen.routing.classifier = std::string(name);
    const auto classification = intent::classify(chosen, *request);
    out << fmt::format("{}{}\n  intent: {}\n  confidence: {:.2f}\n  reason: {}\n  road: {}\n", name,
                       name == config.routing.classifier ? " (routing.classifier)" : "",
                       types::intent_name(classification.intent), classification.confidence, classification.reason,
                       road(chosen, *request));
  }
  return 0;
}

}  // namespace wardline::app
