// Requests' head waits come and go on every worker while another thread marks
// the local server down and up again: each mark reaches the waits on their
// own threads, and a wait that ended is never touched.
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "http/server.hpp"
#include "local/local_watch.hpp"

namespace wardline::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

client::ClientError timed_out() {
  client::ClientError failure;
  failure.timeout = true;
  return failure;
}

// Makes waits one after another, keeping the last few, as a worker's
// requests do; each handler in between lets posted releases run.
asio::awaitable<void> churn(LocalWatch& watch, std::atomic<int>& emitted, int rounds) {
  const auto executor = co_await asio::this_coro::executor;
  std::deque<std::unique_ptr<HeadWait>> waits;
  for (int i = 0; i < rounds; ++i) {
    waits.push_back(std::make_unique<HeadWait>(watch, executor));
    waits.back()->slot().assign([&emitted](asio::cancellation_type) { emitted.fetch_add(1); });
    if (waits.size() > 8) {
      waits.pop_front();
    }
    co_await asio::post(executor, asio::use_awaitable);
  }
}

TEST(LocalWatchConcurrencyTest, MarksReachTheWaitsOfEveryWorkerWhileTheyComeAndGo) {
  LocalWatchOptions options;
  // No check runs while the test does.
  options.first_back_off = 1h;
  // Nothing listens there: the start-up check finds it down.
  LocalWatch watch("http://127.0.0.1:9/v1/chat/completions", "m", options);
  ASSERT_TRUE(watch.start());
  http::Workers workers(2);
  workers.start();

  std::atomic<int> emitted{0};
  std::vector<std::future<void>> churning;
  for (std::size_t w = 0; w < workers.size(); ++w) {
    churning.push_back(asio::co_spawn(workers.context(w), churn(watch, emitted, 3000), asio::use_future));
  }
  for (int i = 0; i < 500; ++i) {
    watch.call_answered(200);
    watch.call_failed(timed_out());
  }
  for (auto& done : churning) {
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  }
  EXPECT_GT(emitted.load(), 0);

  // One wait held on each worker: the next mark releases both.
  watch.call_answered(200);
  std::vector<std::promise<void>> released(workers.size());
  std::vector<std::unique_ptr<HeadWait>> held(workers.size());
  for (std::size_t w = 0; w < workers.size(); ++w) {
    std::promise<void> made;
    asio::post(workers.context(w), [&, w] {
      held[w] = std::make_unique<HeadWait>(watch, workers.context(w).get_executor());
      held[w]->slot().assign([&released, w](asio::cancellation_type) { released[w].set_value(); });
      made.set_value();
    });
    ASSERT_EQ(made.get_future().wait_for(10s), std::future_status::ready);
  }
  watch.call_failed(timed_out());
  for (std::size_t w = 0; w < workers.size(); ++w) {
    EXPECT_EQ(released[w].get_future().wait_for(10s), std::future_status::ready) << w;
    std::promise<void> dropped;
    asio::post(workers.context(w), [&, w] {
      EXPECT_EQ(held[w]->released(), ledger::Fallback::Timeout);
      held[w].reset();
      dropped.set_value();
    });
    ASSERT_EQ(dropped.get_future().wait_for(10s), std::future_status::ready);
  }
  workers.stop();
  watch.stop();
}

}  // namespace
}  // namespace wardline::server
