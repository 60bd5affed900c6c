/*
 * Routes each request to one of two classifiers by configuration, with the shorter overloads
 * filling in the configured context window.
 */
#include "intent/classify.hpp"

#include "intent/fast_classifier.hpp"

namespace wardline::intent {

CarefulLimits careful_limits(const config::Config& config) { return careful_limits(config, config.llm.max_context); }

CarefulLimits careful_limits(const config::Config& config, std::uint64_t window) {
  // Multiplying before dividing keeps the rounding loss below one token: 8192 gives 6144, and 10
  // gives 7.
  return CarefulLimits{window * 3 / 4, config.llm.supports_tools};
}

types::IntentClassification classify(const config::Config& config, const types::ChatCompletionRequest& request) {
  return classify(config, request, config.llm.max_context);
}

types::IntentClassification classify(const config::Config& config, const types::ChatCompletionRequest& request,
                                     std::uint64_t window) {
  if (config.routing.classifier == config::kCarefulClassifier) {
    return classify_careful(request, careful_limits(config, window));
  }
  // Any other configured value lands here, where `window` and tool support have no effect.
  return FastClassifier::classify_fast(request.messages);
}

}  // namespace wardline::intent
