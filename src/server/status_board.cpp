/*
 * Records how chat requests were routed and what became of them, and serves this as a status page
 * and a JSON document. record() enters a decision in the current time bucket, the running totals
 * and a ring of recent decisions; tokens, the final stream size and later failures are added by
 * their own calls. Buckets and decisions live in rings of fixed size whose slots are reused, and
 * the index or id stored in a slot tells whether it still holds the item looked for. The shared
 * state is changed and read under one mutex. snapshot() joins it with the traffic counters passed
 * in.
 */
#include "server/status_board.hpp"

#include "server/routing_plan.hpp"

#include <algorithm>
#include <cmath>
#include <shared_mutex>
#include <vector>

#include "base/utf8.hpp"
#include "server/app_state.hpp"
#include "server/road_support.hpp"

namespace wardline::server {
namespace {

// Indexed by the numeric value of Side, so the order here must follow the enum.
constexpr std::array<std::string_view, kSideCount> kSideNames = {"local", "remote", "llm"};

std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Floor division: bucket indexes stay right for times before 1970 too.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The remainder in C++ takes the sign of the dividend, hence the second step. For size 10, index
// 23 gives 3, and index -3 gives -3, then 7.
std::size_t slot(std::int64_t index, std::size_t size) {
  const auto n = static_cast<std::int64_t>(size);
  return static_cast<std::size_t>(((index % n) + n) % n);
}

json::Value number_array(const std::vector<std::uint64_t>& values) { return json::Array(values.begin(), values.end()); }

}  // namespace

std::string_view route_name(Route route) { return kRouteNames[static_cast<std::size_t>(route)]; }

// A name that matches no route counts as Remote.
Route route_from_name(std::string_view name) {
  for (std::size_t r = 0; r < kRouteCount; ++r) {
    if (kRouteNames[r] == name) {
      return static_cast<Route>(r);
    }
  }
  return Route::Remote;
}

std::string short_rule(std::string_view reason) {
  // Cuts at whichever mark comes first; npos is the largest value, so min() also works when one is
  // absent. `pattern: "sum"` becomes `pattern: ` here and `pattern` after the trimming below.
  const auto quote = std::min(reason.find(" ("), reason.find('"'));
  if (quote != std::string_view::npos) {
    reason = reason.substr(0, quote);
  }
  while (!reason.empty() && (reason.back() == ' ' || reason.back() == ':')) {
    reason.remove_suffix(1);
  }
  return std::string(base::cut_utf8(reason, kMaxRuleBytes));
}

std::string_view side_name(Side side) { return kSideNames[static_cast<std::size_t>(side)]; }

StatusBoard::StatusBoard(WallClock clock) : clock_(std::move(clock)), started_ms_(epoch_ms(clock_())) {}

// The caller must hold mutex_. Nothing clears old buckets on a timer: a slot last used in an
// earlier round carries another index and is emptied here, before its first new count.
StatusBoard::Bucket& StatusBoard::bucket_at(std::int64_t now_s) {
  const std::int64_t index = floor_div(now_s, kBucketSeconds);
  auto& bucket = buckets_[slot(index, kBuckets)];
  if (bucket.index != index) {
    bucket = Bucket{};
    bucket.index = index;
  }
  return bucket;
}

std::uint64_t StatusBoard::record(const Decision& decision, unsigned status, std::uint64_t bytes) {
  const auto now = clock_();
  const auto head = std::chrono::steady_clock::now() - decision.start;
  // Clamped before the cast, since a negative duration would turn into a huge unsigned number.
  const auto head_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(head).count()));
  // The clocks are read and the model name is cut before the lock is taken, which keeps the locked
  // part short.
  const std::string_view model = base::cut_utf8(decision.model, kMaxModelBytes);
  const auto route = static_cast<std::size_t>(decision.route);

  std::lock_guard lock(mutex_);
  bucket_at(floor_div(epoch_ms(now), 1000)).requests[route] += 1;
  route_totals_[route] += 1;
  const std::uint64_t id = next_id_++;
  // Overwrites the decision that is kDecisions older. The id is stored with the entry and
  // returned, so that stream_closed() can find it again.
  auto& entry = decisions_[id % kDecisions];
  entry.id = id;
  entry.time_ms = epoch_ms(now);
  entry.model.assign(model);  // reuses the slot's buffer
  entry.route = decision.route;
  entry.intent.assign(base::cut_utf8(decision.intent, 32));
  entry.confidence = decision.confidence;
  entry.reason = decision.reason;
  entry.rule.assign(decision.rule);
  entry.status = status;
  entry.head_ms = head_ms;
  entry.bytes = bytes;
  return id;
}

// Both calls take mutex_ themselves, one after the other, so it must not be held here.
void StatusBoard::record_failure(const Decision& decision, unsigned status) {
  record(decision, status);
  upstream_failed();
}

void StatusBoard::add_tokens(Side side, std::uint64_t input, std::uint64_t output) {
  // Tokens land in the bucket of the moment they are reported, which for a long stream can be
  // later than the bucket that counted its request.
  const auto now_s = floor_div(epoch_ms(clock_()), 1000);
  const auto s = static_cast<std::size_t>(side);
  std::lock_guard lock(mutex_);
  auto& bucket = bucket_at(now_s);
  bucket.input[s] += input;
  bucket.output[s] += output;
  input_totals_[s] += input;
  output_totals_[s] += output;
}

void StatusBoard::stream_opened() {
  std::lock_guard lock(mutex_);
  streams_open_ += 1;
}

void StatusBoard::stream_closed(std::uint64_t id, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Keeps a close without a matching open from taking the count below zero.
  if (streams_open_ > 0) {
    streams_open_ -= 1;
  }
  // By the time a long stream ends, newer decisions may have taken over its slot; comparing the
  // ids keeps its size from being written to a stranger's entry. Id 0 stands for no decision.
  if (auto& entry = decisions_[id % kDecisions]; id != 0 && entry.id == id) {
    entry.bytes = bytes;
  }
}

void StatusBoard::upstream_failed() {
  std::lock_guard lock(mutex_);
  upstream_failures_ += 1;
}

json::Value StatusBoard::snapshot(const StatsCounters& stats, std::uint64_t requests_processed,
                                  std::string_view local_model, std::string_view local_state) const {
  const auto now_ms = epoch_ms(clock_());
  const std::int64_t last = floor_div(floor_div(now_ms, 1000), kBucketSeconds);
  // The window ends with the bucket still being filled and holds kBuckets in all: if that were 60
  // and the last index 100, the first would be 41.
  const std::int64_t first = last - static_cast<std::int64_t>(kBuckets) + 1;

  json::Object doc;
  doc["now_ms"] = now_ms;
  doc["started_ms"] = started_ms_;
  doc["local_model"] = base::cut_utf8(local_model, kMaxModelBytes);
  doc["local_state"] = local_state;
  doc["routes"] = json::Array(kRouteNames.begin(), kRouteNames.end());
  doc["sides"] = json::Array(kSideNames.begin(), kSideNames.end());

  {
    // Guards the board's own state only; the counters in `stats` are the caller's and are read
    // after the lock is released.
    std::lock_guard lock(mutex_);
    std::array<std::vector<std::uint64_t>, kRouteCount> requests;
    std::array<std::vector<std::uint64_t>, kSideCount> input;
    std::array<std::vector<std::uint64_t>, kSideCount> output;
    for (std::int64_t index = first; index <= last; ++index) {
      const auto& bucket = buckets_[slot(index, kBuckets)];
      // A slot without traffic in this period still holds an older round. A const method cannot
      // empty it as bucket_at() does, so it is reported as zeros, and the series have no gaps.
      const bool current = bucket.index == index;
      for (std::size_t r = 0; r < kRouteCount; ++r) {
        requests[r].push_back(current ? bucket.requests[r] : 0);
      }
      for (std::size_t s = 0; s < kSideCount; ++s) {
        input[s].push_back(current ? bucket.input[s] : 0);
        output[s].push_back(current ? bucket.output[s] : 0);
      }
    }
    json::Object by_route;
    json::Object by_side_in;
    json::Object by_side_out;
    json::Object route_totals;
    json::Object input_totals;
    json::Object output_totals;
    for (std::size_t r = 0; r < kRouteCount; ++r) {
      by_route.emplace(kRouteNames[r], number_array(requests[r]));
      route_totals.emplace(kRouteNames[r], route_totals_[r]);
    }
    for (std::size_t s = 0; s < kSideCount; ++s) {
      by_side_in.emplace(kSideNames[s], number_array(input[s]));
      by_side_out.emplace(kSideNames[s], number_array(output[s]));
      input_totals.emplace(kSideNames[s], input_totals_[s]);
      output_totals.emplace(kSideNames[s], output_totals_[s]);
    }
    doc["buckets"] = json::Object{
        {"seconds", kBucketSeconds},
        {"first_ms", first * kBucketSeconds * 1000},
        {"requests", std::move(by_route)},
        {"input_tokens", std::move(by_side_in)},
        {"output_tokens", std::move(by_side_out)},
    };

    const auto fast = static_cast<std::size_t>(Route::FastLocal);
    const auto named = static_cast<std::size_t>(Route::Local);
    // Only these two routes count as local; requests_remote below is the whole rest, whatever the
    // route.
    const std::uint64_t local = route_totals_[fast] + route_totals_[named];
    std::uint64_t all = 0;
    for (const auto n : route_totals_) {
      all += n;
    }
    const auto l = static_cast<std::size_t>(Side::Local);
    const auto llm = static_cast<std::size_t>(Side::Llm);
    // With no requests yet the share is null rather than a division by zero; 3 local out of 4 give
    // 75.0. tokens_avoided adds input and output of the local and llm sides and leaves the remote
    // side out.
    doc["headline"] = json::Object{
        {"requests_local", local},
        {"requests_remote", all - local},
        {"local_share_pct",
         all == 0 ? json::Value(nullptr) : json::Value(100.0 * static_cast<double>(local) / static_cast<double>(all))},
        {"tokens_avoided", input_totals_[l] + output_totals_[l] + input_totals_[llm] + output_totals_[llm]},
        {"streams_open", streams_open_},
        {"upstream_failures", upstream_failures_},
        {"requests_by_route", std::move(route_totals)},
        {"input_tokens_by_side", std::move(input_totals)},
        {"output_tokens_by_side", std::move(output_totals)},
    };

    json::Array decisions;
    const std::uint64_t newest = next_id_ - 1;
    // Walks from the newest decision back, at most kDecisions steps. Testing for id >= 1 ends the
    // walk before the unsigned id could wrap below zero: with 5 decisions made, it visits 5 down
    // to 1.
    for (std::uint64_t id = newest; id >= 1 && newest - id < kDecisions; --id) {
      const auto& e = decisions_[id % kDecisions];
      if (e.id != id) {
        break;
      }
      // Empty texts are written as null. The confidence is null as well when there is no intent,
      // or when it is NaN or infinite, which JSON cannot express.
      decisions.emplace_back(json::Object{
          {"time_ms", e.time_ms},
          {"model", e.model},
          {"route", kRouteNames[static_cast<std::size_t>(e.route)]},
          {"intent", e.intent.empty() ? json::Value(nullptr) : json::Value(e.intent)},
          {"confidence", e.intent.empty() || !std::isfinite(e.confidence)
                             ? json::Value(nullptr)
                             : json::Value(static_cast<double>(e.confidence))},
          {"reason", e.reason.empty() ? json::Value(nullptr) : json::Value(e.reason)},
          {"rule", e.rule.empty() ? json::Value(nullptr) : json::Value(e.rule)},
          {"status", e.status},
          {"head_ms", e.head_ms},
          {"bytes", e.bytes},
      });
    }
    doc["decisions"] = std::move(decisions);
  }

  // The /stats counters but "per_model", whose busiest names go to "models",
  // so the document stays small however many names clients send.
  json::Object counters;
  counters["requests_processed"] = requests_processed;
  stats.report_totals_into(counters);
  using Named = std::pair<const std::string, ModelStats>;
  // Points into stats.per_model instead of copying names and counters; the map is not changed
  // during the call, so the pointers stay valid.
  std::vector<const Named*> busiest;
  busiest.reserve(stats.per_model.size());
  for (const auto& entry : stats.per_model) {
    busiest.push_back(&entry);
  }
  const auto load = [](const Named* e) { return e->second.requests + e->second.stream_requests; };
  const std::size_t shown = std::min(busiest.size(), kTopModels);
  // Only the first `shown` places are sorted. Equal loads are ordered by name, so the list does
  // not jump about between calls: loads b=5, c=9, a=5 come out as c, a, b.
  std::partial_sort(
      busiest.begin(), busiest.begin() + static_cast<std::ptrdiff_t>(shown), busiest.end(),
      [&](const Named* a, const Named* b) { return load(a) != load(b) ? load(a) > load(b) : a->first < b->first; });
  json::Array models;
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& [name, m] = *busiest[i];
    // The side is decided on the full name, before it is cut for display, so a long name is still
    // compared in full.
    models.emplace_back(json::Object{
        {"model", base::cut_utf8(name, kMaxModelBytes)},
        {"side", name == local_model ? "local" : "remote"},
        {"requests", m.requests},
        {"stream_requests", m.stream_requests},
        {"input_tokens", m.input_tokens},
        {"output_tokens", m.output_tokens},
    });
  }
  // Counts the names beyond kTopModels too, so a reader can tell that the list is shortened.
  doc["models_total"] = static_cast<std::uint64_t>(stats.per_model.size());
  doc["stats"] = std::move(counters);
  doc["models"] = std::move(models);
  return doc;
}

// Notes the outcome of a call and returns the result unchanged. The parameters are taken by value
// because a coroutine may be suspended past the life of the caller's arguments.
boost::asio::awaitable<std::expected<http::Response, error::Error>> noted_answer(
    std::shared_ptr<StatusBoard> board, Decision decision, std::expected<http::Response, error::Error> result) {
  if (result) {
    // A response that arrived is recorded with its status, even an error status, and does not add
    // to the upstream failures.
    board->record(decision, result->status, result->body.size());
    co_return result;
  }
  const bool cancelled = co_await is_cancelled();
  if (cancelled) {
    // 499 is the customary code for a client that closed the request. The upstream is not to
    // blame, so its failure count stays as it is.
    board->record(decision, 499);
  } else {
    board->record_failure(decision, result.error().status());
  }
  co_return result;
}

http::Response status_page_handler() {
  auto response = http::Response::text(200, "text/html; charset=utf-8", std::string(status_page_html()));
  // Scripts and styles may be inline, other content must come from the proxy's own origin, and no
  // page may frame this one.
  response.headers.add("content-security-policy",
                       "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'");
  response.headers.add("x-frame-options", "DENY");
  response.headers.add("cache-control", "no-cache");
  return response;
}

http::Response status_json_handler(const AppState& state) {
  const std::uint64_t processed = state.requests_processed->read();
  // The figures come from sources read one after another, so a request arriving in between can
  // show in one and not yet in the other.
  const auto doc = state.status->snapshot(state.stats->snapshot(), processed, state.config.llm.model,
                                          local_state_name(state.local_watch->state()));
  auto response = http::Response::text(200, "application/json", json::write(doc));
  // The document is out of date as soon as it is written, so no cache may keep it.
  response.headers.add("cache-control", "no-store");
  return response;
}

}  // namespace wardline::server
