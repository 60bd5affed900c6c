#pragma once

#include <csignal>
#include <expected>

#include "config/config.hpp"
#include "error/error.hpp"

namespace wardline::server {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts afterwards, for the serving phase to take them synchronously.
// Returns the set of the two.
sigset_t block_stop_signals();

// The serving phase: builds the server from the configuration, binds it and
// serves until a first SIGINT or SIGTERM has let the requests in flight
// finish. Returns the error that stopped it from starting or serving.
std::expected<void, error::Error> serve(config::Config config);

}  // namespace wardline::server
