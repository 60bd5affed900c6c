#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "ledger/outcome.hpp"

namespace wardline::server {

// a + b, held at 2^64-1 instead of wrapping: a counter fed absurd usage
// reports stays at its ceiling rather than reading small again.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;
  // Entries are numbered in the order their names first came; the number
  // never changes, so the first names keep their own metrics series.
  std::uint32_t order = 0;

  void add_tokens(std::uint64_t input, std::uint64_t output) {
    input_tokens = saturating_add(input_tokens, input);
    output_tokens = saturating_add(output_tokens, output);
  }

  // Equal counts; the order number is bookkeeping.
  bool operator==(const ModelStats& other) const {
    return requests == other.requests && input_tokens == other.input_tokens && output_tokens == other.output_tokens &&
           stream_requests == other.stream_requests;
  }
};

// The path families of the API calls forwarded to the remote upstream, as
// they are counted.
inline constexpr std::array<std::string_view, 6> kForwardFamilies = {"responses",   "messages",    "embeddings",
                                                                     "completions", "moderations", "other"};
// The family of a path after "/v1" ("/embeddings", "/responses/resp_1",
// "/messages/count_tokens").
std::size_t forward_family(std::string_view path);
// The family of its name; "other" for any name not listed.
std::size_t forward_family_named(std::string_view name);

// Forwarded calls of one family and the tokens their answers reported.
struct ForwardCounts {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  bool operator==(const ForwardCounts&) const = default;
};

// Every traffic counter, as one value: what Stats holds and what its
// snapshots give.
struct StatsCounters {
  std::map<std::string, ModelStats, std::less<>> per_model;
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t remote_stream_requests = 0;
  std::uint64_t remote_stream_input_tokens = 0;
  std::uint64_t remote_stream_output_tokens = 0;
  std::uint64_t bypass_requests = 0;
  std::uint64_t stream_mid_errors = 0;
  std::uint64_t llm_stream_requests = 0;
  std::uint64_t llm_stream_input_tokens = 0;
  std::uint64_t llm_stream_output_tokens = 0;
  std::uint64_t llm_requests = 0;
  std::uint64_t llm_input_tokens = 0;
  std::uint64_t llm_output_tokens = 0;
  std::array<ForwardCounts, kForwardFamilies.size()> forwarded{};

  // The "local", "remote", "llm", "forwarded" and "per_model" members of the /stats report.
  void report_into(json::Object& report) const;
  // The same without "per_model".
  void report_totals_into(json::Object& report) const;

  bool operator==(const StatsCounters&) const = default;
};

// Traffic counters shared by every road and stream. Each operation takes the
// lock itself, for a few additions; counters and the sums of the report
// saturate at 2^64-1.
class Stats {
 public:
  // Model names are chosen by clients: at most this many get an entry of
  // their own, and none longer than kMaxModelNameBytes. The rest share the
  // entry kOtherModels, so /stats and the memory behind it stay bounded.
  static constexpr std::size_t kMaxModelEntries = 1000;
  static constexpr std::size_t kMaxModelNameBytes = 256;
  static constexpr std::string_view kOtherModels = "(other models)";

  // A non-streamed answer of the local model (fast local or local road).
  void record_llm(std::string_view model, std::uint64_t input, std::uint64_t output);
  // A non-streamed answer of the remote upstream.
  void record_remote(std::string_view model, std::uint64_t input, std::uint64_t output);
  // A bypassed request and the usage its answer reported.
  void record_bypass(std::string_view model, std::uint64_t input = 0, std::uint64_t output = 0);
  // A stream sent to the remote upstream, or to the local model.
  void record_stream(std::string_view model);
  void record_llm_stream(std::string_view model);
  // Usage reported inside a streamed answer, local or remote.
  void add_stream_usage(std::string_view model, bool local, std::uint64_t input, std::uint64_t output);
  // A stream whose upstream failed after its head.
  void record_stream_mid_error();
  // An API call forwarded to the remote upstream, and the usage its answer reported.
  void record_forward(std::size_t family);
  void add_forward_usage(std::size_t family, std::uint64_t input, std::uint64_t output, std::uint64_t cache_read = 0,
                         std::uint64_t cache_write = 0);

  // A finished exchange, counted as the calls above count it: the figures of
  // /stats are read from outcomes here and nowhere else. The local model's
  // answers count under `local_model`, the name they went out with. A stream
  // counts among the streams once its answer's head is known
  // (`count_stream`); `stream_counted` says that it already did.
  void count_stream(const ledger::Outcome& outcome, std::string_view local_model);
  void count(const ledger::Outcome& outcome, std::string_view local_model, bool stream_counted = false);

  StatsCounters snapshot() const;
  void report_into(json::Object& report) const;

 private:
  // The entry of a model name, created with zero counters when missing; the
  // shared kOtherModels entry once the table is full or for an overlong name.
  ModelStats& entry(std::string_view model);
  // One answer: its side's request count and tokens, and its model's.
  void record_answer(std::uint64_t StatsCounters::*requests, std::uint64_t StatsCounters::*input_tokens,
                     std::uint64_t StatsCounters::*output_tokens, std::string_view model, std::uint64_t input,
                     std::uint64_t output);

  mutable std::shared_mutex mutex_;
  StatsCounters counters_;
  // Whether the warning about the full per-model table was written.
  bool model_cap_reported_ = false;
};

// The count of chat requests received, behind its own lock.
struct RequestCounter {
  mutable std::shared_mutex mutex;
  std::uint64_t value = 0;

  void increment() {
    std::unique_lock lock(mutex);
    ++value;
  }
  std::uint64_t read() const {
    std::shared_lock lock(mutex);
    return value;
  }
};

}  // namespace wardline::server
