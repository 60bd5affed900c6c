// Counters stay exact when many threads record at once.
#include <mutex>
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

}  // namespace
}  // namespace wardline::server
