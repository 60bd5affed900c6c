#pragma once

#include "base/ascii.hpp"

namespace wardline::server {

using base::ascii_iequals;
using base::ascii_lower;

}  // namespace wardline::server
