#pragma once

#include <expected>
#include <string_view>

#include "config/config.hpp"

namespace wardline::config::detail {

// Maps a YAML document onto a Config, without validating it. Every failure is
// a ConfigError of the kind Parse.
std::expected<Config, ConfigError> map_yaml(std::string_view text);

}  // namespace wardline::config::detail
