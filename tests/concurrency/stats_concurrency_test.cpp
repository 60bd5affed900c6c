// Counters stay exact when many threads record at once.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/stats.hpp"

namespace wardline::server {
namespace {

TEST(StatsConcurrencyTest, RecordsFromManyThreadsAreExact) {
  LockedStats locked;
  RequestCounter counter;
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string model = "model-" + std::to_string(t % 3);
      for (int i = 0; i < kRounds; ++i) {
        counter.increment();
        std::unique_lock lock(locked.mutex);
        locked.stats.record_remote(model, 2, 3);
        locked.stats.record_llm(model, 1, 1);
        locked.stats.record_bypass(model);
        locked.stats.record_stream(model);
        locked.stats.record_llm_stream(model);
      }
    });
  }
  // Readers take consistent snapshots while the writers run.
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      std::shared_lock lock(locked.mutex);
      const auto& s = locked.stats;
      EXPECT_EQ(s.remote_input_tokens, s.remote_requests * 2);
      EXPECT_EQ(s.llm_stream_requests, s.remote_stream_requests);
      (void)counter.read();
    }
  });
  for (auto& t : threads) {
    t.join();
  }
  reader.join();

  constexpr std::uint64_t kTotal = kThreads * kRounds;
  const auto& s = locked.stats;
  EXPECT_EQ(counter.read(), kTotal);
  EXPECT_EQ(s.remote_requests, kTotal);
  EXPECT_EQ(s.remote_input_tokens, kTotal * 2);
  EXPECT_EQ(s.remote_output_tokens, kTotal * 3);
  EXPECT_EQ(s.llm_requests, kTotal);
  EXPECT_EQ(s.bypass_requests, kTotal);
  EXPECT_EQ(s.remote_stream_requests, kTotal);
  EXPECT_EQ(s.llm_stream_requests, kTotal);
  std::uint64_t requests = 0, streams = 0;
  for (const auto& [name, m] : s.per_model) {
    requests += m.requests;
    streams += m.stream_requests;
  }
  EXPECT_EQ(requests, kTotal * 3);
  EXPECT_EQ(streams, kTotal * 2);
}

// Writers racing past the per-model cap lose no count and add no entry.
TEST(StatsConcurrencyTest, ModelCapHoldsUnderManyWriters) {
  LockedStats locked;
  constexpr int kThreads = 8;
  constexpr int kNames = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i) {
        std::unique_lock lock(locked.mutex);
        locked.stats.record_remote("model-" + std::to_string(t) + "-" + std::to_string(i), 1, 2);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  const auto& s = locked.stats;
  EXPECT_EQ(s.per_model.size(), Stats::kMaxModelEntries + 1);
  std::uint64_t requests = 0, input = 0;
  for (const auto& [name, m] : s.per_model) {
    requests += m.requests;
    input += m.input_tokens;
  }
  EXPECT_EQ(requests, std::uint64_t{kThreads} * kNames);
  EXPECT_EQ(input, std::uint64_t{kThreads} * kNames);
  EXPECT_EQ(s.per_model.at(std::string(Stats::kOtherModels)).requests,
            std::uint64_t{kThreads} * kNames - Stats::kMaxModelEntries);
}

}  // namespace
}  // namespace wardline::server
