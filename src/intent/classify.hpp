#pragma once

#include "config/config.hpp"
#include "intent/careful_classifier.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace wardline::intent {

// The limits of the local model as the configuration gives them.
CarefulLimits careful_limits(const config::Config& config);
// The same for a local model whose context window is `window` tokens (the
// server's own, when it told a smaller one than llm.max_context).
CarefulLimits careful_limits(const config::Config& config, std::uint64_t window);

// The classification of the router `routing.classifier` names: the keyword
// cascade ("keywords") or the careful router ("careful").
types::IntentClassification classify(const config::Config& config, const types::ChatCompletionRequest& request);
// The same with the local model's window `window`.
types::IntentClassification classify(const config::Config& config, const types::ChatCompletionRequest& request,
                                     std::uint64_t window);

}  // namespace wardline::intent
