#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "json/value.hpp"
#include "ledger/outcome.hpp"
#include "views/stats.hpp"

namespace wardline::server {

// The ways a chat request can be answered, as the status page names them.
enum class Route : std::uint8_t {
  Remote,          // the remote upstream of its model name
  Bypass,          // sent to the remote upstream unclassified, on the client's request
  FastLocal,       // the classifier sent it to the local model
  Local,           // the request named the local model
  FallbackRemote,  // a stream re-sent to the remote upstream after the local model refused its context
};
inline constexpr std::size_t kRouteCount = 5;
std::string_view route_name(Route route);
// The route of its name ("fast-local", ...); Remote for any other text.
Route route_from_name(std::string_view name);

// Whose tokens these are, named as the groups of /stats: `Local` is the
// fast-local road's whole answers, `Llm` every other answer of the local model.
enum class Side : std::uint8_t { Local, Remote, Llm };
inline constexpr std::size_t kSideCount = 3;
std::string_view side_name(Side side);

// The router's reason as the status page shows it: up to kMaxRuleBytes, and
// without a quotation from the request (what follows " (" or a quote mark).
std::string short_rule(std::string_view reason);
inline constexpr std::size_t kMaxRuleBytes = 80;

// What the metrics count that the status page shows too.
struct LiveFigures {
  std::int64_t streams_open = 0;
  std::uint64_t upstream_failures = 0;
};

// What the status page shows that /stats does not, read from the outcomes of
// routed exchanges: requests and tokens per ten seconds over the last fifteen
// minutes, and the last routing decisions. Fixed in size whatever the traffic:
// the buckets keep no per-model data, and the decisions ring holds kDecisions
// entries with model names cut to kMaxModelBytes. Every operation holds the
// board's mutex for a few additions and never across a wait.
class StatusBoard {
 public:
  static constexpr std::size_t kBuckets = 90;
  static constexpr std::int64_t kBucketSeconds = 10;
  static constexpr std::size_t kDecisions = 50;
  static constexpr std::size_t kMaxModelBytes = 256;

  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit StatusBoard(WallClock clock = [] { return std::chrono::system_clock::now(); });

  // Lists an exchange whose answer's head is known, with what its outcome
  // holds so far (never message content, keys or headers). Returns its id
  // for `count`.
  std::uint64_t list(const ledger::Outcome& outcome);
  // A finished exchange: its request and tokens go to the buckets and totals
  // of its route and side; its entry `id` gets its size, or it is listed now
  // when `id` is 0. Forwarded API calls are no routing decisions: the board
  // leaves them out.
  void count(const ledger::Outcome& outcome, std::uint64_t id);

  // The /status.json document: the headline figures, the buckets (oldest
  // first, idle ones as zeros), the decisions (newest first), under "stats"
  // the counters of /stats but "per_model", and under "models" the kTopModels
  // busiest entries of "per_model", busiest first ("models_total" counts them
  // all); "local_state" says whether the local model answers.
  static constexpr std::size_t kTopModels = 20;
  json::Value snapshot(const StatsCounters& stats, std::uint64_t requests_processed, std::string_view local_model,
                       std::string_view local_state = "unknown", LiveFigures live = {}) const;

 private:
  struct Bucket {
    std::int64_t index = -1;  // start time / kBucketSeconds; -1: never used
    std::array<std::uint64_t, kRouteCount> requests{};
    std::array<std::uint64_t, kSideCount> input{};
    std::array<std::uint64_t, kSideCount> output{};
  };
  struct Entry {
    std::uint64_t id = 0;
    std::int64_t time_ms = 0;
    std::string model;
    Route route = Route::Remote;
    std::string intent;
    float confidence = 0.0F;
    std::string reason;  // one of the texts the roads give, never the client's
    std::string rule;
    unsigned status = 0;
    std::uint64_t head_ms = 0;
    std::uint64_t bytes = 0;
  };

  // The bucket of `now`, emptied first when it still holds an older period.
  Bucket& bucket_at(std::int64_t now_s);
  // Fills the ring's next entry; the caller holds the mutex.
  std::uint64_t list_locked(const ledger::Outcome& outcome, std::int64_t now_ms);

  WallClock clock_;
  std::int64_t started_ms_;
  mutable std::mutex mutex_;
  std::array<Bucket, kBuckets> buckets_{};
  std::array<Entry, kDecisions> decisions_{};
  std::uint64_t next_id_ = 1;  // ids start at 1; decisions_[id % kDecisions] holds the entry of `id`
  std::array<std::uint64_t, kRouteCount> route_totals_{};
  std::array<std::uint64_t, kSideCount> input_totals_{};
  std::array<std::uint64_t, kSideCount> output_totals_{};
};

// The page's bytes, built into the program from status_page.html.
std::string_view status_page_html();

// GET /: the status page, with its content security policy.
http::Response status_page_handler();

}  // namespace wardline::server
