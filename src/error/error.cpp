#include "error/error.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "json/value.hpp"

namespace wardline::error {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view prefix;
  unsigned status;
  std::string_view code;
};

// One row per kind, in declaration order: its name, text, status and code.
constexpr KindInfo kKinds[] = {
    {"Config", "Configuration error: ", 500, "CONFIG_ERROR"},
    {"Http", "HTTP request error: ", 502, "HTTP_ERROR"},
    {"Json", "JSON error: ", 400, "JSON_ERROR"},
    {"Llm", "LLM inference error: ", 502, "LLM_ERROR"},
    {"Intent", "Intent classification error: ", 500, "INTENT_ERROR"},
    {"Image", "Image processing error: ", 422, "IMAGE_ERROR"},
    {"Io", "IO error: ", 500, "IO_ERROR"},
    {"Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"},
    {"InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"},
    {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
    {"Routing", "Routing error: ", 500, "ROUTING_ERROR"},
    {"ToolExecution", "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR"},
};

const KindInfo& info(Error::Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// The name an I/O error kind is known by in diagnostics.
std::string_view io_kind_name(int code) {
  switch (code) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EPIPE:
      return "BrokenPipe";
    case EEXIST:
      return "AlreadyExists";
    case EWOULDBLOCK:
      return "WouldBlock";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case EINTR:
      return "Interrupted";
    case EISDIR:
      return "IsADirectory";
    case ENOTDIR:
      return "NotADirectory";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case EMFILE:
    case ENFILE:
      return "Uncategorized";
    default:
      return "Other";
  }
}

}  // namespace

std::string IoError::text() const {
  if (!message.empty()) {
    return message;
  }
  return fmt::format("{} (os error {})", code.message(), code.value());
}

std::string IoError::debug() const {
  if (!message.empty()) {
    return fmt::format("Custom {{ kind: Other, error: {} }}", config::debug_quote(message));
  }
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code.value(), io_kind_name(code.value()),
                     config::debug_quote(code.message()));
}

std::string Error::cause_text() const {
  return std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return p;
        } else if constexpr (std::is_same_v<T, config::ConfigError>) {
          return p.display();
        } else if constexpr (std::is_same_v<T, client::ClientError>) {
          return p.description;
        } else if constexpr (std::is_same_v<T, JsonError>) {
          return p.message;
        } else {
          return p.text();
        }
      },
      payload_);
}

std::string Error::text() const {
  std::string out(info(kind_).prefix);
  out += cause_text();
  return out;
}

std::string Error::debug() const {
  std::string inner = std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return config::debug_quote(p);
        } else if constexpr (std::is_same_v<T, config::ConfigError>) {
          return p.debug();
        } else if constexpr (std::is_same_v<T, client::ClientError>) {
          return p.debug();
        } else if constexpr (std::is_same_v<T, JsonError>) {
          return fmt::format("Error({})", config::debug_quote(p.message));
        } else {
          return p.debug();
        }
      },
      payload_);
  return fmt::format("{}({})", info(kind_).name, inner);
}

unsigned Error::status() const { return info(kind_).status; }

std::string_view Error::code() const { return info(kind_).code; }

http::Response to_response(Error error) {
  std::string body;
  body.reserve(64 + error.cause_text().size());
  body += R"({"error":{"code":)";
  json::write_string(body, error.code());
  body += R"(,"message":)";
  json::write_string(body, error.text());
  body += "}}";
  return http::Response::text(error.status(), "application/json", std::move(body));
}

std::string error_chain(const client::ClientError& error) {
  std::string out = error.description;
  for (const auto& cause : error.causes) {
    out += " \u2192 ";
    out += cause;
  }
  return out;
}

}  // namespace wardline::error
