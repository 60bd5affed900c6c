#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/ledger.hpp"
#include "ledger/outcome.hpp"
#include "server/routing_plan.hpp"
#include "server/stats.hpp"

namespace wardline::server {

// Why an upstream or the local model failed a call.
enum class FailureKind : std::uint8_t { Connect, Timeout, Body, Status5xx };

// Why a request the router sent to the local model went to the remote
// upstream instead: no connection (or one that broke before the answer was
// whole), no answer in time, or an answer with a 5xx or 429 status.
enum class FallbackReason : std::uint8_t { Connect, Timeout, Status };
inline constexpr std::array<std::string_view, 3> kFallbackReasons = {"connect", "timeout", "status"};

// What /metrics reports beside the counters of Stats: requests and streams in
// flight, time to the answer's head and to its end per route, and upstream
// failures. Every figure is an atomic: the request path takes no lock here.
class Metrics {
 public:
  static constexpr std::array<std::string_view, 5> kRoutes = {"remote", "bypass", "fast-local", "local",
                                                              "fallback-remote"};
  // Histogram bounds in seconds: from a cached local answer to a long stream.
  static constexpr std::array<double, 15> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                      2.5,   5,    10,    30,   60,  120,  300};
  // Models with a series of their own; later names share model="other", so
  // a client cannot grow the page without limit.
  static constexpr std::uint32_t kMaxModelSeries = 200;

  void request_started() { in_flight_.fetch_add(1, std::memory_order_relaxed); }
  void request_finished(std::string_view route, std::chrono::steady_clock::duration whole);
  void head_ready(std::string_view route, std::chrono::steady_clock::duration head);
  void stream_opened() { streams_open_.fetch_add(1, std::memory_order_relaxed); }
  void stream_closed() { streams_open_.fetch_sub(1, std::memory_order_relaxed); }
  void upstream_failed(FailureKind kind) {
    failures_[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  }
  void local_fallback(FallbackReason reason) {
    fallbacks_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  }

  std::int64_t streams_open() const { return streams_open_.load(std::memory_order_relaxed); }
  std::uint64_t upstream_failures() const;

  // The Prometheus text exposition (version 0.0.4) of these figures, of the
  // counters and of whether the local model answers (`local_up`: 1 or 0; no
  // sample while nobody knows).
  std::string render(const StatsCounters& counters, std::uint64_t requests_processed,
                     std::optional<bool> local_up = std::nullopt) const;

 private:
  struct Histogram {
    std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> counts{};  // per bucket, the last for +Inf
    std::atomic<std::uint64_t> sum_micros{0};
    void observe(std::chrono::steady_clock::duration d);
  };

  std::atomic<std::int64_t> in_flight_{0};
  std::atomic<std::int64_t> streams_open_{0};
  std::array<Histogram, kRoutes.size()> head_;
  std::array<Histogram, kRoutes.size()> whole_;
  std::array<std::atomic<std::uint64_t>, 4> failures_{};
  std::array<std::atomic<std::uint64_t>, kFallbackReasons.size()> fallbacks_{};
};

// One exchange from its start to its end: for the gauges and histograms (a
// chat request, when `metrics` is given), and the outcome record that the
// roads fill in on the way and that goes to the ledger, when there is one, as
// the exchange ends. A streamed answer's tap holds it until the stream ends.
class ExchangeTimer {
 public:
  explicit ExchangeTimer(std::shared_ptr<Metrics> metrics, std::shared_ptr<ledger::Ledger> ledger = nullptr);
  ExchangeTimer(const ExchangeTimer&) = delete;
  ExchangeTimer& operator=(const ExchangeTimer&) = delete;
  ~ExchangeTimer();

  void set_route(std::string_view route) { route_ = route; }
  std::string_view route() const { return route_; }
  // The answer's head is known: its status and headers.
  void head_ready();
  std::chrono::steady_clock::time_point start() const { return start_; }
  // What is known of the exchange so far; its route, times and (without one
  // of its own) a 5xx status's failure are filled in at the end.
  ledger::Outcome& outcome() { return outcome_; }

 private:
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<ledger::Ledger> ledger_;
  std::chrono::steady_clock::time_point start_;
  std::string_view route_;
  bool head_seen_ = false;
  ledger::Outcome outcome_;
};

}  // namespace wardline::server
