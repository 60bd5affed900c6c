/*
 * Feeds small YAML documents through Config::from_yaml and checks that each is either accepted or
 * refused with one exact message. The cases cover the limits of numeric settings, the permitted
 * router names, local model patterns and upstream entries. Where a document breaks two rules, the
 * expected text fixes which one is reported. Each refusal is compared as an error value, as
 * display text and as debug text.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"

namespace wardline::config {
namespace {

// The order of the checks is part of the contract here: moving one rule before another in the
// loader changes the message for a document with two faults.
TEST(Validation, RulesInOrderWithTheirTexts) {
  struct Case {
    std::string_view name;
    std::string_view yaml;
    std::string_view want;  // empty: valid
  };
  // Both ends of a range are valid, 0.0 and 1.0 for the threshold, 1 and 100 for the quality. NaN
  // is neither below 0.0 nor above 1.0 and is accepted, while infinity is refused. Upstream
  // entries are checked one after another, each url before its models: when entry a lists m twice
  // and entry b has an empty url, the duplicate in a is reported.
  const Case cases[] = {
      {"defaults are valid", "{}", ""},
      {"empty bind", "server: {bind: ''}", "server.bind must not be empty"},
      {"empty bind reported before empty endpoint", "server: {bind: ''}\nllm: {endpoint: ''}",
       "server.bind must not be empty"},
      {"empty endpoint", "llm: {endpoint: ''}", "llm.endpoint must not be empty"},
      {"threshold 0.0", "routing: {confidence_threshold: 0.0}", ""},
      {"threshold 1.0", "routing: {confidence_threshold: 1.0}", ""},
      {"threshold not a number passes", "routing: {confidence_threshold: .nan}", ""},
      {"threshold 1.5", "routing: {confidence_threshold: 1.5}",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"threshold -0.1", "routing: {confidence_threshold: -0.1}",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"threshold infinite", "routing: {confidence_threshold: .inf}",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"keyword router", "routing: {classifier: keywords}", ""},
      {"careful router", "routing: {classifier: careful}", ""},
      {"unknown router", "routing: {classifier: Careful}", "routing.classifier must be 'keywords' or 'careful'"},
      {"local models: names, prefixes, every name", "routing: {local_models: [claude-haiku-*, gpt-4o-mini, '*']}", ""},
      {"local models: an empty name", "routing: {local_models: ['']}",
       "routing.local_models: '' must be a model name, or a prefix ending in '*'"},
      {"local models: a star inside", "routing: {local_models: ['claude-*-haiku']}",
       "routing.local_models: 'claude-*-haiku' must be a model name, or a prefix ending in '*'"},
      {"max_dimension 0", "image_pipeline: {max_dimension: 0}", "image_pipeline.max_dimension must be greater than 0"},
      {"jpeg_quality 100", "image_pipeline: {jpeg_quality: 100}", ""},
      {"jpeg_quality 1", "image_pipeline: {jpeg_quality: 1}", ""},
      {"jpeg_quality 101", "image_pipeline: {jpeg_quality: 101}",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"jpeg_quality 0", "image_pipeline: {jpeg_quality: 0}", "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"empty url names the entry", "upstreams: [{name: alpha, url: ''}]", "upstreams[alpha] url must not be empty"},
      {"entry without models is valid", "upstreams: [{name: a, url: u, models: []}]", ""},
      {"model in two entries", "upstreams: [{name: a, url: u, models: [m1, gpt]}, {name: b, url: v, models: [gpt]}]",
       "upstreams: model 'gpt' is mapped to multiple upstreams"},
      {"model twice in one entry", "upstreams: [{name: a, url: u, models: [x, x]}]",
       "upstreams: model 'x' is mapped to multiple upstreams"},
      {"model names compare with case", "upstreams: [{name: a, url: u, models: [GPT, gpt]}]", ""},
      {"earlier entry's problem first",
       "upstreams: [{name: a, url: u, models: [m, m]}, {name: b, url: '', models: []}]",
       "upstreams: model 'm' is mapped to multiple upstreams"},
      {"empty url checked before the entry's models", "upstreams: [{name: a, url: '', models: [m, m]}]",
       "upstreams[a] url must not be empty"},
      {"rule 5 before rule 6", "image_pipeline: {jpeg_quality: 0}\nupstreams: [{name: a, url: ''}]",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Config::from_yaml(c.yaml);
    // A valid case has no error to read, so the loop must move on before the checks below.
    if (c.want.empty()) {
      EXPECT_TRUE(config.has_value()) << config.error().debug();
      continue;
    }
    // A document accepted by mistake ends the whole test here, so the cases after it do not run.
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), ConfigError::validation(std::string(c.want)));
    EXPECT_EQ(config.error().display(), "Invalid configuration: " + std::string(c.want));
    // The expected texts hold single quotes only, so they can be put between double quotes without
    // escaping.
    EXPECT_EQ(config.error().debug(), "Validation(\"" + std::string(c.want) + "\")");
  }
}

}  // namespace
}  // namespace wardline::config
