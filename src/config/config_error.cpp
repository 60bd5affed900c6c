/*
 * Turns a ConfigError into two texts: a sentence for people, and a form made of the kind's name
 * and its payload in parentheses. Each text has its own switch over the kinds, so a new kind needs
 * a case in both.
 */
#include "config/config_error.hpp"

#include <fmt/format.h>

#include "base/debug_quote.hpp"

namespace wardline::config {
namespace {

std::string_view kind_name(ConfigError::Kind kind) {
  switch (kind) {
    case ConfigError::Kind::FileRead:
      return "FileRead";
    case ConfigError::Kind::Parse:
      return "Parse";
    case ConfigError::Kind::NotFound:
      return "NotFound";
    case ConfigError::Kind::Validation:
      return "Validation";
  }
  return "Unknown";
}

}  // namespace

std::string ConfigError::display() const {
  switch (kind) {
    case Kind::FileRead:
      return "Failed to read configuration file: " + detail;
    case Kind::Parse:
      return "Failed to parse configuration: " + detail;
    case Kind::NotFound:
      return "Configuration file not found: " + detail;
    case Kind::Validation:
      return "Invalid configuration: " + detail;
  }
  return detail;
}

std::string ConfigError::debug() const {
  const bool wraps = kind == Kind::FileRead || kind == Kind::Parse;
  // Only FileRead and Parse may print `source_debug`, and it goes in unquoted; FileRead with
  // detail "x" and no `source_debug` gives FileRead("x").
  const std::string payload = wraps && !source_debug.empty() ? source_debug : base::debug_quote(detail);
  return fmt::format("{}({})", kind_name(kind), payload);
}

}  // namespace wardline::config
