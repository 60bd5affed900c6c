#pragma once

#include <string>

#include "config/config.hpp"
#include "main/cli.hpp"

namespace wardline::app {

// The log filter text: --log-level when given, else logging.level.
std::string choose_filter(const Args& args, const config::Config& config);

// The whole program: command line, configuration, logging, the announcement
// and the serving phase. Returns the exit status; failures are reported on
// standard error as "Error: " and the error's debug form.
int run(int argc, const char* const* argv);

}  // namespace wardline::app
