#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "base/version.hpp"
#include "main/report.hpp"

namespace wardline::app {

inline constexpr std::string_view kName = "wardline";
inline constexpr std::string_view kVersion = base::kVersion;

struct Args {
  std::filesystem::path config = "wardline.yaml";
  std::optional<std::string> log_level;
  // --explain FILE: a request body to explain ("-" for standard input).
  std::optional<std::string> explain;
  bool check = false;
  // `wardline report ...`: print what the ledger holds instead of serving.
  std::optional<ReportArgs> report;
};

// The process ends here with this status; its output is already written.
struct CliExit {
  int status;
};

// Parses the command line. --help and --version print to `out` and give
// CliExit{0}; a usage error prints to `err` and gives CliExit{2}.
std::expected<Args, CliExit> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                std::ostream& err);

}  // namespace wardline::app
