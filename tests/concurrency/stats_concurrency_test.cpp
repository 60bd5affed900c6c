// Counters and metrics stay exact when many threads record at once.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "views/metrics.hpp"
#include "views/stats.hpp"

namespace wardline::server {
namespace {

// Eight threads at a time record into one shared Stats, RequestCounter or Metrics, and the totals
// are then compared with what the loop bounds predict. In the first and last tests a reader thread
// takes snapshots or renders pages meanwhile, so consistency is checked in mid-flight as well as
// at the end. Exact totals are read only after the threads are joined, because they are
// predictable only once nobody is still recording.
TEST(StatsConcurrencyTest, RecordsFromManyThreadsAreExact) {
  Stats stats;
  RequestCounter counter;
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Threads share names on purpose: threads 0, 3 and 6 all write to model-0, so updates of one
      // per-model entry collide as well as those of the totals.
      const std::string model = "model-" + std::to_string(t % 3);
      for (int i = 0; i < kRounds; ++i) {
        counter.increment();
        stats.record_remote(model, 2, 3);
        stats.record_llm(model, 1, 1);
        stats.record_bypass(model);
        stats.record_stream(model);
        stats.record_llm_stream(model);
        stats.add_stream_usage(model, i % 2 == 0, 1, 2);
      }
    });
  }
  // Each operation is whole in every snapshot taken while the writers run.
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      const auto s = stats.snapshot();
      // One record_remote call adds 1 request and 3 output tokens, so the ratio must hold at any
      // moment. A snapshot that caught the request without its tokens would break it.
      EXPECT_EQ(s.remote_output_tokens, s.remote_requests * 3);
      EXPECT_EQ(s.llm_input_tokens, s.llm_requests);
      (void)counter.read();
    }
  });
  for (auto& t : threads) {
    t.join();
  }
  reader.join();

  // 8 threads times 5000 rounds, so 40000 calls of each kind.
  constexpr std::uint64_t kTotal = kThreads * kRounds;
  const auto s = stats.snapshot();
  EXPECT_EQ(counter.read(), kTotal);
  EXPECT_EQ(s.remote_requests, kTotal);
  EXPECT_EQ(s.remote_input_tokens, kTotal * 2);
  EXPECT_EQ(s.remote_output_tokens, kTotal * 3);
  EXPECT_EQ(s.llm_requests, kTotal);
  EXPECT_EQ(s.bypass_requests, kTotal);
  EXPECT_EQ(s.remote_stream_requests, kTotal);
  EXPECT_EQ(s.llm_stream_requests, kTotal);
  // The flag alternates with i, so the input tokens split into 20000 and 20000 between the two
  // stream totals; only their sum is checked here.
  EXPECT_EQ(s.llm_stream_input_tokens + s.remote_stream_input_tokens, kTotal);
  std::uint64_t requests = 0, streams = 0;
  for (const auto& [name, m] : s.per_model) {
    requests += m.requests;
    streams += m.stream_requests;
  }
  // The remote, local and bypass records each count as a request of their model, 120000 in all;
  // the two stream records make up the 80000 streams.
  EXPECT_EQ(requests, kTotal * 3);
  EXPECT_EQ(streams, kTotal * 2);
}

// Writers racing past the per-model cap lose no count and add no entry.
TEST(StatsConcurrencyTest, ModelCapHoldsUnderManyWriters) {
  Stats stats;
  constexpr int kThreads = 8;
  constexpr int kNames = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i) {
        // Thread and index together make every name unique: 4000 names, each recorded once.
        stats.record_remote("model-" + std::to_string(t) + "-" + std::to_string(i), 1, 2);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  const auto s = stats.snapshot();
  // The extra entry is the shared one under kOtherModels, which takes the names that came after
  // the cap was reached.
  EXPECT_EQ(s.per_model.size(), Stats::kMaxModelEntries + 1);
  std::uint64_t requests = 0, input = 0;
  for (const auto& [name, m] : s.per_model) {
    requests += m.requests;
    input += m.input_tokens;
  }
  EXPECT_EQ(requests, std::uint64_t{kThreads} * kNames);
  EXPECT_EQ(input, std::uint64_t{kThreads} * kNames);
  // Each name with an entry of its own holds exactly one request, so the shared entry must hold
  // 4000 less the cap.
  EXPECT_EQ(s.per_model.at(std::string(Stats::kOtherModels)).requests,
            std::uint64_t{kThreads} * kNames - Stats::kMaxModelEntries);
}

// Histograms and gauges fed from many threads add up, and the page rendered
// meanwhile is always whole.
TEST(StatsConcurrencyTest, MetricsFromManyThreadsAddUp) {
  auto metrics = std::make_shared<Metrics>();
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        metrics->request_started();
        metrics->stream_opened();
        ledger::Outcome outcome;
        // Threads are spread over the routes in turn, wrapping round when there are more threads
        // than routes. That is why the page below shows 4000 for one route, fed by two threads,
        // and 2000 for another.
        outcome.route = Metrics::kRoutes[static_cast<std::size_t>(t) % Metrics::kRoutes.size()];
        outcome.head_ms = 1;
        outcome.total_ms = 2;
        outcome.failure = ledger::Failure::Timeout;
        metrics->count(outcome);
        metrics->stream_closed();
        metrics->request_finished();
      }
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) {
      // The reader may render before the first timeout is counted, so this series has to be on the
      // page even while it is zero.
      EXPECT_NE(metrics->render(StatsCounters{}, 0).find("wardline_upstream_failures_total{kind=\"timeout\"}"),
                std::string::npos);
    }
  });
  for (auto& t : threads) {
    t.join();
  }
  reader.join();
  // Each round pairs its opening calls with closing ones, so both gauges must come back to zero.
  EXPECT_EQ(metrics->streams_open(), 0);
  EXPECT_EQ(metrics->upstream_failures(), std::uint64_t{kThreads} * kRounds);
  const auto page = metrics->render(StatsCounters{}, 0);
  EXPECT_NE(page.find("wardline_requests_in_flight 0\n"), std::string::npos);
  EXPECT_NE(page.find("wardline_request_duration_seconds_count{route=\"remote\"} 4000\n"), std::string::npos) << page;
  EXPECT_NE(page.find("wardline_head_duration_seconds_count{route=\"fallback-remote\"} 2000\n"), std::string::npos);
}

}  // namespace
}  // namespace wardline::server
