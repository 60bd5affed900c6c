#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// wardline serving on 127.0.0.1 and an ephemeral port.
class Proxy {
 public:
  explicit Proxy(config::Config config, std::size_t workers = 2);
  ~Proxy();

  std::uint16_t port() const { return running_->port(); }
  const AppState& state() const { return running_->state(); }
  // The /stats report as compact JSON.
  std::string stats_json() const;

 private:
  std::unique_ptr<RunningServer> running_;
};

// A configuration whose default upstream and local server are the given base
// URLs, with logging left to the test.
config::Config test_config(const std::string& upstream_base, const std::string& local_endpoint);

}  // namespace wardline::server::testing
