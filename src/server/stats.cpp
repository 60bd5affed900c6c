/*
 * Keeps the traffic counters and writes them into the JSON reports. Each record method adds to the
 * totals of its kind and to the entry of the model, so the two stay in step only if a caller's
 * lock spans the whole call. Nothing here takes a lock itself.
 */
#include "server/stats.hpp"

namespace wardline::server {

// The map's transparent comparison lets the lookup use the view as it is; a string is built only
// for a new name. Map nodes do not move, so the reference outlives later insertions.
ModelStats& Stats::entry(std::string_view model) {
  auto it = per_model.find(model);
  if (it == per_model.end()) {
    it = per_model.emplace(std::string(model), ModelStats{}).first;
  }
  return it->second;
}

void Stats::record_llm(std::string_view model, std::uint64_t input, std::uint64_t output) {
  llm_requests += 1;
  llm_input_tokens += input;
  llm_output_tokens += output;
  auto& e = entry(model);
  e.requests += 1;
  e.input_tokens += input;
  e.output_tokens += output;
}

void Stats::record_remote(std::string_view model, std::uint64_t input, std::uint64_t output) {
  remote_requests += 1;
  remote_input_tokens += input;
  remote_output_tokens += output;
  auto& e = entry(model);
  e.requests += 1;
  e.input_tokens += input;
  e.output_tokens += output;
}

// A bypassed request counts as a plain request of its model but adds no tokens, and in the remote
// totals it stays apart from remote_requests.
void Stats::record_bypass(std::string_view model) {
  bypass_requests += 1;
  entry(model).requests += 1;
}

// Counts only the start of the stream. Its tokens are handed over separately, when SseTapStream
// sees a usage report.
void Stats::record_stream(std::string_view model) {
  remote_stream_requests += 1;
  entry(model).stream_requests += 1;
}

void Stats::record_llm_stream(std::string_view model) {
  llm_stream_requests += 1;
  entry(model).stream_requests += 1;
}

void Stats::report_into(json::Object& report) const {
  report_totals_into(report);
  json::Object models;
  for (const auto& [name, m] : per_model) {
    models.emplace(name, json::Object{
                             {"requests", m.requests},
                             {"stream_requests", m.stream_requests},
                             {"input_tokens", m.input_tokens},
                             {"output_tokens", m.output_tokens},
                             {"total_tokens", m.input_tokens + m.output_tokens},
                         });
  }
  report["per_model"] = std::move(models);
}

// Assigns its three members and leaves the others in `report` alone, so a caller may put its own
// fields beside them.
void Stats::report_totals_into(json::Object& report) const {
  // Plain and streamed tokens are kept apart and joined only here: 100 plain and 40 streamed input
  // tokens give a total_input_tokens of 140.
  const std::uint64_t remote_total_input = remote_input_tokens + remote_stream_input_tokens;
  const std::uint64_t remote_total_output = remote_output_tokens + remote_stream_output_tokens;

  report["local"] = json::Object{
      {"requests", local_requests},
      {"input_tokens_estimated", local_input_tokens_estimated},
  };
  report["remote"] = json::Object{
      {"requests", remote_requests},
      {"stream_requests", remote_stream_requests},
      {"bypass_requests", bypass_requests},
      {"input_tokens", remote_input_tokens},
      {"output_tokens", remote_output_tokens},
      {"stream_input_tokens", remote_stream_input_tokens},
      {"stream_output_tokens", remote_stream_output_tokens},
      {"stream_mid_errors", stream_mid_errors},
      {"total_input_tokens", remote_total_input},
      {"total_output_tokens", remote_total_output},
      {"total_tokens", remote_total_input + remote_total_output},
  };
  report["llm"] = json::Object{
      {"requests", llm_requests},
      {"stream_requests", llm_stream_requests},
      {"input_tokens", llm_input_tokens},
      {"output_tokens", llm_output_tokens},
      {"stream_input_tokens", llm_stream_input_tokens},
      {"stream_output_tokens", llm_stream_output_tokens},
      {"total_tokens", llm_input_tokens + llm_output_tokens + llm_stream_input_tokens + llm_stream_output_tokens},
  };
}

}  // namespace wardline::server
