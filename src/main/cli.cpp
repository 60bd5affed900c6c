/*
 * Turns the command line into Args with CLI11. Options write into local variables during the
 * parse, and the configuration path and the report choices are copied into Args only after it has
 * succeeded. Help, version and usage errors arrive as exceptions, whose text is written before
 * they become a CliExit.
 */
#include "main/cli.hpp"

#include <CLI/CLI.hpp>

#include <fmt/format.h>

namespace wardline::app {

std::expected<Args, CliExit> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                std::ostream& err) {
  CLI::App app{"Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
               std::string(kName)};
  app.set_version_flag("-V,--version", fmt::format("{} {}", kName, kVersion));
  Args args;
  // Starts as the default path, so that --help shows it and a missing option leaves it in place.
  std::string config = args.config.native();
  app.add_option("-c,--config", config, "Configuration file path")->type_name("CONFIG")->capture_default_str();
  app.add_option("-l,--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
      ->type_name("LOG_LEVEL");
  app.add_option("--explain", args.explain,
                 "Print what each router decides for the request body in FILE (- for standard input), send nothing")
      ->type_name("FILE");
  app.add_flag("--check", args.check,
               "Load and validate the configuration, print what it resolves to, and exit (0: valid, 1: not)");
  // Kept apart from args.report, which stays empty unless the subcommand was given. The options
  // below hold references to it, so it must outlive the parse.
  ReportArgs report;
  auto* report_command = app.add_subcommand(
      "report", "Print what the ledger holds: requests, the local share, remote tokens and cost avoided, cost spent");
  // --config and --log-level may follow the subcommand too.
  report_command->fallthrough();
  report_command
      ->add_option("--since", report.since, "First day: the last N days (7d, 30d), a date (YYYY-MM-DD) or all")
      ->type_name("SINCE")
      ->capture_default_str();
  // Any other word is a usage error here, which lets report() treat whatever is neither model nor
  // route as day.
  report_command->add_option("--by", report.by, "One row per day, model or route")
      ->type_name("BY")
      ->check(CLI::IsMember({"day", "model", "route"}))
      ->capture_default_str();
  report_command->add_option("--format", report.format, "table, csv or json")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"table", "csv", "json"}))
      ->capture_default_str();
  // Help and version derive from ParseError in CLI11, so their handlers must come first or both
  // would end with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e, out, err);
    return std::unexpected(CliExit{0});
  } catch (const CLI::CallForVersion& e) {
    app.exit(e, out, err);
    return std::unexpected(CliExit{0});
  } catch (const CLI::ParseError& e) {
    app.exit(e, out, err);
    return std::unexpected(CliExit{2});
  }
  args.config = config;
  if (report_command->parsed()) {
    args.report = report;
  }
  return args;
}

}  // namespace wardline::app
