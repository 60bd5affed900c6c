/*
 * Turns errors into what others read: a JSON answer for the client, a configuration error for the
 * serving phase, and one line of text for an upstream failure.
 */
#include "server/error_response.hpp"

#include <utility>

#include "json/value.hpp"

namespace wardline::server {

http::Response to_response(const error::Error& error) {
  const std::string text = error.text();
  std::string body;
  body.reserve(64 + text.size());
  body += R"({"error":{"code":)";
  // The literals leave out the quotes around both values because write_string supplies them.
  json::write_string(body, error.code());
  body += R"(,"message":)";
  json::write_string(body, text);
  body += "}}";
  return http::Response::text(error.status(), "application/json", std::move(body));
}

error::Error config_failure(const config::ConfigError& error) {
  return error::Error::config(error.display(), error.debug());
}

std::string error_chain(const client::ClientError& error) {
  std::string out = error.description;
  for (const auto& cause : error.causes) {
    out += " \u2192 ";
    out += cause;
  }
  return out;
}

}  // namespace wardline::server
