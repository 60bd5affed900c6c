#pragma once

#include <string>
#include <variant>

namespace wardline::config {

// A configuration failure. `kind` fixes the display and debug texts;
// `detail` is the I/O error text, the YAML reader's message or the text
// payload, depending on the kind.
struct ConfigError {
  enum class Kind { FileRead, Parse, NotFound, Validation };
  Kind kind;
  std::string detail;

  static ConfigError file_read(std::string io_error) { return {Kind::FileRead, std::move(io_error)}; }
  static ConfigError parse(std::string message) { return {Kind::Parse, std::move(message)}; }
  static ConfigError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static ConfigError validation(std::string text) { return {Kind::Validation, std::move(text)}; }

  // "Failed to read configuration file: {}", "Failed to parse configuration: {}",
  // "Configuration file not found: {}", "Invalid configuration: {}".
  std::string display() const;
  // Variant name and payload, for example Validation("server.bind must not be empty").
  std::string debug() const;

  bool operator==(const ConfigError&) const = default;
};

// Rust-style debug quoting: the text between double quotes with quotes,
// backslashes and control characters escaped.
std::string debug_quote(std::string_view text);

}  // namespace wardline::config
