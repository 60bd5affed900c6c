#pragma once

#include <ostream>
#include <string_view>

#include "config/config.hpp"

namespace wardline::app {

// Prints what each router decides for a request body under `config`: intent,
// confidence, reason, the road it would take and, on a local road, how many
// messages would be kept. Sends nothing. Returns 0, or 1 (with the decoding
// error on `err`) when the body does not decode.
int explain(const config::Config& config, std::string_view body, std::ostream& out, std::ostream& err);

}  // namespace wardline::app
