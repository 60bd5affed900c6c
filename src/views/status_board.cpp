/*
 * Keeps a live picture of routed traffic in memory and serves it as one JSON document, beside the
 * HTML page that goes with it. A finished outcome is added to a ring of time buckets, to running
 * totals and to a ring of recent decisions, which all share one mutex. An exchange may be listed
 * first and counted later: the id from the listing leads the count back to its row. The snapshot
 * reads both rings under that lock, then adds the traffic counters its caller passes in, cut down
 * to the busiest models.
 */
#include "views/status_board.hpp"

#include "ledger/outcome.hpp"

#include <algorithm>
#include <cmath>
#include <shared_mutex>
#include <vector>

#include "base/utf8.hpp"

namespace wardline::server {

using ledger::kRouteNames;
namespace {

// Indexed by the numeric value of Side, so the order here must follow the enum.
constexpr std::array<std::string_view, kSideCount> kSideNames = {"local", "remote", "llm"};

std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Floor division: bucket indexes stay right for times before 1970 too.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The remainder of a negative index is negative in C++, so the size is added before a second
// modulo: index -1 in a ring of 5 gives -1, then 4, the last slot.
std::size_t slot(std::int64_t index, std::size_t size) {
  const auto n = static_cast<std::int64_t>(size);
  return static_cast<std::size_t>(((index % n) + n) % n);
}

json::Value number_array(const std::vector<std::uint64_t>& values) { return json::Array(values.begin(), values.end()); }

}  // namespace

// Route values index kRouteNames directly; the two must keep the same order, here and in the
// reverse lookup below.
std::string_view route_name(Route route) { return kRouteNames[static_cast<std::size_t>(route)]; }

// A name not in the table counts as remote, so the result can always index the per-route arrays.
Route route_from_name(std::string_view name) {
  for (std::size_t r = 0; r < kRouteCount; ++r) {
    if (kRouteNames[r] == name) {
      return static_cast<Route>(r);
    }
  }
  return Route::Remote;
}

// Keeps the fixed head of a reason and drops the detail after the first " (" or double quote. npos
// is the largest value, so min picks whichever mark exists. For example, `model: "x"` is cut to
// `model: ` and then trimmed to `model`.
std::string short_rule(std::string_view reason) {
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

// The start time is read through the member because the parameter has been moved from by then;
// this needs clock_ to be declared before started_ms_.
StatusBoard::StatusBoard(WallClock clock) : clock_(std::move(clock)), started_ms_(epoch_ms(clock_())) {}

// Call with mutex_ held. A slot is cleared only when a new index claims it: no timer expires old
// buckets, so readers must compare the index themselves.
StatusBoard::Bucket& StatusBoard::bucket_at(std::int64_t now_s) {
  const std::int64_t index = floor_div(now_s, kBucketSeconds);
  auto& bucket = buckets_[slot(index, kBuckets)];
  if (bucket.index != index) {
    bucket = Bucket{};
    bucket.index = index;
  }
  return bucket;
}

// Call with mutex_ held. Ids rise by one and pick the slot by modulo, so each new row overwrites
// the one kDecisions ids older. Note the crossing of names: the row's reason comes from the
// outcome's note, its rule from the outcome's reason.
std::uint64_t StatusBoard::list_locked(const ledger::Outcome& outcome, std::int64_t now_ms) {
  const std::uint64_t id = next_id_++;
  auto& entry = decisions_[id % kDecisions];
  entry.id = id;
  entry.time_ms = now_ms;
  entry.model.assign(base::cut_utf8(outcome.model, kMaxModelBytes));  // reuses the slot's buffer
  entry.route = route_from_name(outcome.route);
  entry.intent.assign(base::cut_utf8(outcome.intent, 32));
  entry.confidence = outcome.confidence;
  entry.reason.assign(base::cut_utf8(outcome.note, kMaxRuleBytes));
  entry.rule.assign(base::cut_utf8(outcome.reason, kMaxRuleBytes));
  entry.status = outcome.status;
  // Clamped first, since converting a negative double to an unsigned integer is undefined.
  entry.head_ms = static_cast<std::uint64_t>(std::max(outcome.head_ms, 0.0));
  entry.bytes = outcome.bytes;
  return id;
}

// Returns the id to hand to count() later, or 0 when the outcome was not routed and has no row.
std::uint64_t StatusBoard::list(const ledger::Outcome& outcome) {
  if (!outcome.routed()) {
    return 0;
  }
  const auto now_ms = epoch_ms(clock_());
  std::lock_guard lock(mutex_);
  return list_locked(outcome, now_ms);
}

// Adds the outcome to the bucket of the moment it is counted, not of its start. With id 0 the row
// is created here as well.
void StatusBoard::count(const ledger::Outcome& outcome, std::uint64_t id) {
  if (!outcome.routed()) {
    return;
  }
  const auto now_ms = epoch_ms(clock_());
  const auto route = static_cast<std::size_t>(route_from_name(outcome.route));
  // The route name is tested first, so a fast-local answer lands on Side::Local whatever local()
  // says.
  const auto side = static_cast<std::size_t>(outcome.route == "fast-local" ? Side::Local
                                             : outcome.local()             ? Side::Llm
                                                                           : Side::Remote);
  std::lock_guard lock(mutex_);
  auto& bucket = bucket_at(floor_div(now_ms, 1000));
  bucket.requests[route] += 1;
  route_totals_[route] += 1;
  bucket.input[side] += outcome.input_tokens;
  bucket.output[side] += outcome.output_tokens;
  input_totals_[side] += outcome.input_tokens;
  output_totals_[side] += outcome.output_tokens;
  // A row listed earlier only gets its final byte count; its other fields stay as listed. If a
  // newer decision has taken the slot, the ids differ and the row is left alone.
  if (id == 0) {
    list_locked(outcome, now_ms);
  } else if (auto& entry = decisions_[id % kDecisions]; entry.id == id) {
    entry.bytes = outcome.bytes;
  }
}

json::Value StatusBoard::snapshot(const StatsCounters& stats, std::uint64_t requests_processed,
                                  std::string_view local_model, std::string_view local_state, LiveFigures live) const {
  const auto now_ms = epoch_ms(clock_());
  const std::int64_t last = floor_div(floor_div(now_ms, 1000), kBucketSeconds);
  // The window ends with the current bucket and holds kBuckets of them: with 60 buckets and last =
  // 100, first is 41.
  const std::int64_t first = last - static_cast<std::int64_t>(kBuckets) + 1;

  json::Object doc;
  doc["now_ms"] = now_ms;
  doc["started_ms"] = started_ms_;
  doc["local_model"] = base::cut_utf8(local_model, kMaxModelBytes);
  doc["local_state"] = local_state;
  doc["routes"] = json::Array(kRouteNames.begin(), kRouteNames.end());
  doc["sides"] = json::Array(kSideNames.begin(), kSideNames.end());

  {
    // One lock spans series, totals and decisions, so they agree with each other. The counters in
    // `stats` were taken separately and may be from a slightly different moment.
    std::lock_guard lock(mutex_);
    std::array<std::vector<std::uint64_t>, kRouteCount> requests;
    std::array<std::vector<std::uint64_t>, kSideCount> input;
    std::array<std::vector<std::uint64_t>, kSideCount> output;
    for (std::int64_t index = first; index <= last; ++index) {
      const auto& bucket = buckets_[slot(index, kBuckets)];
      // A slot untouched since an earlier lap still holds old figures; its index gives it away and
      // it reads as zero.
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
    // Only these two routes are local; every other one, fallbacks included, falls to the remote
    // figure by subtraction.
    const std::uint64_t local = route_totals_[fast] + route_totals_[named];
    std::uint64_t routed = 0;
    for (const auto n : route_totals_) {
      routed += n;
    }
    const auto l = static_cast<std::size_t>(Side::Local);
    const auto llm = static_cast<std::size_t>(Side::Llm);
    doc["headline"] = json::Object{
        {"requests_local", local},
        {"requests_remote", routed - local},
        {"local_share_pct",
         routed == 0 ? json::Value(nullptr) : json::Value(100.0 * ledger::local_share(local, routed))},
        {"tokens_avoided", input_totals_[l] + output_totals_[l] + input_totals_[llm] + output_totals_[llm]},
        {"streams_open", std::max<std::int64_t>(live.streams_open, 0)},
        {"upstream_failures", live.upstream_failures},
        {"requests_by_route", std::move(route_totals)},
        {"input_tokens_by_side", std::move(input_totals)},
        {"output_tokens_by_side", std::move(output_totals)},
    };

    json::Array decisions;
    const std::uint64_t newest = next_id_ - 1;
    // Newest first. The ids are unsigned, so the loop stops at 1 rather than stepping below zero,
    // and it does not run when nothing was listed.
    for (std::uint64_t id = newest; id >= 1 && newest - id < kDecisions; --id) {
      const auto& e = decisions_[id % kDecisions];
      if (e.id != id) {
        break;
      }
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
  std::vector<const Named*> busiest;
  busiest.reserve(stats.per_model.size());
  for (const auto& entry : stats.per_model) {
    busiest.push_back(&entry);
  }
  // Whole answers and streams weigh the same.
  const auto load = [](const Named* e) { return e->second.requests + e->second.stream_requests; };
  const std::size_t shown = std::min(busiest.size(), kTopModels);
  // Only the shown head is sorted. Equal loads fall back to the name, so the order stays the same
  // between snapshots.
  std::partial_sort(
      busiest.begin(), busiest.begin() + static_cast<std::ptrdiff_t>(shown), busiest.end(),
      [&](const Named* a, const Named* b) { return load(a) != load(b) ? load(a) > load(b) : a->first < b->first; });
  json::Array models;
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& [name, m] = *busiest[i];
    // The side is decided on the full name; only the displayed one is cut.
    models.emplace_back(json::Object{
        {"model", base::cut_utf8(name, kMaxModelBytes)},
        {"side", name == local_model ? "local" : "remote"},
        {"requests", m.requests},
        {"stream_requests", m.stream_requests},
        {"input_tokens", m.input_tokens},
        {"output_tokens", m.output_tokens},
    });
  }
  // Counts all entries, so a reader can tell how many are not shown.
  doc["models_total"] = static_cast<std::uint64_t>(stats.per_model.size());
  doc["stats"] = std::move(counters);
  doc["models"] = std::move(models);
  return doc;
}

http::Response status_page_handler() {
  auto response = http::Response::text(200, "text/html; charset=utf-8", std::string(status_page_html()));
  // Inline scripts and styles are allowed, but stylesheet files are not, even from the same
  // origin, as style-src lacks 'self'.
  response.headers.add("content-security-policy",
                       "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'");
  response.headers.add("x-frame-options", "DENY");
  // Lets a browser store the page but makes it revalidate before each reuse.
  response.headers.add("cache-control", "no-cache");
  return response;
}

}  // namespace wardline::server
