#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "log/log.hpp"
#include "server/server.hpp"

namespace wardline::server::testing {

// Log lines seen while a test runs.
class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };

  LogCapture();
  ~LogCapture();

  std::vector<Line> lines() const;
  // Lines whose message starts with `prefix`.
  std::vector<Line> starting_with(std::string_view prefix) const;
  // Waits until a line starting with `prefix` was logged.
  bool wait_for(std::string_view prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Every line, one per row, for failure messages.
  std::string dump() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Line> lines_;
};

// wardline serving on 127.0.0.1 and an ephemeral port. It watches the local
// model server only when asked: a watch sends it requests of its own.
class Proxy {
 public:
  explicit Proxy(config::Config config, std::size_t workers = 2, bool watch_local = false);
  ~Proxy();

  std::uint16_t port() const { return running_->port(); }
  const AppState& state() const { return running_->state(); }
  // The /stats report as compact JSON, and parsed.
  std::string stats_json() const;
  json::Value stats() const;

 private:
  std::unique_ptr<RunningServer> running_;
};

// The counters of `stats` under `path` (keys joined by '/', e.g.
// "per_model/gpt-4o"), each compared with its expected value.
::testing::AssertionResult counters_are(const json::Value& stats, std::string_view path,
                                        std::initializer_list<std::pair<std::string_view, std::uint64_t>> want);

// A configuration whose default upstream and local server are the given base
// URLs, with logging left to the test and the ledger off.
config::Config test_config(const std::string& upstream_base, const std::string& local_endpoint);

}  // namespace wardline::server::testing
