#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "config/config.hpp"
#include "main/cli.hpp"

namespace wardline::app {

// The log filter text: --log-level when given, else logging.level.
std::string choose_filter(const Args& args, const config::Config& config);

// Raises the soft limit on open files to the hard limit, since every client
// connection and upstream call holds a descriptor; returns the limit in force
// afterwards, or the errno text when it cannot be read.
std::expected<std::uint64_t, std::string> raise_open_file_limit();

// The whole program: command line, configuration, logging, the announcement
// and the serving phase. Returns the exit status; failures are reported on
// standard error as "Error: " and the error's debug form.
int run(int argc, const char* const* argv);

}  // namespace wardline::app
