/*
 * Runs a real server inside the test process and lets tests look at what it did. `test_config`
 * makes the settings, `Proxy` starts a server from them and stops it when destroyed, and
 * `counters_are` compares the counters that `Proxy::stats` returns. `LogCapture` collects log
 * lines while it lives; the threads that log and the test share its list, so each access holds the
 * lock.
 */
#include "server/harness.hpp"

#include "json/reader.hpp"

#include <cstdlib>

#include "log/logger.hpp"
#include "server/endpoints.hpp"

namespace wardline::server::testing {

LogCapture::LogCapture() {
  log::LogOptions options;
  options.filter = "debug";
  options.color = false;
  // Lines go to the console too if the variable is set, whatever its value.
  options.console = std::getenv("WARDLINE_TEST_LOG") != nullptr;
  (void)log::install(options);
  // May run on any thread that logs. The views are copied into strings, since the list outlives
  // the call.
  log::set_capture([this](log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex_);
    lines_.push_back(Line{level, std::string(target), std::string(message)});
    changed_.notify_all();
  });
}

// The callback holds `this`, so it is removed before the list and the lock are gone.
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

// Also finds a line logged before the call, because the condition is tested before the first wait.
// Returns false once the time is up.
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

// A constructor cannot return the error, and the other methods use `running_` unchecked. A failed
// start is therefore reported and ends the process.
Proxy::Proxy(config::Config config, std::size_t workers, bool watch_local) {
  auto server = Server::create(std::move(config));
  if (!server) {
    ADD_FAILURE() << server.error().debug();
    std::abort();
  }
  auto running = std::move(*server).run({workers, watch_local});
  if (!running) {
    ADD_FAILURE() << running.error().debug();
    std::abort();
  }
  running_ = std::move(*running);
}

Proxy::~Proxy() { running_->shutdown(std::chrono::seconds(2)); }

std::string Proxy::stats_json() const { return stats_handler(running_->state()).body; }

json::Value Proxy::stats() const {
  auto parsed = json::parse(stats_json());
  return parsed ? std::move(*parsed) : json::Value();
}

::testing::AssertionResult counters_are(const json::Value& stats, std::string_view path,
                                        std::initializer_list<std::pair<std::string_view, std::uint64_t>> want) {
  // Follows the path one key at a time: "forwarded/other" steps into "forwarded", then "other". An
  // empty path stays at the top.
  const json::Value* at = &stats;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view key = rest.substr(0, slash);
    at = at->find(key);
    if (at == nullptr) {
      return ::testing::AssertionFailure() << "no " << key << " in " << json::write(stats);
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  for (const auto& [key, value] : want) {
    const json::Value* field = at->find(key);
    // The type is tested first, as `std::get` throws on another one. An equal number stored as
    // another type fails.
    if (field == nullptr || !std::holds_alternative<std::uint64_t>(field->storage()) ||
        std::get<std::uint64_t>(field->storage()) != value) {
      return ::testing::AssertionFailure() << path << "/" << key << " is not " << value << " in " << json::write(*at);
    }
  }
  return ::testing::AssertionSuccess();
}

config::Config test_config(const std::string& upstream_base, const std::string& local_endpoint) {
  config::Config config;
  // Port 0 lets the system pick a free one, so test processes running side by side do not collide.
  config.server.bind = "127.0.0.1:0";
  config.server.upstream_url = upstream_base;
  config.server.upstream_timeout_secs = 5;
  config.llm.endpoint = local_endpoint;
  // Tests that read the ledger give it a path of their own; no test writes to the real home.
  config.ledger.enabled = false;
  return config;
}

}  // namespace wardline::server::testing
