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
  std::string config = args.config.native();
  app.add_option("-c,--config", config, "Configuration file path")->type_name("CONFIG")->capture_default_str();
  app.add_option("-l,--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
      ->type_name("LOG_LEVEL");
  app.add_option("--explain", args.explain,
                 "Print what each router decides for the request body in FILE (- for standard input), send nothing")
      ->type_name("FILE");
  app.add_flag("--check", args.check,
               "Load and validate the configuration, print what it resolves to, and exit (0: valid, 1: not)");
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
  return args;
}

}  // namespace wardline::app
