#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "config/config.hpp"

namespace wardline::config {

// Looks a variable up; std::nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> process_environment(const std::string& name);

// Secrets need not be written into the file: a value of the keys that can hold
// one (an upstream's api_key and url, server.upstream_url, llm.endpoint) that
// is exactly "${NAME}" is replaced by the variable NAME, and "$${" stands for a
// literal "${". A variable that is unset or empty is a validation error naming
// the key and the variable.
std::expected<void, ConfigError> expand_environment(Config& config, const Environment& environment);

}  // namespace wardline::config
