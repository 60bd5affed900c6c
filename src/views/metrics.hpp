#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/outcome.hpp"
#include "views/stats.hpp"

namespace wardline::server {

// The fallback reasons of the metrics, in the order of ledger::Fallback after None.
inline constexpr std::array<std::string_view, 4> kFallbackReasons = {"connect", "timeout", "status", "overflow"};

// What /metrics reports beside the counters of Stats: requests and streams in
// flight, and of the finished exchanges' outcomes the time to the answer's
// head and to its end per route, upstream failures and local fallbacks.
// Every figure is an atomic: the request path takes no lock here.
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
  void request_finished() { in_flight_.fetch_sub(1, std::memory_order_relaxed); }
  void stream_opened() { streams_open_.fetch_add(1, std::memory_order_relaxed); }
  void stream_closed() { streams_open_.fetch_sub(1, std::memory_order_relaxed); }
  // A finished exchange: its times (when routed), its upstream failure and
  // its fallback, when it had them.
  void count(const ledger::Outcome& outcome);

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
    void observe(double milliseconds);
  };

  std::atomic<std::int64_t> in_flight_{0};
  std::atomic<std::int64_t> streams_open_{0};
  std::array<Histogram, kRoutes.size()> head_;
  std::array<Histogram, kRoutes.size()> whole_;
  // Per failure kind: connect, timeout, body, status_5xx.
  std::array<std::atomic<std::uint64_t>, 4> failures_{};
  std::array<std::atomic<std::uint64_t>, kFallbackReasons.size()> fallbacks_{};
};

}  // namespace wardline::server
