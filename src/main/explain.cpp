/*
 * Tells what the routers would decide for a request body, without sending it. explain() finds out
 * which of three request forms the body has and turns Messages and Responses requests into chat
 * requests, so that one path serves them all. explain_routers() then runs the classification and
 * the routing plan once per router, and words the result according to whether the request was
 * translated and whether it may go local.
 */
#include "main/explain.hpp"

#include <fmt/format.h>

#include <string>

#include "intent/classify.hpp"
#include "roads/routing_plan.hpp"
#include "types/body_dialect.hpp"
#include "types/chat_codec.hpp"
#include "types/messages.hpp"
#include "types/responses.hpp"

namespace wardline::app {
namespace {

// The road of a non-streaming request without bypass, as the chat handler
// takes it; a stream takes the same one.
std::string road(const config::Config& config, const types::ChatCompletionRequest& request) {
  const auto plan = server::plan_route(config, request, {});
  switch (plan.road) {
    case server::Road::Local:
      // The whole conversation counts as kept here, so the total stands for both numbers, as in
      // "keeps 5 of 5 messages".
      return fmt::format("local (names the local model), keeps {} of {} messages", plan.total_messages,
                         plan.total_messages);
    case server::Road::FastLocal:
      return fmt::format("fast local{}, keeps {} of {} messages",
                         plan.classification->reason == server::kLocalModelsReason ? " (routing.local_models)" : "",
                         plan.kept_messages, plan.total_messages);
    default:
      return plan.over_budget ? "remote (no message fits the local budget)" : "remote";
  }
}

// Each router's classification and road; `blocked`, for a Responses or
// Messages request (`dialect`) that the local model cannot take, says why.
void explain_routers(const config::Config& config, const types::ChatCompletionRequest& request, std::ostream& out,
                     const std::string* blocked = nullptr, std::string_view dialect = {}) {
  // Both routers are run, whichever one is configured. Each gets a copy of the configuration with
  // its own name set, so that classify() and road() agree on the router, while `config` still
  // tells which one to mark.
  for (const auto name : {config::kKeywordsClassifier, config::kCarefulClassifier}) {
    auto chosen = config;
    chosen.routing.classifier = std::string(name);
    const auto classification = intent::classify(chosen, request);
    std::string taken;
    // `blocked` has three states: null for a plain chat request, a text when the local model
    // cannot take the translated request, and an empty string when it can.
    if (blocked == nullptr) {
      taken = road(chosen, request);
    } else if (!blocked->empty()) {
      // A request naming the local model is not sent remote either.
      taken = request.model == config.llm.model ? "refused with 400 (names the local model, never sent remote)"
                                                : "remote, forwarded as sent (never local)";
    } else {
      taken = road(chosen, request);
      // Depends on the wording of road(): both of its remote answers begin with "remote", and its
      // local ones do not. Keep that prefix when changing the texts there.
      if (taken.starts_with("remote")) {
        taken += ", forwarded as sent";
      } else {
        taken += dialect == "Messages" ? ", answered as a Message" : ", answered as a Response";
      }
    }
    out << fmt::format("{}{}\n  intent: {}\n  confidence: {:.2f}\n  reason: {}\n  road: {}\n", name,
                       name == config.routing.classifier ? " (routing.classifier)" : "",
                       types::intent_name(classification.intent), classification.confidence, classification.reason,
                       taken);
  }
}

// A translated request: how many chat messages it became, why it never goes
// local when it never does, and each router's verdict.
void explain_translated(const config::Config& config, std::string_view dialect,
                        const types::ChatTranslation& translation, std::ostream& out) {
  out << fmt::format("{} request, read as {} chat messages\n", dialect, translation.chat.messages.size());
  if (!translation.blocked.empty()) {
    out << fmt::format("  never local: {}\n", translation.blocked);
  }
  explain_routers(config, translation.chat, out, &translation.blocked, dialect);
}

}  // namespace

int explain(const config::Config& config, std::string_view body, std::ostream& out, std::ostream& err) {
  // Decoding alone does not settle the form, so body_dialect() must agree before the body is
  // treated as a Messages request. Otherwise it is tried as a chat request next.
  if (const auto messages = types::decode_messages_request(body);
      messages && types::body_dialect(messages->body) == types::BodyDialect::Messages) {
    // Naming the local model turns the tools argument on even where llm.supports_tools is off. The
    // Responses branch below does the same.
    const bool names_local = messages->model == config.llm.model;
    explain_translated(config, "Messages", types::to_chat_request(*messages, config.llm.supports_tools || names_local),
                       out);
    return 0;
  }
  const auto request = types::decode_chat_request(body);
  if (!request) {
    // Reached only when the body is no chat request; a body that decodes as chat is never tried as
    // a Responses request.
    if (const auto responses = types::decode_responses_request(body);
        responses && types::body_dialect(responses->body) == types::BodyDialect::Responses) {
      const bool names_local = responses->model == config.llm.model;
      explain_translated(config, "Responses",
                         types::to_chat_request(*responses, config.llm.supports_tools || names_local), out);
      return 0;
    }
    // The message comes from the chat decoder, whichever form the body was meant to have.
    err << "Error: the request body does not decode: " << request.error().message << "\n";
    return 1;
  }
  explain_routers(config, *request, out);
  return 0;
}

}  // namespace wardline::app
