#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace wardline::config {

// A configuration failure. `kind` fixes the display and debug texts;
// `detail` is the I/O error text, the YAML reader's message or the text
// payload, depending on the kind. `source_debug` is the debug form of the
// wrapped error for FileRead and Parse (for example
// Os { code: 21, kind: IsADirectory, message: "Is a directory" }); when it is
// empty the debug form quotes `detail`.
struct ConfigError {
  enum class Kind { FileRead, Parse, NotFound, Validation };
  Kind kind;
  std::string detail;
  std::string source_debug;

  static ConfigError file_read(std::string io_error, std::string io_debug = {}) {
    return {Kind::FileRead, std::move(io_error), std::move(io_debug)};
  }
  static ConfigError parse(std::string message, std::string reader_debug = {}) {
    return {Kind::Parse, std::move(message), std::move(reader_debug)};
  }
  static ConfigError not_found(std::string text) { return {Kind::NotFound, std::move(text), {}}; }
  static ConfigError validation(std::string text) { return {Kind::Validation, std::move(text), {}}; }

  // "Failed to read configuration file: {}", "Failed to parse configuration: {}",
  // "Configuration file not found: {}", "Invalid configuration: {}".
  std::string display() const;
  // Variant name and payload, for example Validation("server.bind must not be empty").
  std::string debug() const;

  bool operator==(const ConfigError&) const = default;
};

}  // namespace wardline::config
