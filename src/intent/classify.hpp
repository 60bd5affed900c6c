#pragma once

#include "config/config.hpp"
#include "intent/careful_classifier.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace wardline::intent {

// The limits of the local model as the configuration gives them.
CarefulLimits careful_limits(const config::Config& config);

// The classification of the router `routing.classifier` names: the keyword
// cascade ("keywords") or the careful router ("careful").
types::IntentClassification classify(const config::Config& config, const types::ChatCompletionRequest& request);

}  // namespace wardline::intent
