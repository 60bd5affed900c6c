/*
 * Chooses a road for one decoded chat request and shapes the request to fit it, before anything is
 * sent. plan_route tests the bypass flag first, then classifies, trims the conversation to the
 * local budget and checks that the local server is available; a request that passes all of this
 * goes out under the local model's name, with the client's own messages set aside. A request
 * naming the local model skips classification. The functions share no state: the plan carries the
 * whole result, and log_plan turns it into at most one log line.
 */
#include "roads/routing_plan.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "intent/classify.hpp"
#include "log/log.hpp"
#include "roads/ascii.hpp"
#include "types/message_text.hpp"

namespace wardline::server {

// The enumerator's value is the index, so the members of Road must stay in the order of the name
// table.
std::string_view route_name(Road road) { return kRouteNames[static_cast<std::size_t>(road)]; }

bool is_system_role(types::MessageRole role) {
  return role == types::MessageRole::System || role == types::MessageRole::Developer;
}

std::vector<types::ChatMessage> truncate_for_local(const std::vector<types::ChatMessage>& messages,
                                                   std::uint64_t budget) {
  using types::MessageRole;
  // System messages are collected first, wherever they stood, so they precede all others in the
  // result. They are kept even when they alone exceed the allowance.
  std::vector<types::ChatMessage> result;
  std::uint64_t system_size = 0;
  for (const auto& m : messages) {
    if (is_system_role(m.role)) {
      result.push_back(m);
      system_size += types::text_length(m.content);
    }
  }
  // Two bytes stand for one token: a window of 8192 gives a budget of 6144 and 12288 bytes in all.
  // With 2288 bytes of system text 10000 remain, exactly enough for two messages of 4800 bytes at
  // 200 extra each. The sizes are unsigned, so the subtraction is guarded against wrapping.
  const std::uint64_t allowance_total = budget * 2;
  const std::uint64_t allowance = system_size > allowance_total ? 0 : allowance_total - system_size;

  // Walk the other messages from the newest; remember the oldest kept index.
  std::uint64_t total = 0;
  std::size_t first_kept = messages.size();
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto& m = messages[i];
    if (is_system_role(m.role)) {
      continue;
    }
    total += types::text_length(m.content) + 200;
    if (total > allowance) {
      // Stopping instead of skipping keeps the tail contiguous: an older, shorter message is never
      // joined to newer ones across a gap.
      break;
    }
    first_kept = i;
  }
  // The kept part starts at its first user message.
  std::size_t start = messages.size();
  // The cut can fall between a question and its answer; moving on to a user message keeps the
  // trimmed conversation from opening on a reply whose question is gone.
  for (std::size_t i = first_kept; i < messages.size(); ++i) {
    if (messages[i].role == MessageRole::User) {
      start = i;
      break;
    }
  }
  for (std::size_t i = start; i < messages.size(); ++i) {
    if (!is_system_role(messages[i].role)) {
      result.push_back(messages[i]);
    }
  }
  return result;
}

std::uint32_t local_output_cap(std::uint64_t window, const std::vector<types::ChatMessage>& messages) {
  // The local budget allows two bytes a token, and 200 bytes a message.
  std::uint64_t bytes = 0;
  for (const auto& m : messages) {
    bytes += types::text_length(m.content) + 200;
  }
  const std::uint64_t used = bytes / 2;
  // With a window of 8192, messages of 1000 and 3000 bytes count as 4400 bytes or 2200 tokens,
  // leaving 5992. A conversation counted at 8192 tokens or more gets 2048.
  const std::uint64_t cap = used < window ? window - used : window / 4;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(cap, 1, UINT32_MAX));
}

// The view borrows the model name as a string_view, so whatever holds the name must outlive the
// view.
LocalView local_view(const LocalServerInfo& info, bool usable) { return {usable, info.model, info.window}; }

LocalView configured_view(const config::Config& config, bool available) {
  return {available, config.llm.model, config.llm.max_context};
}

bool fast_local_eligible(const config::Config& config, std::string_view model,
                         const types::IntentClassification& classification) {
  return fast_local_eligible(config, configured_view(config), model, classification);
}

bool fast_local_eligible(const config::Config& config, const LocalView& local, std::string_view model,
                         const types::IntentClassification& classification) {
  // The local model's own name is left to the Local road, which sends the conversation untrimmed.
  if (names_local(local, model)) {
    return false;
  }
  const auto name = types::intent_name(classification.intent);
  const auto& intents = config.routing.fast_local_intents;
  const bool listed =
      std::any_of(intents.begin(), intents.end(), [&](const std::string& i) { return ascii_iequals(i, name); });
  // A NaN on either side fails the comparison.
  return listed && classification.confidence >= config.routing.confidence_threshold;
}

bool names_local_model(const config::Config& config, std::string_view model) {
  return std::any_of(
      config.routing.local_models.begin(), config.routing.local_models.end(), [model](std::string_view pattern) {
        // "small*" matches "small" and "small-7b", and a lone "*" matches every name. Unlike the
        // intent names above, case counts here.
        return pattern.ends_with('*') ? model.starts_with(pattern.substr(0, pattern.size() - 1)) : model == pattern;
      });
}

namespace {

// Local model servers know the four classic roles only.
bool developer_as_system(std::vector<types::ChatMessage>& messages) {
  bool changed = false;
  for (auto& m : messages) {
    if (m.role == types::MessageRole::Developer) {
      m.role = types::MessageRole::System;
      changed = true;
    }
  }
  return changed;
}

}  // namespace

RoutingPlan plan_route(const config::Config& config, types::ChatCompletionRequest request, RequestFlags flags,
                       bool local_available) {
  return plan_route(config, std::move(request), flags, configured_view(config, local_available));
}

RoutingPlan plan_route(const config::Config& config, types::ChatCompletionRequest request, RequestFlags flags,
                       const LocalView& local) {
  RoutingPlan plan;
  // Copied before the fast road can rename the request, since the upstream is resolved from the
  // name the client used.
  plan.model = request.model;
  plan.total_messages = request.messages.size();
  if (flags.bypass && !flags.stream) {
    plan.road = Road::Bypass;
  } else if (!names_local(local, request.model) &&
             (!config.routing.fast_local_intents.empty() || names_local_model(config, request.model))) {
    // The classification only matters when the fast road could be taken.
    auto& classification = plan.classification.emplace(intent::classify(config, request, local.window));
    bool eligible = fast_local_eligible(config, local, request.model, classification);
    // A second way in for listed models, open when the gate returns nothing against the request.
    // Only the reason is replaced; intent and confidence stay the classifier's.
    if (!eligible && names_local_model(config, request.model) &&
        intent::local_gate(request, intent::careful_limits(config, local.window)).empty()) {
      eligible = true;
      classification.reason = kLocalModelsReason;
    }
    if (eligible) {
      auto kept = truncate_for_local(request.messages, local.window * 3 / 4);
      // local_unavailable needs a non-empty result, so the two flags exclude each other. The
      // request is still untouched here, because the trimmed list is a copy, and so it can go
      // remote whole.
      plan.over_budget = kept.empty();
      plan.local_unavailable = !kept.empty() && !local.available;
      if (!kept.empty() && local.available) {
        plan.road = Road::FastLocal;
        plan.kept_messages = kept.size();
        plan.received = std::exchange(request.messages, std::move(kept));
        request.model = local.model;
        // Tools the request forbids using need no local support.
        if (!config.llm.supports_tools && intent::forbids_tools(request)) {
          request.tools.reset();
          request.tool_choice.reset();
          std::erase_if(request.extra, [](const auto& field) { return field.first == "parallel_tool_calls"; });
        }
      }
    }
  }
  // Both exclusions matter: a bypassed request may name the local model and must stay with the
  // upstream, and a fast local one carries the local name by now and would match.
  if (plan.road != Road::FastLocal && plan.road != Road::Bypass && names_local(local, request.model)) {
    plan.road = Road::Local;
  }
  if (plan.local()) {
    // A stream may still go remote whole: keep what the client sent.
    const bool has_developer = std::any_of(request.messages.begin(), request.messages.end(),
                                           [](const auto& m) { return m.role == types::MessageRole::Developer; });
    // The fast road has already stored the originals; copying again would overwrite them with the
    // trimmed list.
    if (has_developer && !plan.received) {
      plan.received = request.messages;
    }
    developer_as_system(request.messages);
  }
  // The remote roads' upstream; for the fast local road and local streams,
  // where they fall back to.
  if (!plan.local() || flags.stream || plan.road == Road::FastLocal) {
    // Only a non-streamed request on the Local road is left without an upstream.
    plan.upstream = config.resolve_upstream(plan.model);
  }
  plan.request = std::move(request);
  return plan;
}

// Silent for unclassified requests, and for classified ones that were not eligible, as none of the
// conditions below holds then.
void log_plan(const RoutingPlan& plan, bool stream) {
  if (!plan.classification) {
    return;
  }
  const auto name = types::intent_name(plan.classification->intent);
  const float confidence = plan.classification->confidence;
  if (plan.road == Road::FastLocal) {
    if (stream) {
      log::info(log::kServer, "Fast routing: intent={} conf={:.2f} \u2192 local LLM, messages {}/{}", name, confidence,
                plan.kept_messages, plan.total_messages);
    } else {
      log::info(log::kServer, "Fast routing (non-stream): intent={} conf={:.2f} \u2192 local LLM, messages {}/{}", name,
                confidence, plan.kept_messages, plan.total_messages);
    }
  } else if (plan.local_unavailable) {
    log::info(log::kServer, "Fast routing{}: intent={} conf={:.2f} \u2192 remote, {}", stream ? "" : " (non-stream)",
              name, confidence, kLocalUnavailable);
  } else if (plan.over_budget) {
    if (stream) {
      log::info(log::kServer,
                "Fast routing: intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back to "
                "remote",
                name, confidence, plan.total_messages);
    } else {
      log::info(log::kServer,
                "Fast routing (non-stream): intent={} conf={:.2f} \u2014 all {} messages exceed local budget, "
                "falling back",
                name, confidence, plan.total_messages);
    }
  }
}

}  // namespace wardline::server
