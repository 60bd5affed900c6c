#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace wardline::error {

// An operating-system I/O failure: its error code and its text.
struct IoError {
  std::error_code code;
  std::string message;  // when empty, code.message() is the text

  std::string text() const;
  std::string debug() const;
};

// Every failure a handler or the serving phase reports.
class Error {
 public:
  enum class Kind {
    Config,
    Io,
    Upstream,
  };

  // A configuration failure by its text and its debug form, for example
  // "Invalid configuration: ..." and Validation("...").
  static Error config(std::string text, std::string debug) {
    return Error(Kind::Config, Described{std::move(text), std::move(debug)});
  }
  static Error io(IoError e) { return Error(Kind::Io, std::move(e)); }
  static Error upstream(std::string text) { return Error(Kind::Upstream, std::move(text)); }

  Kind kind() const { return kind_; }
  // "Upstream error: ...", "Configuration error: ...", ...
  std::string text() const;
  // Kind name and payload, for example Upstream("Failed to call upstream: ...").
  std::string debug() const;
  unsigned status() const;
  std::string_view code() const;
  // The wrapped failure's text, without the kind's prefix.
  std::string cause_text() const;

 private:
  struct Described {
    std::string text;
    std::string debug;
  };
  using Payload = std::variant<std::string, Described, IoError>;
  Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace wardline::error
