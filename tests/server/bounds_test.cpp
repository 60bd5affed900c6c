// What clients and peers choose (model names, their number, token counts)
// keeps the proxy's memory, /stats and log lines bounded.
#include <malloc.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "http/test_app.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "log/logger.hpp"
#include "server/proxy_fixture.hpp"

namespace wardline::server::testing {
namespace {

using test::Chunk;
using test::ScriptedResponse;
using BoundsTest = ProxyTest;

constexpr std::string_view kMax = "18446744073709551615";  // 2^64-1

// Heap bytes in use over every arena (mallinfo2 sees the main arena only):
// what the arenas hold from the system less their free chunks, from the
// totals malloc_info writes after the last heap.
std::size_t heap_in_use() {
  char* data = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&data, &size);
  malloc_info(0, out);
  std::fclose(out);
  const std::string xml(data, size);
  std::free(data);
  const std::string_view totals = std::string_view(xml).substr(xml.rfind("</heap>"));
  const auto field = [&](std::string_view element) -> std::size_t {
    const auto at = totals.find(element);
    EXPECT_NE(at, std::string_view::npos) << element << " in " << totals;
    if (at == std::string_view::npos) {
      return 0;
    }
    const auto value = totals.find("size=\"", at) + 6;
    return std::stoull(std::string(totals.substr(value, totals.find('"', value) - value)));
  };
  return field("<system type=\"current\"") - field("<total type=\"fast\"") - field("<total type=\"rest\"");
}

// Counts probe lines and keeps no line: kept lines would be memory the test
// measures. Every failed stream starts a probe that ends a little later.
class ProbeCounter {
 public:
  ProbeCounter() {
    log::LogOptions options;
    options.filter = "debug";
    options.color = false;
    options.console = false;
    (void)log::install(options);
    log::set_capture([this](log::Level, std::string_view, std::string_view message) {
      if (message.starts_with("TCP probe")) {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
      }
    });
  }
  ~ProbeCounter() { log::set_capture({}); }

  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

json::Value parse_stats(const std::string& text) {
  auto stats = json::parse(text);
  EXPECT_TRUE(stats.has_value()) << text;
  return stats.value_or(json::Value(json::Object{}));
}

TEST(ModelCapTest, NamesPastTheCapOrTooLongShareOneEntry) {
  LogCapture logs;
  Stats stats;
  for (int i = 0; i < 998; ++i) {
    stats.record_remote(fmt::format("m{}", i), 1, 1);
  }
  // A long name counts on its own up to the bound, beyond it as another model.
  stats.record_remote(std::string(Stats::kMaxModelNameBytes, 'a'), 1, 1);
  stats.record_remote(std::string(Stats::kMaxModelNameBytes + 1, 'a'), 1, 1);
  stats.record_remote("m-last", 1, 1);
  ASSERT_EQ(stats.snapshot().per_model.size(), 1001u);
  EXPECT_TRUE(logs.starting_with("Per-model counters").empty()) << "the cap is not passed yet";

  stats.record_remote("m0", 1, 1);
  stats.record_remote("new-1", 2, 3);
  stats.record_stream("new-2");
  stats.record_bypass("new-3", 1, 1);
  stats.add_stream_usage("new-2", false, 5, 5);
  const auto counters = stats.snapshot();
  EXPECT_EQ(counters.per_model.size(), 1001u);
  EXPECT_EQ(counters.per_model.at("m0"), (ModelStats{2, 2, 2, 0})) << "known names keep their own entry";
  EXPECT_EQ(counters.per_model.at(std::string(Stats::kOtherModels)), (ModelStats{3, 9, 10, 1}));
  EXPECT_EQ(counters.remote_requests, 1003u);

  const auto warned = logs.starting_with("Per-model counters hold 1000 model names");
  ASSERT_EQ(warned.size(), 1u) << logs.dump();
  EXPECT_EQ(warned[0].level, log::Level::Warn);
}

// 5,000 streamed requests, each naming a new model, to an upstream that is
// down: each used to leave an entry in /stats for good.
TEST(ModelCapTest, ThousandsOfNamesLeaveStatsAndMemoryFlat) {
  ProbeCounter probes;
  test::ClosedPort closed;
  Proxy proxy(test_config(closed.url("/v1"), closed.url("/v1/chat/completions")));
  auto client = test::H1Client::connect(proxy.port());
  ASSERT_TRUE(client) << client.error();
  constexpr int kNames = 5000;
  constexpr int kMeasureFrom = 2000;
  std::size_t heap_after_cap = 0;
  for (int i = 0; i < kNames; ++i) {
    std::string model = fmt::format("model-{:04}-", i);
    model.resize(200, 'x');
    const std::string body = R"({"model":")" + model + R"(","stream":true,"messages":[]})";
    ASSERT_TRUE(client->send_request("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body));
    auto r = client->read_response();
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->status, 502u) << r->body;
    if (i + 1 == kMeasureFrom) {
      ASSERT_TRUE(probes.wait_for(kMeasureFrom));
      heap_after_cap = heap_in_use();
    }
  }
  ASSERT_TRUE(probes.wait_for(kNames));
  const std::size_t heap_at_end = heap_in_use();

  // 3,000 names of 200 bytes kept would add about a megabyte.
  const auto growth = static_cast<std::int64_t>(heap_at_end) - static_cast<std::int64_t>(heap_after_cap);
  EXPECT_LT(growth, 256 * 1024) << "heap grew by " << growth << " bytes over " << kNames - kMeasureFrom << " new names";
  const auto stats = parse_stats(proxy.stats_json());
  const auto& models = stats.as_object().at("per_model").as_object();
  EXPECT_EQ(models.size(), Stats::kMaxModelEntries + 1);
  ASSERT_TRUE(models.contains(std::string(Stats::kOtherModels)));
  EXPECT_EQ(json::write(models.at(std::string(Stats::kOtherModels))),
            R"({"input_tokens":0,"output_tokens":0,"requests":0,"stream_requests":4000,"total_tokens":0})");
}

// Model names of 1.9 MB, upstream down: each used to write megabytes of log.
TEST_P(BoundsTest, HugeModelNamesAreCutInLogLinesAndStats) {
  start([this](config::Config& c) { c.server.upstream_url = closed.url("/v1"); });
  const std::string model(1900 * 1024, 'M');
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "whole");
    auto r = chat(R"({"model":")" + model + R"(","stream":)" + (stream ? "true" : "false") + R"(,"messages":[]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 502u);
  }
  ASSERT_TRUE(logs.wait_for("TCP probe"));
  const std::string cut = std::string(256, 'M') + "\u2026(cut)";
  EXPECT_EQ(logs.starting_with("Chat completion request: model=" + cut + ", messages=0").size(), 2u);
  EXPECT_EQ(logs.starting_with("Non-stream connect failed (model=" + cut + " elapsed=").size(), 1u);
  EXPECT_EQ(logs.starting_with("Stream connect failed (model=" + cut + " elapsed=").size(), 1u);
  for (const auto& line : logs.lines()) {
    EXPECT_LT(line.message.size(), 2048u) << line.message.substr(0, 300);
  }
  const std::string stats = proxy->stats_json();
  EXPECT_LT(stats.size(), 4096u);
  EXPECT_TRUE(counters_are(
      *json::parse(stats), "per_model/(other models)",
      {{"input_tokens", 0}, {"output_tokens", 0}, {"requests", 0}, {"stream_requests", 1}, {"total_tokens", 0}}));
  EXPECT_EQ(json::parse(stats)->find("per_model")->as_object().size(), 1u);
}

// Two usage reports of 2^64-1 tokens on every road: counters and the sums
// of /stats stay at 2^64-1 instead of wrapping.
TEST_P(BoundsTest, TokenCountersStopAtTheirCeiling) {
  start();
  const std::string usage =
      R"({"usage":{"prompt_tokens":)" + std::string(kMax) + R"(,"completion_tokens":)" + std::string(kMax) + "}}";
  upstream.set_default(ScriptedResponse::json(200, usage));
  local.set_default(ScriptedResponse::json(200, usage));
  const std::string local_model = config::Config{}.llm.model;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(chat(R"({"model":"gpt-4o","messages":[]})")->status, 200u);
    ASSERT_EQ(chat(R"({"model":"gpt-4o","messages":[]})", {{"x-wardline-bypass", "true"}})->status, 200u);
    ASSERT_EQ(chat(R"({"model":")" + local_model + R"(","messages":[]})")->status, 200u);
    for (auto* peer : {&upstream, &local}) {
      peer->push(ScriptedResponse::sse({Chunk("data: " + usage + "\n\n"), Chunk("data: [DONE]\n\n")}));
    }
    ASSERT_TRUE(chat(R"({"model":"gpt-4o","stream":true,"messages":[]})")->complete);
    ASSERT_TRUE(chat(R"({"model":")" + local_model + R"(","stream":true,"messages":[]})")->complete);
  }
  ASSERT_TRUE(logs.wait_for("Stream complete (model=" + local_model));
  const std::string max(kMax);
  const auto stats = parse_stats(proxy->stats_json());
  const auto& report = stats.as_object();
  EXPECT_EQ(json::write(report.at("remote")),
            R"({"bypass_requests":2,"input_tokens":)" + max + R"(,"output_tokens":)" + max +
                R"(,"requests":2,"stream_input_tokens":)" + max + R"(,"stream_mid_errors":0,"stream_output_tokens":)" +
                max + R"(,"stream_requests":2,"total_input_tokens":)" + max + R"(,"total_output_tokens":)" + max +
                R"(,"total_tokens":)" + max + "}");
  EXPECT_EQ(json::write(report.at("llm")),
            R"({"input_tokens":)" + max + R"(,"output_tokens":)" + max + R"(,"requests":2,"stream_input_tokens":)" +
                max + R"(,"stream_output_tokens":)" + max + R"(,"stream_requests":2,"total_tokens":)" + max + "}");
  EXPECT_EQ(json::write(report.at("per_model").as_object().at("gpt-4o")),
            R"({"input_tokens":)" + max + R"(,"output_tokens":)" + max +
                R"(,"requests":4,"stream_requests":2,"total_tokens":)" + max + "}");
}

// A whole answer is held in memory until it is handed to the client: it is
// charged to the same budget as request bodies, and given back after.
TEST_P(BoundsTest, WholeAnswersCountAgainstTheMemoryBudget) {
  start([](config::Config& c) { c.server.max_buffered_body_bytes = 1024 * 1024; });
  const auto answer = [](std::size_t size) {
    return R"({"choices":[],"pad":")" + std::string(size, 'a') + R"(","usage":{"prompt_tokens":1}})";
  };
  for (int i = 0; i < 3; ++i) {
    upstream.push(ScriptedResponse::json(200, answer(600 * 1024)));
  }
  upstream.push(ScriptedResponse::json(200, answer(1500 * 1024)));
  // The charge of an answer is given back once the session has written it,
  // which may be just after the client read it.
  const auto settled = [&] { return http::testing::eventually([&] { return proxy->state().memory->used() == 0; }); };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(settled());
    auto r = chat(R"({"model":"gpt-4o","messages":[]})", {{"x-wardline-bypass", "true"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, answer(600 * 1024));
  }
  ASSERT_TRUE(settled());
  auto r = chat(R"({"model":"gpt-4o","messages":[]})", {{"x-wardline-bypass", "true"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 503u);
  EXPECT_EQ(r->header("retry-after"), "1");
  EXPECT_EQ(r->body, R"({"error":{"message":"Too many request bodies in flight; retry shortly","type":"server_error",)"
                     R"("param":null,"code":"SERVER_BUSY"}})");
  EXPECT_EQ(logs.starting_with("Answer dropped: answers and request bodies held in memory would pass").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, BoundsTest, ::testing::Values(Protocol::Http1, Protocol::Http2), protocol_name);

}  // namespace
}  // namespace wardline::server::testing
