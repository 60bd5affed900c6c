/*
 * Builds a Pipeline from a configuration, or passes on the error of creating the local model
 * client.
 */
#include "pipeline/pipeline.hpp"

namespace wardline::pipeline {

std::expected<Pipeline, error::Error> Pipeline::create(config::Config config) {
  auto llm = llm::LlmClient::create(config.llm);
  if (!llm) {
    return std::unexpected(std::move(llm.error()));
  }
  IntentClassifier classifier(std::move(*llm), config.routing);
  // Copied out beforehand, because the call below moves `config` in no fixed order with its other
  // arguments.
  auto image_pipeline = config.image_pipeline;
  auto tool_execution = config.tool_execution;
  return Pipeline(std::move(config), std::move(classifier), std::move(image_pipeline), std::move(tool_execution));
}

}  // namespace wardline::pipeline
