#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace wardline::app {

// `wardline report`'s choices, as given on the command line.
struct ReportArgs {
  std::string since = "7d";  // "Nd" (the last N days, today included), "YYYY-MM-DD" or "all"
  std::string by = "day";    // day, model or route
  std::string format = "table";
};

// The first local day a `--since` value covers ("" for "all"), counted from
// `now_ms`; an error text for a value of another form.
std::expected<std::string, std::string> since_day(std::string_view since, std::int64_t now_ms);

// `wardline report`: reads the ledger the configuration names (while the
// server writes it too) and prints one row per day, model or route, the days
// counted back from `now_ms`. Returns the exit status: 0, or 1 with the error
// on `err`.
int report(const config::Config& config, const ReportArgs& args, std::ostream& out, std::ostream& err,
           std::int64_t now_ms);
int report(const config::Config& config, const ReportArgs& args, std::ostream& out, std::ostream& err);

}  // namespace wardline::app
