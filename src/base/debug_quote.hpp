#pragma once

#include <string>
#include <string_view>

#include "base/quote.hpp"

namespace wardline::base {

// Rust-style debug quoting: the text between double quotes with quotes,
// backslashes and control characters escaped, and bytes that are no valid
// UTF-8 written as \xNN.
inline std::string debug_quote(std::string_view text) { return quoted(text, Quoting::Debug); }

}  // namespace wardline::base
