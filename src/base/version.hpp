#pragma once

#include <string_view>

namespace wardline::base {

// The program's version, as --version, the start-up line and /health give it.
// Written only here: CMake reads it for the project and the package.
inline constexpr std::string_view kVersion = "0.1.0";

}  // namespace wardline::base
