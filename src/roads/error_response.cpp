/*
 * Writes wardline's own JSON error answers and turns configuration and upstream failures into an
 * error value or a line of text. The HTTP answers all go through error_answer, which derives the
 * type from the status, so a caller picks only status, message and code.
 */
#include "roads/error_response.hpp"

#include <utility>

#include "json/value.hpp"

namespace wardline::server {

std::string_view error_type(unsigned status) {
  switch (status) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 429:
      return "rate_limit_error";
    default:
      // A 502 becomes server_error; a 400, like any other status below 500 not listed above,
      // becomes invalid_request_error.
      return status >= 500 ? "server_error" : "invalid_request_error";
  }
}

http::Response error_answer(unsigned status, std::string_view message, std::string_view code) {
  std::string body;
  body.reserve(96 + message.size() + code.size());
  body += R"({"error":{"message":)";
  // The literals around the three strings hold no quotes, so write_string must supply them.
  json::write_string(body, message);
  body += R"(,"type":)";
  json::write_string(body, error_type(status));
  body += R"(,"param":null,"code":)";
  json::write_string(body, code);
  body += "}}";
  return http::Response::text(status, "application/json", std::move(body));
}

http::Response to_response(const error::Error& error) {
  return error_answer(error.status(), error.text(), error.code());
}

error::Error config_failure(const config::ConfigError& error) {
  return error::Error::config(error.display(), error.debug());
}

std::string error_chain(const client::ClientError& error) {
  std::string out = error.description;
  for (const auto& cause : error.causes) {
    // Description "a" with causes "b" and "c" gives "a → b → c".
    out += " \u2192 ";
    out += cause;
  }
  return out;
}

http::Response server_busy() {
  auto response = error_answer(503, "Too many request bodies in flight; retry shortly", "SERVER_BUSY");
  response.headers.add("retry-after", "1");
  return response;
}

}  // namespace wardline::server
