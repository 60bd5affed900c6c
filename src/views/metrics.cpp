/*
 * Keeps running counts of chat request outcomes and writes them, with the counters its caller
 * passes in, as one page of Prometheus text. Counting sorts an outcome's two durations into
 * per-route histograms and raises the matching failure and fallback counters; rendering turns
 * those raw slots into the page on each call. The counts are read and raised as relaxed atomics
 * without a lock, so a page may mix values from slightly different moments. Several label arrays
 * are matched to their counters by position alone.
 */
#include "views/metrics.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace wardline::server {
namespace {

// Position k names failures_[k], which count fills at the enum value minus one, so this order has
// to follow the enum after its None.
constexpr std::string_view kFailureKinds[] = {"connect", "timeout", "body", "status_5xx"};

// A route not in kRoutes falls to index 0, so the result can index head_ and whole_ without a
// check, and such an outcome is counted under the first route.
std::size_t route_index(std::string_view route) {
  const auto found = std::find(Metrics::kRoutes.begin(), Metrics::kRoutes.end(), route);
  return found == Metrics::kRoutes.end() ? 0 : static_cast<std::size_t>(found - Metrics::kRoutes.begin());
}

// A label value as the text format wants it: backslash, double quote and line
// feed escaped.
std::string escape_label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // One pass over the source means that an added backslash is not itself escaped again: a\b comes
  // out as a\\b and stays that way.
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The text format wants these two lines once per metric name, ahead of its samples, so callers
// write one family's samples in full before opening the next.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
  if (labels.empty()) {
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
  } else {
    // Doubled braces print as literal ones, giving for example name{side="local"} 5. The labels
    // arrive ready-made, so their values must be escaped already.
    fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, value);
  }
}

struct SideCounter {
  std::string_view side;
  std::uint64_t value;
};

void side_family(std::string& out, std::string_view key, std::string_view help,
                 std::initializer_list<SideCounter> values) {
  const std::string name = fmt::format("wardline_{}_total", key);
  family(out, name, "counter", help);
  for (const auto& v : values) {
    sample(out, name, fmt::format("side=\"{}\"", v.side), v.value);
  }
}

}  // namespace

void Metrics::Histogram::observe(double milliseconds) {
  const double seconds = milliseconds / 1000;
  std::size_t i = 0;
  // A value equal to a bound stays in that bound's slot, as the inclusive le label requires. One
  // above the last bound leaves i at kBuckets.size(), so counts needs one slot more than there are
  // bounds.
  while (i < kBuckets.size() && seconds > kBuckets[i]) {
    ++i;
  }
  counts[i].fetch_add(1, std::memory_order_relaxed);
  // Whole microseconds let the sum be an integer atomic: 1.5 ms adds 1500. The floor at 0 matters
  // because casting a negative double to an unsigned type is undefined.
  const double micros = std::max(milliseconds * 1000, 0.0);
  sum_micros.fetch_add(static_cast<std::uint64_t>(micros), std::memory_order_relaxed);
}

void Metrics::count(const ledger::Outcome& outcome) {
  if (outcome.routed()) {
    const std::size_t route = route_index(outcome.route);
    head_[route].observe(outcome.head_ms);
    whole_[route].observe(outcome.total_ms);
  }
  // This test must be false for None: 0 - 1 would wrap to the largest size_t and at would throw.
  // Failures are counted apart from routing, so one outcome can raise both a histogram and a
  // failure counter.
  if (outcome.upstream_failed()) {
    // Connect, Timeout, Body and Status5xx follow None in the enum.
    failures_.at(static_cast<std::size_t>(outcome.failure) - 1).fetch_add(1, std::memory_order_relaxed);
  }
  // Fallback reasons use the same shift by one; render then labels each slot from kFallbackReasons
  // by position.
  if (outcome.fallback != ledger::Fallback::None) {
    fallbacks_.at(static_cast<std::size_t>(outcome.fallback) - 1).fetch_add(1, std::memory_order_relaxed);
  }
}

std::uint64_t Metrics::upstream_failures() const {
  std::uint64_t total = 0;
  for (const auto& f : failures_) {
    total += f.load(std::memory_order_relaxed);
  }
  return total;
}

std::string Metrics::render(const StatsCounters& c, std::uint64_t requests_processed,
                            std::optional<bool> local_up) const {
  std::string out;
  out.reserve(16384);
  family(out, "wardline_requests_processed_total", "counter", "Chat requests received.");
  sample(out, "wardline_requests_processed_total", {}, requests_processed);

  side_family(out, "requests", "Non-streamed answers per side.",
              {{"local", c.local_requests}, {"remote", c.remote_requests}, {"llm", c.llm_requests}});
  side_family(out, "input_tokens_estimated", "Estimated input tokens kept local.",
              {{"local", c.local_input_tokens_estimated}});
  side_family(out, "stream_requests", "Streams per side.",
              {{"remote", c.remote_stream_requests}, {"llm", c.llm_stream_requests}});
  side_family(out, "bypass_requests", "Requests sent remote unclassified at the client's request.",
              {{"remote", c.bypass_requests}});
  side_family(out, "input_tokens", "Input tokens of non-streamed answers per side.",
              {{"remote", c.remote_input_tokens}, {"llm", c.llm_input_tokens}});
  side_family(out, "output_tokens", "Output tokens of non-streamed answers per side.",
              {{"remote", c.remote_output_tokens}, {"llm", c.llm_output_tokens}});
  side_family(out, "stream_input_tokens", "Input tokens reported by streams per side.",
              {{"remote", c.remote_stream_input_tokens}, {"llm", c.llm_stream_input_tokens}});
  side_family(out, "stream_output_tokens", "Output tokens reported by streams per side.",
              {{"remote", c.remote_stream_output_tokens}, {"llm", c.llm_stream_output_tokens}});
  side_family(out, "stream_mid_errors", "Streams whose upstream failed after the answer's head.",
              {{"remote", c.stream_mid_errors}});

  family(out, "wardline_forwarded_requests_total", "counter",
         "API calls forwarded to the remote upstream per path family.");
  // kForwardFamilies and c.forwarded run in parallel, entry i of one naming entry i of the other.
  for (std::size_t i = 0; i < kForwardFamilies.size(); ++i) {
    sample(out, "wardline_forwarded_requests_total", fmt::format("family=\"{}\"", kForwardFamilies[i]),
           c.forwarded[i].requests);
  }
  family(out, "wardline_forwarded_tokens_total", "counter",
         "Tokens reported by forwarded answers per path family; cache reads and writes beside the input.");
  for (std::size_t i = 0; i < kForwardFamilies.size(); ++i) {
    sample(out, "wardline_forwarded_tokens_total", fmt::format("family=\"{}\",kind=\"input\"", kForwardFamilies[i]),
           c.forwarded[i].input_tokens);
    sample(out, "wardline_forwarded_tokens_total", fmt::format("family=\"{}\",kind=\"output\"", kForwardFamilies[i]),
           c.forwarded[i].output_tokens);
    sample(out, "wardline_forwarded_tokens_total",
           fmt::format("family=\"{}\",kind=\"cache_read\"", kForwardFamilies[i]), c.forwarded[i].cache_read_tokens);
    sample(out, "wardline_forwarded_tokens_total",
           fmt::format("family=\"{}\",kind=\"cache_write\"", kForwardFamilies[i]), c.forwarded[i].cache_write_tokens);
  }

  // Per model: the first names in arrival order keep their series; the rest
  // are summed under "other", which therefore never goes down either.
  std::vector<std::pair<std::string, ModelStats>> models;
  ModelStats other;
  bool has_other = false;
  for (const auto& [name, m] : c.per_model) {
    // The entry named Stats::kOtherModels joins the sum whatever its order, so it does not get a
    // series of its own beside it.
    if (m.order < kMaxModelSeries && name != Stats::kOtherModels) {
      models.emplace_back(escape_label(name), m);
    } else {
      has_other = true;
      // Sums that saturate stay at the top instead of wrapping to a small number, which a scraper
      // would take for a counter reset.
      other.requests = saturating_add(other.requests, m.requests);
      other.stream_requests = saturating_add(other.stream_requests, m.stream_requests);
      other.add_tokens(m.input_tokens, m.output_tokens);
    }
  }
  if (has_other) {
    models.emplace_back("other", other);
  }
  const struct {
    std::string_view name;
    std::string_view help;
    std::uint64_t ModelStats::*field;
  } model_families[] = {
      {"wardline_model_requests_total", "Non-streamed answers per model.", &ModelStats::requests},
      {"wardline_model_stream_requests_total", "Streams per model.", &ModelStats::stream_requests},
      {"wardline_model_input_tokens_total", "Input tokens per model.", &ModelStats::input_tokens},
      {"wardline_model_output_tokens_total", "Output tokens per model.", &ModelStats::output_tokens},
  };
  // Families outside and models inside: the other nesting would scatter one metric's samples among
  // the others.
  for (const auto& f : model_families) {
    family(out, f.name, "counter", f.help);
    for (const auto& [label, m] : models) {
      sample(out, f.name, fmt::format("model=\"{}\"", label), m.*f.field);
    }
  }

  family(out, "wardline_requests_in_flight", "gauge", "Chat requests being answered now.");
  // The signed gauges are floored at 0 and written directly, since sample takes an unsigned value
  // and would turn a negative one into a huge number.
  fmt::format_to(std::back_inserter(out), "wardline_requests_in_flight {}\n",
                 std::max<std::int64_t>(in_flight_.load(std::memory_order_relaxed), 0));
  family(out, "wardline_streams_open", "gauge", "Streamed answers being sent now.");
  fmt::format_to(std::back_inserter(out), "wardline_streams_open {}\n", std::max<std::int64_t>(streams_open(), 0));

  const auto histogram = [&](std::string_view name, std::string_view help,
                             const std::array<Histogram, kRoutes.size()>& per_route) {
    family(out, name, "histogram", help);
    for (std::size_t r = 0; r < kRoutes.size(); ++r) {
      const auto& h = per_route[r];
      // observe raises one slot per value, while the format wants running totals. With two bounds
      // and slots of 2, 3 and 1, the lines read 2, 5 and, for +Inf, 6.
      std::uint64_t cumulative = 0;
      for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        cumulative += h.counts[i].load(std::memory_order_relaxed);
        fmt::format_to(std::back_inserter(out), "{}_bucket{{route=\"{}\",le=\"{}\"}} {}\n", name, kRoutes[r],
                       kBuckets[i], cumulative);
      }
      cumulative += h.counts[kBuckets.size()].load(std::memory_order_relaxed);
      fmt::format_to(std::back_inserter(out), "{}_bucket{{route=\"{}\",le=\"+Inf\"}} {}\n", name, kRoutes[r],
                     cumulative);
      // Stored microseconds become seconds again: 2,500,000 prints as 2.5.
      fmt::format_to(std::back_inserter(out), "{}_sum{{route=\"{}\"}} {}\n", name, kRoutes[r],
                     static_cast<double>(h.sum_micros.load(std::memory_order_relaxed)) / 1e6);
      // Reusing the running total keeps _count equal to the +Inf bucket even when observe adds a
      // value during the loop; a separate counter could disagree.
      fmt::format_to(std::back_inserter(out), "{}_count{{route=\"{}\"}} {}\n", name, kRoutes[r], cumulative);
    }
  };
  histogram("wardline_head_duration_seconds", "Time from a chat request to its answer's head.", head_);
  histogram("wardline_request_duration_seconds", "Time from a chat request to the end of its answer.", whole_);

  family(out, "wardline_upstream_failures_total", "counter",
         "Exchanges that the upstream or local model serving them failed: no answer, a 5xx answer, or one that broke "
         "off.");
  for (std::size_t k = 0; k < failures_.size(); ++k) {
    sample(out, "wardline_upstream_failures_total", fmt::format("kind=\"{}\"", kFailureKinds[k]),
           failures_[k].load(std::memory_order_relaxed));
  }
  family(out, "wardline_local_fallbacks_total", "counter",
         "Requests sent to the local model that the remote upstream answered instead.");
  for (std::size_t r = 0; r < fallbacks_.size(); ++r) {
    sample(out, "wardline_local_fallbacks_total", fmt::format("reason=\"{}\"", kFallbackReasons[r]),
           fallbacks_[r].load(std::memory_order_relaxed));
  }
  family(out, "wardline_local_up", "gauge", "Whether the local model server answers (1) or not (0).");
  // When the state is not known the header stands without a sample, so unknown is not reported as
  // down.
  if (local_up) {
    sample(out, "wardline_local_up", {}, *local_up ? 1 : 0);
  }
  return out;
}

}  // namespace wardline::server
