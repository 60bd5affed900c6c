#include "server/harness.hpp"

#include <cstdlib>

#include "log/logger.hpp"
#include "server/endpoints.hpp"

namespace wardline::server::testing {

LogCapture::LogCapture() {
  log::LogOptions options;
  options.filter = "debug";
  options.color = false;
  options.console = std::getenv("WARDLINE_TEST_LOG") != nullptr;
  (void)log::install(options);
  log::set_capture([this](log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex_);
    lines_.push_back(Line{level, std::string(target), std::string(message)});
    changed_.notify_all();
  });
}

LogCapture::~LogCapture() { log::set_capture({}); }

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<LogCapture::Line> LogCapture::starting_with(std::string_view prefix) const {
  std::vector<Line> out;
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_) {
    if (line.message.starts_with(prefix)) {
      out.push_back(line);
    }
  }
  return out;
}

bool LogCapture::wait_for(std::string_view prefix, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      if (line.message.starts_with(prefix)) {
        return true;
      }
    }
    return false;
  });
}

std::string LogCapture::dump() const {
  std::string out;
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_) {
    out += line.target + ": " + line.message + "\n";
  }
  return out;
}

Proxy::Proxy(config::Config config, std::size_t workers) {
  auto server = Server::create(std::move(config));
  if (!server) {
    ADD_FAILURE() << server.error().debug();
    std::abort();
  }
  auto running = std::move(*server).run(workers);
  if (!running) {
    ADD_FAILURE() << running.error().debug();
    std::abort();
  }
  running_ = std::move(*running);
}

Proxy::~Proxy() { running_->shutdown(std::chrono::seconds(2)); }

std::string Proxy::stats_json() const { return stats_handler(running_->state()).body; }

config::Config test_config(const std::string& upstream_base, const std::string& local_endpoint) {
  config::Config config;
  config.server.bind = "127.0.0.1:0";
  config.server.upstream_url = upstream_base;
  config.server.upstream_timeout_secs = 5;
  config.llm.endpoint = local_endpoint;
  return config;
}

}  // namespace wardline::server::testing
