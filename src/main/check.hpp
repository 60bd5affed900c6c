#pragma once

#include <filesystem>
#include <ostream>

#include "config/config.hpp"

namespace wardline::app {

// --check: what a loaded configuration resolves to, checked as start-up checks
// it (the bind address included): the file, the listen address, the local
// model and one row per model name with its upstream and key state. Binds
// nothing. Returns the exit status: 0 when valid, 1 with the start-up error.
int check(const config::Config& config, const std::filesystem::path& file, std::ostream& out, std::ostream& err);

}  // namespace wardline::app
