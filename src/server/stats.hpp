#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace wardline::server {

struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;

  bool operator==(const ModelStats&) const = default;
};

// Traffic counters. Every change happens under the write lock of the
// LockedStats that holds the record; counters wrap modulo 2^64.
struct Stats {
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

  // The entry of a model name, created with zero counters when missing.
  ModelStats& entry(std::string_view model);

  void record_llm(std::string_view model, std::uint64_t input, std::uint64_t output);
  void record_remote(std::string_view model, std::uint64_t input, std::uint64_t output);
  void record_bypass(std::string_view model);
  void record_stream(std::string_view model);
  void record_llm_stream(std::string_view model);

  // The "local", "remote", "llm" and "per_model" members of the /stats report.
  void report_into(json::Object& report) const;
  // The same without "per_model".
  void report_totals_into(json::Object& report) const;

  bool operator==(const Stats&) const = default;
};

struct LockedStats {
  mutable std::shared_mutex mutex;
  Stats stats;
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
