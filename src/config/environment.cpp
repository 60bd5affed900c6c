/*
 * Replaces variable references in the configuration values that may hold secrets. The values are
 * visited in a fixed order and the first failure ends the walk, so on an error the Config may be
 * partly expanded. Lookups go through the function passed in, which lets a caller use something
 * other than the process environment.
 */
#include "config/environment.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace wardline::config {
namespace {

bool is_name_start(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// The NAME of a value that is exactly "${NAME}", else empty.
std::string_view reference(std::string_view value) {
  // The shortest reference is "${A}" with four characters; "${}" has three and fails here, so
  // `name` below has a first character to look at.
  if (value.size() < 4 || !value.starts_with("${") || value.back() != '}') {
    return {};
  }
  // Three characters are "${" and "}": for "${KEY}" this is substr(2, 3), which gives "KEY".
  const std::string_view name = value.substr(2, value.size() - 3);
  if (!is_name_start(name.front())) {
    return {};
  }
  for (char c : name) {
    if (!is_name_char(c)) {
      return {};
    }
  }
  return name;
}

// Replaces a reference by its variable and "$${" by "${". Only the key and
// the variable's name go into the error text, never a value.
std::expected<void, ConfigError> expand(std::string& value, std::string_view key, const Environment& environment) {
  if (const auto name = reference(value); !name.empty()) {
    const auto found = environment(std::string(name));
    if (!found) {
      return std::unexpected(
          ConfigError::validation(fmt::format("{} names the environment variable {}, which is not set", key, name)));
    }
    if (found->empty()) {
      return std::unexpected(
          ConfigError::validation(fmt::format("{} names the environment variable {}, which is empty", key, name)));
    }
    // Returning here keeps the variable's text as it is: a "${" or "$${" inside it is not expanded
    // again.
    value = *found;
    return {};
  }
  // Searching on from behind the "${" that remains keeps a result from being shortened twice:
  // "$$${A" becomes "$${A" and stays so.
  for (auto at = value.find("$${"); at != std::string::npos; at = value.find("$${", at + 2)) {
    value.erase(at, 1);
  }
  return {};
}

}  // namespace

std::optional<std::string> process_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  // Copied because a later change to the environment may overwrite the text getenv points to.
  return std::string(value);
}

std::expected<void, ConfigError> expand_environment(Config& config, const Environment& environment) {
  if (auto done = expand(config.server.upstream_url, "server.upstream_url", environment); !done) {
    return done;
  }
  if (auto done = expand(config.llm.endpoint, "llm.endpoint", environment); !done) {
    return done;
  }
  for (auto& upstream : config.upstreams) {
    if (auto done = expand(upstream.url, fmt::format("upstreams[{}].url", upstream.name), environment); !done) {
      return done;
    }
    // An absent key stays absent, so it can't fail the lookup.
    if (upstream.api_key) {
      if (auto done = expand(*upstream.api_key, fmt::format("upstreams[{}].api_key", upstream.name), environment);
          !done) {
        return done;
      }
    }
  }
  return {};
}

}  // namespace wardline::config
