/*
 * Bundles the configuration with the local model client and the sections that request handling
 * reads. create() is the way in, as the constructor is private and needs a classifier that already
 * holds a working client. The accessors return const references, which are valid as long as the
 * object they came from.
 */
#pragma once

#include <expected>

#include "config/config.hpp"
#include "error/error.hpp"
#include "llm/llm_client.hpp"

namespace wardline::pipeline {

// The classifier settings: the local model client and the routing section.
class IntentClassifier {
 public:
  IntentClassifier(llm::LlmClient llm, config::RoutingConfig routing)
      : llm_(std::move(llm)), routing_(std::move(routing)) {}

  const llm::LlmClient& llm() const { return llm_; }
  const config::RoutingConfig& routing() const { return routing_; }

 private:
  llm::LlmClient llm_;
  config::RoutingConfig routing_;
};

// The processing object each application state owns; immutable once built.
class Pipeline {
 public:
  static std::expected<Pipeline, error::Error> create(config::Config config);

  const config::Config& config() const { return config_; }
  const IntentClassifier& classifier() const { return classifier_; }
  const config::ImagePipelineConfig& image_pipeline() const { return image_pipeline_; }
  const config::ToolExecutionConfig& tool_execution() const { return tool_execution_; }

 private:
  Pipeline(config::Config config, IntentClassifier classifier, config::ImagePipelineConfig image_pipeline,
           config::ToolExecutionConfig tool_execution)
      : config_(std::move(config)),
        classifier_(std::move(classifier)),
        image_pipeline_(std::move(image_pipeline)),
        tool_execution_(std::move(tool_execution)) {}

  // The classifier's routing section and the two sections below are copies of parts of this
  // configuration. They agree with it because create() takes them from the same object and no
  // setter changes one alone.
  config::Config config_;
  IntentClassifier classifier_;
  config::ImagePipelineConfig image_pipeline_;
  config::ToolExecutionConfig tool_execution_;
};

}  // namespace wardline::pipeline
