#include "intent/classify.hpp"

#include "intent/fast_classifier.hpp"

namespace wardline::intent {

CarefulLimits careful_limits(const config::Config& config) {
  return CarefulLimits{config.llm.max_context * 3 / 4, config.llm.supports_tools};
}

types::IntentClassification classify(const config::Config& config, const types::ChatCompletionRequest& request) {
  if (config.routing.classifier == config::kCarefulClassifier) {
    return classify_careful(request, careful_limits(config));
  }
  return FastClassifier::classify_fast(request.messages);
}

}  // namespace wardline::intent
