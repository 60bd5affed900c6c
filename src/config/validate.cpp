/*
 * Checks a filled-in Config and answers lookups on it. validate() runs its tests in a fixed order
 * and returns the first failure as a validation error, so a later problem stays hidden until the
 * earlier one is gone. The price and upstream lookups share one matching rule: an exact name wins
 * at once, otherwise the entry ending in '*' with the longest matching prefix. They stop at the
 * first exact hit, so they count on validate() having refused repeated names. The ledger path is
 * worked out separately, from its setting and the environment.
 */
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>

#include <fmt/format.h>

#include "config/config.hpp"

namespace wardline::config {

std::expected<void, ConfigError> validate(const Config& config) {
  const auto fail = [](std::string text) { return std::unexpected(ConfigError::validation(std::move(text))); };
  if (config.server.bind.empty()) {
    return fail("server.bind must not be empty");
  }
  if (config.llm.endpoint.empty()) {
    return fail("llm.endpoint must not be empty");
  }
  // Written as two comparisons so that a NaN threshold passes.
  const float threshold = config.routing.confidence_threshold;
  if (threshold < 0.0F || threshold > 1.0F) {
    return fail("routing.confidence_threshold must be between 0.0 and 1.0");
  }
  if (config.server.max_buffered_body_bytes == 0) {
    return fail("server.max_buffered_body_bytes must be greater than 0");
  }
  if (config.server.max_forward_body_bytes == 0) {
    return fail("server.max_forward_body_bytes must be greater than 0");
  }
  if (config.server.max_json_body_bytes == 0) {
    return fail("server.max_json_body_bytes must be greater than 0");
  }
  if (config.routing.classifier != kKeywordsClassifier && config.routing.classifier != kCarefulClassifier) {
    return fail("routing.classifier must be 'keywords' or 'careful'");
  }
  for (const auto& pattern : config.routing.local_models) {
    // The empty test must come first, since size() - 1 would wrap around. A '*' may stand only at
    // the end: 'abc-*' gives 4 < 4 and passes, 'a*c' gives 1 < 2 and fails, and a name without '*'
    // passes because npos is not below any size.
    if (pattern.empty() || pattern.find('*') < pattern.size() - 1) {
      return fail(fmt::format("routing.local_models: '{}' must be a model name, or a prefix ending in '*'", pattern));
    }
  }
  if (config.image_pipeline.max_dimension == 0) {
    return fail("image_pipeline.max_dimension must be greater than 0");
  }
  if (config.image_pipeline.jpeg_quality < 1 || config.image_pipeline.jpeg_quality > 100) {
    return fail("image_pipeline.jpeg_quality must be between 1 and 100");
  }
  if (config.ledger.max_bytes != 0 && config.ledger.max_bytes < kMinLedgerBytes) {
    return fail(fmt::format("ledger.max_bytes must be 0 (no bound) or at least {} (16 MiB)", kMinLedgerBytes));
  }
  std::set<std::string, std::less<>> models;
  for (const auto& upstream : config.upstreams) {
    if (upstream.url.empty()) {
      return fail(fmt::format("upstreams[{}] url must not be empty", upstream.name));
    }
    if (upstream.api != kOpenAiApi && upstream.api != kAnthropicApi) {
      return fail(fmt::format("upstreams[{}] api must be 'openai' or 'anthropic'", upstream.name));
    }
    for (const auto& model : upstream.models) {
      // The set spans all upstreams, so a name listed twice under one upstream fails too. Patterns
      // compare as plain text: 'abc-*' and 'abc-4*' may both stand.
      if (!models.insert(model).second) {
        return fail(fmt::format("upstreams: model '{}' is mapped to multiple upstreams", model));
      }
    }
  }
  std::set<std::string, std::less<>> priced;
  for (const auto& price : config.pricing) {
    if (price.model.empty()) {
      return fail("pricing: a model name must not be empty");
    }
    // NaN fails the first comparison. Absent cache prices are tested as 0 and pass.
    const auto valid = [](double rate) { return rate >= 0 && !std::isinf(rate); };
    if (!valid(price.input) || !valid(price.output) || !valid(price.cache_read.value_or(0)) ||
        !valid(price.cache_write.value_or(0))) {
      return fail(fmt::format("pricing: the prices of '{}' must be finite numbers of at least 0", price.model));
    }
    if (!priced.insert(price.model).second) {
      return fail(fmt::format("pricing: model '{}' is priced twice", price.model));
    }
  }
  return {};
}

const PriceConfig* Config::price_of(std::string_view model) const {
  // Points into `pricing`, so the result is good only while that vector is unchanged. Null means
  // that no entry matched.
  const PriceConfig* best = nullptr;
  for (const auto& price : pricing) {
    if (price.model == model) {
      return &price;
    }
    if (price.model.ends_with('*')) {
      const std::string_view prefix = std::string_view(price.model).substr(0, price.model.size() - 1);
      // For 'abc-4-mini', 'abc-4*' beats 'abc-*' whichever is listed first.
      if (model.starts_with(prefix) && (best == nullptr || best->model.size() < price.model.size())) {
        best = &price;
      }
    }
  }
  return best;
}

std::filesystem::path ledger_path(const LedgerConfig& ledger) {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to the working directory.
  const std::filesystem::path home_dir = home != nullptr && home[0] != '\0' ? home : ".";
  if (ledger.path.starts_with("~/")) {
    return home_dir / ledger.path.substr(2);
  }
  if (!ledger.path.empty()) {
    return ledger.path;
  }
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is ignored in favour of the home directory.
  if (state != nullptr && state[0] == '/') {
    return std::filesystem::path(state) / "wardline" / "ledger.db";
  }
  return home_dir / ".local" / "state" / "wardline" / "ledger.db";
}

UpstreamSelection Config::resolve_upstream(std::string_view model) const {
  const auto selected = [](const UpstreamConfig& upstream) {
    return UpstreamSelection{upstream.url, upstream.api_key, upstream.user_agent, upstream.api == kAnthropicApi};
  };
  const UpstreamConfig* pattern = nullptr;
  std::size_t pattern_length = 0;
  for (const auto& upstream : upstreams) {
    for (const auto& name : upstream.models) {
      if (name == model) {
        return selected(upstream);
      }
      if (name.ends_with('*')) {
        const std::string_view prefix = std::string_view(name).substr(0, name.size() - 1);
        // The null test admits a lone '*': its prefix has length 0, which is not greater than the
        // initial pattern_length.
        if (model.starts_with(prefix) && (pattern == nullptr || prefix.size() > pattern_length)) {
          pattern = &upstream;
          pattern_length = prefix.size();
        }
      }
    }
  }
  if (pattern != nullptr) {
    return selected(*pattern);
  }
  // Without a match the request goes to the server's general upstream URL, with no key or user
  // agent of its own.
  return {server.upstream_url, std::nullopt, std::nullopt};
}

}  // namespace wardline::config
