#pragma once

#include <string>
#include <string_view>

#include "client/client.hpp"
#include "config/config_error.hpp"
#include "error/error.hpp"
#include "http/message.hpp"

namespace wardline::server {

// Every error answer wardline writes itself, in the shape OpenAI-compatible
// clients read: "content-type" "application/json" and
// {"error":{"message":...,"type":...,"param":null,"code":...}}.
http::Response error_answer(unsigned status, std::string_view message, std::string_view code);
// The "type" of an error answer with that status.
std::string_view error_type(unsigned status);

// 503 with "retry-after: 1": request bodies and whole answers held in memory
// would pass the server's budget.
http::Response server_busy();

// The HTTP answer for an error: its status, text and code.
http::Response to_response(const error::Error& error);

// A configuration failure as the serving phase reports it.
error::Error config_failure(const config::ConfigError& error);

// The upstream failure's description and its causes joined by " → ".
std::string error_chain(const client::ClientError& error);

}  // namespace wardline::server
