#pragma once

#include <string>

#include "client/client.hpp"
#include "config/config_error.hpp"
#include "error/error.hpp"
#include "http/message.hpp"

namespace wardline::server {

// The HTTP answer for an error: its status, "content-type" "application/json"
// and {"error":{"code":...,"message":...}}.
http::Response to_response(const error::Error& error);

// A configuration failure as the serving phase reports it.
error::Error config_failure(const config::ConfigError& error);

// The upstream failure's description and its causes joined by " → ".
std::string error_chain(const client::ClientError& error);

}  // namespace wardline::server
