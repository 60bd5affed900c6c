#pragma once

#include <expected>

#include "config/config.hpp"
#include "error/error.hpp"

namespace wardline::server {

// The serving phase: builds the server from the configuration, binds it and
// serves until a first SIGINT or SIGTERM has let the requests in flight
// finish. Returns the error that stopped it from starting or serving.
std::expected<void, error::Error> serve(config::Config config);

}  // namespace wardline::server
