#include "main/startup.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>

#include "base/debug_quote.hpp"
#include "config/config_error.hpp"
#include "log/log.hpp"
#include "log/logger.hpp"
#include "main/check.hpp"
#include "main/explain.hpp"
#include "main/report.hpp"
#include "server/serve.hpp"

namespace wardline::app {
namespace {

// Written with one call, before or after the log outputs exist.
void write_stderr(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void fail(const std::string& debug) { write_stderr("Error: " + debug + "\n"); }

// --explain: reads the body and prints what the routers decide; binds nothing.
int explain_file(const config::Config& config, const std::string& path) {
  std::string body;
  if (path == "-") {
    body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      fail("cannot read " + base::debug_quote(path));
      return 1;
    }
    body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return explain(config, body, std::cout, std::cerr);
}

int start(int argc, const char* const* argv) {
  auto args = parse_command_line(argc, argv, std::cout, std::cerr);
  if (!args) {
    return args.error().status;
  }

  auto config = config::Config::load(args->config);
  if (!config) {
    fail(config.error().debug());
    return 1;
  }

  if (args->explain) {
    return explain_file(*config, *args->explain);
  }
  if (args->report) {
    return report(*config, *args->report, std::cout, std::cerr);
  }
  if (args->check) {
    const auto used = config::Config::locate(args->config);
    return check(*config, used.value_or(args->config), std::cout, std::cerr);
  }

  log::LogOptions options;
  options.filter = choose_filter(*args, *config);
  options.color = log::console_colors();
  options.file_stem = config->logging.file;
  if (auto installed = log::install(options); !installed) {
    write_stderr(installed.error() + "\n");
    return 1;
  }

  log::info(log::kMain, "Starting WARDLINE v{}", kVersion);
  log::info(log::kMain, "Configuration loaded from: {}", base::debug_quote(args->config.native()));
  if (auto limit = raise_open_file_limit()) {
    log::info(log::kMain, "Open file limit: {}", *limit);
  } else {
    log::warn(log::kMain, "Open file limit unknown: {}", limit.error());
  }

  auto served = server::serve(std::move(*config));
  // Queued file lines are written out on both ways out.
  log::flush_and_stop();
  if (!served) {
    fail(served.error().debug());
    return 1;
  }
  return 0;
}

}  // namespace

std::expected<std::uint64_t, std::string> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::string choose_filter(const Args& args, const config::Config& config) {
  return args.log_level ? *args.log_level : config.logging.level;
}

int run(int argc, const char* const* argv) {
  // A console reader that goes away must not end the proxy: writes to a
  // closed pipe or socket fail with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit must not end the proxy either: the ledger's and the
  // log file's writes fail with EFBIG instead, and they go on serving.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return start(argc, argv);
  } catch (const std::exception& e) {
    log::flush_and_stop();
    fail(e.what());
    return 1;
  }
}

}  // namespace wardline::app
