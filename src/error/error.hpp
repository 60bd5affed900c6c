#pragma once

#include <string>
#include <system_error>
#include <variant>

#include "client/client.hpp"
#include "config/config_error.hpp"
#include "http/message.hpp"

namespace wardline::error {

// An operating-system I/O failure: its error code and its text.
struct IoError {
  std::error_code code;
  std::string message;  // when empty, code.message() is the text

  std::string text() const;
  std::string debug() const;
};

// An error of the JSON reader or writer, as its message.
struct JsonError {
  std::string message;
};

// Every failure a handler or the serving phase reports.
class Error {
 public:
  enum class Kind {
    Config,
    Http,
    Json,
    Llm,
    Intent,
    Image,
    Io,
    Timeout,
    InvalidRequest,
    Upstream,
    Routing,
    ToolExecution,
  };

  static Error config(config::ConfigError e) { return Error(Kind::Config, std::move(e)); }
  static Error http(client::ClientError e) { return Error(Kind::Http, std::move(e)); }
  static Error json(JsonError e) { return Error(Kind::Json, std::move(e)); }
  static Error io(IoError e) { return Error(Kind::Io, std::move(e)); }
  static Error message(Kind kind, std::string text) { return Error(kind, std::move(text)); }
  static Error upstream(std::string text) { return Error(Kind::Upstream, std::move(text)); }

  Kind kind() const { return kind_; }
  // "Upstream error: ...", "Configuration error: ...", ...
  std::string text() const;
  // Kind name and payload, for example Upstream("Failed to call upstream: ...").
  std::string debug() const;
  unsigned status() const;
  std::string_view code() const;
  // The wrapped error's text for the four wrapping kinds, else empty.
  std::string cause_text() const;

 private:
  using Payload = std::variant<std::string, config::ConfigError, client::ClientError, JsonError, IoError>;
  Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// The HTTP answer for an error: its status, "content-type" "application/json"
// and {"error":{"code":...,"message":...}}.
http::Response to_response(Error error);

// The failure's description and its causes joined by " → ".
std::string error_chain(const client::ClientError& error);

}  // namespace wardline::error
