#pragma once

#include <filesystem>
#include <ostream>

#include "config/config.hpp"

namespace wardline::app {

// --check: what a loaded configuration resolves to, checked as start-up checks
// it (the bind address included): the file, the listen address, the local
// model and one row per model name with its upstream and key state. Binds
// nothing, and asks the local model server what it is (with `llm.endpoint:
// auto`, looks for one at the usual addresses): its kind, model and context
// window; a server that does not answer is no error. Returns the exit
// status: 0 when valid, 1 with the start-up error.
int check(const config::Config& config, const std::filesystem::path& file, std::ostream& out, std::ostream& err);

}  // namespace wardline::app
