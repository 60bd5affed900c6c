#include "views/stats.hpp"

#include <mutex>

#include "log/log.hpp"

namespace wardline::server {
namespace {

void add(std::uint64_t& counter, std::uint64_t amount) { counter = saturating_add(counter, amount); }

}  // namespace

ModelStats& Stats::entry(std::string_view model) {
  auto& per_model = counters_.per_model;
  if (auto it = per_model.find(model); it != per_model.end()) {
    return it->second;
  }
  const auto order = static_cast<std::uint32_t>(per_model.size());
  const std::size_t named = per_model.size() - (per_model.contains(kOtherModels) ? 1 : 0);
  if (model.size() <= kMaxModelNameBytes && model != kOtherModels && named < kMaxModelEntries) {
    return per_model.emplace(std::string(model), ModelStats{.order = order}).first->second;
  }
  if (named >= kMaxModelEntries && !model_cap_reported_) {
    model_cap_reported_ = true;
    log::warn(log::kServer, "Per-model counters hold {} model names; further names are counted under \"{}\"",
              kMaxModelEntries, kOtherModels);
  }
  auto it = per_model.find(kOtherModels);
  if (it == per_model.end()) {
    it = per_model.emplace(std::string(kOtherModels), ModelStats{.order = order}).first;
  }
  return it->second;
}

void Stats::record_answer(std::uint64_t StatsCounters::*requests, std::uint64_t StatsCounters::*input_tokens,
                          std::uint64_t StatsCounters::*output_tokens, std::string_view model, std::uint64_t input,
                          std::uint64_t output) {
  std::unique_lock lock(mutex_);
  add(counters_.*requests, 1);
  add(counters_.*input_tokens, input);
  add(counters_.*output_tokens, output);
  auto& e = entry(model);
  add(e.requests, 1);
  e.add_tokens(input, output);
}

void Stats::record_llm(std::string_view model, std::uint64_t input, std::uint64_t output) {
  record_answer(&StatsCounters::llm_requests, &StatsCounters::llm_input_tokens, &StatsCounters::llm_output_tokens,
                model, input, output);
}

void Stats::record_remote(std::string_view model, std::uint64_t input, std::uint64_t output) {
  record_answer(&StatsCounters::remote_requests, &StatsCounters::remote_input_tokens,
                &StatsCounters::remote_output_tokens, model, input, output);
}

// A bypass's tokens are remote tokens; only its request count is its own.
void Stats::record_bypass(std::string_view model, std::uint64_t input, std::uint64_t output) {
  record_answer(&StatsCounters::bypass_requests, &StatsCounters::remote_input_tokens,
                &StatsCounters::remote_output_tokens, model, input, output);
}

void Stats::record_stream(std::string_view model) {
  std::unique_lock lock(mutex_);
  auto& c = counters_;
  add(c.remote_stream_requests, 1);
  add(entry(model).stream_requests, 1);
}

void Stats::record_llm_stream(std::string_view model) {
  std::unique_lock lock(mutex_);
  auto& c = counters_;
  add(c.llm_stream_requests, 1);
  add(entry(model).stream_requests, 1);
}

void Stats::add_stream_usage(std::string_view model, bool local, std::uint64_t input, std::uint64_t output) {
  std::unique_lock lock(mutex_);
  auto& c = counters_;
  if (local) {
    add(c.llm_stream_input_tokens, input);
    add(c.llm_stream_output_tokens, output);
  } else {
    add(c.remote_stream_input_tokens, input);
    add(c.remote_stream_output_tokens, output);
  }
  entry(model).add_tokens(input, output);
}

void Stats::record_stream_mid_error() {
  std::unique_lock lock(mutex_);
  add(counters_.stream_mid_errors, 1);
}

std::size_t forward_family(std::string_view path) {
  for (std::size_t i = 0; i + 1 < kForwardFamilies.size(); ++i) {
    const std::string_view name = kForwardFamilies[i];
    if (path.size() > name.size() && path[0] == '/' && path.substr(1, name.size()) == name &&
        (path.size() == name.size() + 1 || path[name.size() + 1] == '/')) {
      return i;
    }
  }
  return kForwardFamilies.size() - 1;
}

std::size_t forward_family_named(std::string_view name) {
  for (std::size_t i = 0; i + 1 < kForwardFamilies.size(); ++i) {
    if (kForwardFamilies[i] == name) {
      return i;
    }
  }
  return kForwardFamilies.size() - 1;
}

namespace {

// Whether an outcome counts in the chat figures: the local model's answers,
// and chat requests the remote upstream answered. The rest are forwarded calls.
bool counts_as_chat(const ledger::Outcome& o) { return o.local() || o.family == "chat"; }

// The per-model entry's name: the local model's answers count under the name
// they went out with; a name cut short shares the entry of other models.
std::string_view counted_name(const ledger::Outcome& o, std::string_view local_model) {
  if (o.local()) {
    return local_model;
  }
  return o.model_cut ? Stats::kOtherModels : std::string_view(o.model);
}

}  // namespace

void Stats::count_stream(const ledger::Outcome& o, std::string_view local_model) {
  if (o.stream && counts_as_chat(o)) {
    o.local() ? record_llm_stream(counted_name(o, local_model)) : record_stream(counted_name(o, local_model));
  }
}

// One definition of every /stats figure, in terms of the outcome record:
// - an exchange the remote upstream answered that is no chat request is a
//   forwarded call of its path family;
// - a stream counts once, on the side that answered it, as soon as its head
//   is known (else at its end), then with the usage it reported, and as a
//   mid-stream error when it broke off after its head;
// - a whole answer counts on its side when it was read as JSON; a bypassed
//   one counts whatever it held, when the upstream answered;
// - a request refused before routing counts nowhere: neither side saw it.
void Stats::count(const ledger::Outcome& o, std::string_view local_model, bool stream_counted) {
  if (o.route == ledger::kRefusedRoute) {
    return;
  }
  const bool local = o.local();
  if (!counts_as_chat(o)) {
    const std::size_t family = forward_family_named(o.family);
    record_forward(family);
    add_forward_usage(family, o.input_tokens, o.output_tokens, o.cache_read_tokens, o.cache_write_tokens);
    return;
  }
  const std::string_view name = counted_name(o, local_model);
  if (o.stream) {
    if (!stream_counted) {
      count_stream(o, local_model);
    }
    add_stream_usage(name, local, o.input_tokens, o.output_tokens);
    if (o.failure == ledger::Failure::Body) {
      record_stream_mid_error();
    }
  } else if (o.route == "bypass") {
    // Whatever the upstream answered counts; a call it never answered does
    // not, as for any other remote request.
    if (o.failure == ledger::Failure::None || o.failure == ledger::Failure::Status5xx) {
      record_bypass(name, o.input_tokens, o.output_tokens);
    }
  } else if (o.json_answer) {
    local ? record_llm(name, o.input_tokens, o.output_tokens) : record_remote(name, o.input_tokens, o.output_tokens);
  }
}

void Stats::record_forward(std::size_t family) {
  std::unique_lock lock(mutex_);
  add(counters_.forwarded.at(family).requests, 1);
}

void Stats::add_forward_usage(std::size_t family, std::uint64_t input, std::uint64_t output, std::uint64_t cache_read,
                              std::uint64_t cache_write) {
  std::unique_lock lock(mutex_);
  auto& f = counters_.forwarded.at(family);
  add(f.input_tokens, input);
  add(f.output_tokens, output);
  add(f.cache_read_tokens, cache_read);
  add(f.cache_write_tokens, cache_write);
}

StatsCounters Stats::snapshot() const {
  std::shared_lock lock(mutex_);
  return counters_;
}

void Stats::report_into(json::Object& report) const {
  std::shared_lock lock(mutex_);
  counters_.report_into(report);
}

void StatsCounters::report_into(json::Object& report) const {
  report_totals_into(report);
  json::Object models;
  for (const auto& [name, m] : per_model) {
    models.emplace(name, json::Object{
                             {"requests", m.requests},
                             {"stream_requests", m.stream_requests},
                             {"input_tokens", m.input_tokens},
                             {"output_tokens", m.output_tokens},
                             {"total_tokens", saturating_add(m.input_tokens, m.output_tokens)},
                         });
  }
  report["per_model"] = std::move(models);
}

void StatsCounters::report_totals_into(json::Object& report) const {
  const std::uint64_t remote_total_input = saturating_add(remote_input_tokens, remote_stream_input_tokens);
  const std::uint64_t remote_total_output = saturating_add(remote_output_tokens, remote_stream_output_tokens);
  const std::uint64_t llm_total = saturating_add(saturating_add(llm_input_tokens, llm_output_tokens),
                                                 saturating_add(llm_stream_input_tokens, llm_stream_output_tokens));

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
      {"total_tokens", saturating_add(remote_total_input, remote_total_output)},
  };
  json::Object forwarded_report;
  for (std::size_t i = 0; i < kForwardFamilies.size(); ++i) {
    forwarded_report.emplace(std::string(kForwardFamilies[i]),
                             json::Object{
                                 {"requests", forwarded[i].requests},
                                 {"input_tokens", forwarded[i].input_tokens},
                                 {"output_tokens", forwarded[i].output_tokens},
                                 {"cache_read_tokens", forwarded[i].cache_read_tokens},
                                 {"cache_write_tokens", forwarded[i].cache_write_tokens},
                             });
  }
  report["forwarded"] = std::move(forwarded_report);
  report["llm"] = json::Object{
      {"requests", llm_requests},
      {"stream_requests", llm_stream_requests},
      {"input_tokens", llm_input_tokens},
      {"output_tokens", llm_output_tokens},
      {"stream_input_tokens", llm_stream_input_tokens},
      {"stream_output_tokens", llm_stream_output_tokens},
      {"total_tokens", llm_total},
  };
}

}  // namespace wardline::server
