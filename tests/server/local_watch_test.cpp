// The watch over the local model server on its own, against a fake server:
// the back-off's schedule (its waits recorded, not waited out), which checks
// it sends, and which answers bring the server back.
#include "local/local_watch.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "server/harness.hpp"
#include "support/fake_peer.hpp"

namespace wardline::server::testing {
namespace {

using namespace std::chrono_literals;
using test::ScriptedResponse;

constexpr std::string_view kModel = "local-model";

// Polls `pred` until it holds; for conditions no one signals.
template <class F>
bool eventually(F pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The back-off's waits, recorded with the state the watch was in, and
// returned from at once.
class Pauses {
 public:
  struct Pause {
    std::chrono::milliseconds delay;
    LocalState state;
  };

  LocalWatchOptions options() {
    LocalWatchOptions options;
    options.pause = [this](std::chrono::milliseconds delay) { return record(this, delay); };
    return options;
  }
  void watch(const LocalWatch& watch) { watch_ = &watch; }

  std::vector<std::chrono::milliseconds> delays() const {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& p : seen_) {
      out.push_back(p.delay);
    }
    return out;
  }
  // Whether the watch was down at every wait.
  bool all_down() const {
    std::lock_guard lock(mutex_);
    return std::all_of(seen_.begin(), seen_.end(), [](const Pause& p) { return p.state == LocalState::Down; });
  }

 private:
  static boost::asio::awaitable<void> record(Pauses* self, std::chrono::milliseconds delay) {
    std::lock_guard lock(self->mutex_);
    self->seen_.push_back({delay, self->watch_->state()});
    co_return;
  }

  mutable std::mutex mutex_;
  std::vector<Pause> seen_;
  const LocalWatch* watch_ = nullptr;
};

// A local server whose models list answers 200 and whose chat endpoint gives
// the answers of `chat` in turn, then 200.
class LocalWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local.set_handler([this](const test::RecordedRequest& request) {
      if (request.method == "GET") {
        return ScriptedResponse::json(200, R"({"object":"list","data":[]})");
      }
      std::lock_guard lock(mutex_);
      if (chat_.empty()) {
        return ScriptedResponse::json(200, R"({"id":"check","choices":[]})");
      }
      auto next = std::move(chat_.front());
      chat_.erase(chat_.begin());
      return next;
    });
  }

  void chat_answers(std::vector<ScriptedResponse> answers) {
    std::lock_guard lock(mutex_);
    chat_ = std::move(answers);
  }

  // Starts the watch and waits until its first check found the server.
  LocalWatch& start(LocalWatchOptions options) {
    watch = std::make_unique<LocalWatch>(local.url("/v1/chat/completions"), std::string(kModel), std::move(options));
    pauses.watch(*watch);
    EXPECT_TRUE(watch->start());
    EXPECT_TRUE(eventually([&] { return watch->state() == LocalState::Up; }));
    return *watch;
  }

  bool comes_up() {
    return eventually([&] { return watch->state() == LocalState::Up; });
  }

  // What the server was asked after the start-up check: "GET /v1/models" or
  // "POST" for a chat check with the check's body.
  std::vector<std::string> checks() const {
    std::vector<std::string> out;
    const auto requests = local.requests();
    for (std::size_t i = 1; i < requests.size(); ++i) {
      const auto& r = requests[i];
      if (r.method == "GET") {
        out.push_back("GET " + r.target);
      } else {
        out.push_back(r.target == "/v1/chat/completions" && r.body == chat_check_body(kModel) ? "POST" : "POST?");
      }
    }
    return out;
  }

  test::FakePeer local;
  Pauses pauses;
  std::unique_ptr<LocalWatch> watch;

 private:
  std::mutex mutex_;
  std::vector<ScriptedResponse> chat_;
};

client::ClientError failed_call(bool timeout) {
  client::ClientError failure;
  failure.timeout = timeout;
  failure.connect = !timeout;
  return failure;
}
client::ClientError timed_out() { return failed_call(true); }

std::vector<std::chrono::milliseconds> seconds(std::initializer_list<int> values) {
  std::vector<std::chrono::milliseconds> out;
  for (const int v : values) {
    out.emplace_back(std::chrono::seconds(v));
  }
  return out;
}

TEST(LocalWatchCheck, TheChatCheckAsksForOneTokenOfTheLocalModel) {
  EXPECT_EQ(chat_check_body("qwen \"7b\""),
            R"({"max_tokens":1,"messages":[{"content":"Hi","role":"user"}],"model":"qwen \"7b\""})");
}

TEST_F(LocalWatchTest, TheBackOffDoublesAfterEachFailedCheckUpToItsLimitAndAChatAnswerResetsIt) {
  std::vector<ScriptedResponse> failing;
  for (int i = 0; i < 8; ++i) {
    failing.push_back(ScriptedResponse::json(503, R"({"error":"busy"})"));
  }
  chat_answers(std::move(failing));
  auto& w = start(pauses.options());

  w.call_failed(timed_out());
  EXPECT_EQ(w.state(), LocalState::Down);
  ASSERT_TRUE(comes_up());
  EXPECT_EQ(pauses.delays(), seconds({1, 2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_TRUE(pauses.all_down());
  // The models list answered all along; only chat checks were asked.
  EXPECT_EQ(checks(), std::vector<std::string>(9, "POST"));

  // The chat answer started the back-off afresh.
  w.call_failed(timed_out());
  ASSERT_TRUE(comes_up());
  EXPECT_EQ(pauses.delays().back(), 1s);
  EXPECT_EQ(pauses.delays().size(), 10u);
}

TEST_F(LocalWatchTest, AServerLoadingItsModelIsCheckedAgainSoonNotBackedOffFromForLong) {
  // llama.cpp's answer while it loads; a busy 503 between them still doubles
  // the wait, and loading again brings it back to the first delay.
  const auto loading = [] {
    return ScriptedResponse::json(503,
                                  R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
  };
  chat_answers({loading(), loading(), loading(), ScriptedResponse::json(503, R"({"error":"busy"})"), loading()});
  auto& w = start(pauses.options());

  w.call_failed(timed_out());
  ASSERT_TRUE(comes_up());
  EXPECT_EQ(pauses.delays(), seconds({1, 1, 1, 1, 2, 1}));
  EXPECT_EQ(checks(), std::vector<std::string>(6, "POST"));
}

TEST_F(LocalWatchTest, AHungChatEndpointStaysDownWhileItsModelsListAnswers) {
  ScriptedResponse hung;
  hung.never_answer = true;
  chat_answers({hung});
  auto options = pauses.options();
  options.check_timeout = 1s;
  auto& w = start(std::move(options));

  w.call_failed(timed_out());
  ASSERT_TRUE(comes_up());
  // The first check timed out; the second got a chat answer.
  EXPECT_EQ(pauses.delays(), seconds({1, 2}));
  EXPECT_TRUE(pauses.all_down());
  EXPECT_EQ(checks(), std::vector<std::string>(2, "POST"));
}

TEST_F(LocalWatchTest, AModelsListAnsweringAfterAStartUpFailureDoesNotResetTheBackOff) {
  // Nothing answers the start-up check and the two after it; the third finds
  // the models list.
  std::atomic<int> models_asked{0};
  local.set_handler([&](const test::RecordedRequest& request) {
    if (request.method == "GET" && ++models_asked <= 3) {
      ScriptedResponse refused;
      refused.close_before_head = true;
      return refused;
    }
    return ScriptedResponse::json(200, "{}");
  });
  watch = std::make_unique<LocalWatch>(local.url("/v1/chat/completions"), std::string(kModel), pauses.options());
  pauses.watch(*watch);
  ASSERT_TRUE(watch->start());
  ASSERT_TRUE(comes_up());
  EXPECT_EQ(pauses.delays(), seconds({1, 2, 4}));
  EXPECT_EQ(checks(), std::vector<std::string>(3, "GET /v1/models"));

  // Back up by its models list only: the next failure waits as long as the
  // last check did, and only the chat answer after it starts again from 1 s.
  watch->call_failed(timed_out());
  ASSERT_TRUE(comes_up());
  EXPECT_EQ(pauses.delays(), seconds({1, 2, 4, 4}));
  EXPECT_EQ(checks().back(), "POST");
  watch->call_failed(timed_out());
  ASSERT_TRUE(comes_up());
  EXPECT_EQ(pauses.delays(), seconds({1, 2, 4, 4, 1}));
}

TEST_F(LocalWatchTest, AnAnsweredCallBringsTheServerBackARefusalDoesNot) {
  auto held = local.make_gate();
  auto held_again = local.make_gate();
  auto gated = [](std::shared_ptr<test::Gate> gate) {
    auto answer = ScriptedResponse::json(503, R"({"error":"busy"})");
    answer.head_gate = std::move(gate);
    return answer;
  };
  chat_answers({ScriptedResponse::json(503, "{}"), ScriptedResponse::json(503, "{}"), gated(held), gated(held_again)});
  auto& w = start(pauses.options());

  w.call_failed(timed_out());
  // The third check waits at the server.
  ASSERT_TRUE(local.wait_for_requests(4));
  for (const unsigned refusal : {500u, 503u, 429u}) {
    w.call_answered(refusal);
    EXPECT_EQ(w.state(), LocalState::Down) << refusal;
  }
  held->release();
  // The refusals reset nothing.
  ASSERT_TRUE(local.wait_for_requests(5));
  EXPECT_EQ(pauses.delays(), seconds({1, 2, 4, 8}));

  // A request answered while the fourth check waits: up at once, and the
  // back-off starts again from 1 s, even for the failure that follows.
  w.call_answered(200);
  EXPECT_EQ(w.state(), LocalState::Up);
  w.call_failed(timed_out());
  held_again->release();
  ASSERT_TRUE(comes_up());
  EXPECT_EQ(pauses.delays(), seconds({1, 2, 4, 8, 1}));
  EXPECT_EQ(checks(), std::vector<std::string>(5, "POST"));
}

// HeadWaits made on the threads of `workers`, each counting the times its
// signal was emitted.
class Waits {
 public:
  Waits(LocalWatch& watch, http::Workers& workers) : watch_(watch), workers_(workers) {}
  ~Waits() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      drop(i);
    }
  }

  std::size_t add(std::size_t worker) {
    auto entry = std::make_unique<Entry>();
    entry->worker = worker;
    on(worker, [&] {
      entry->wait = std::make_unique<HeadWait>(watch_, workers_.context(worker).get_executor());
      entry->wait->slot().assign([e = entry.get()](boost::asio::cancellation_type) { ++e->emitted; });
    });
    entries_.push_back(std::move(entry));
    return entries_.size() - 1;
  }
  // Ends the wait on its thread, as a request whose head came does.
  void drop(std::size_t i) {
    on(entries_[i]->worker, [&] { entries_[i]->wait.reset(); });
  }
  int emitted(std::size_t i) const { return entries_[i]->emitted.load(); }
  std::optional<ledger::Fallback> released(std::size_t i) {
    std::optional<ledger::Fallback> reason;
    on(entries_[i]->worker, [&] { reason = entries_[i]->wait->released(); });
    return reason;
  }

 private:
  struct Entry {
    std::size_t worker = 0;
    std::unique_ptr<HeadWait> wait;
    std::atomic<int> emitted{0};
  };

  // Runs `task` on the worker's thread and waits for it.
  template <class F>
  void on(std::size_t worker, F task) {
    std::promise<void> done;
    boost::asio::post(workers_.context(worker), [&] {
      task();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }

  LocalWatch& watch_;
  http::Workers& workers_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

TEST_F(LocalWatchTest, MarkingTheServerDownReleasesTheHeadWaitsOfEveryWorkerOnce) {
  auto held = local.make_gate();
  auto gated = ScriptedResponse::json(200, R"({"id":"check"})");
  gated.head_gate = held;
  // The first check answers at once, the second waits for the test.
  chat_answers({ScriptedResponse::json(200, R"({"id":"check"})"), gated});
  auto& w = start(pauses.options());
  http::Workers workers(2);
  workers.start();
  Waits waits(w, workers);
  const auto a = waits.add(0);
  const auto b = waits.add(1);
  const auto c = waits.add(1);
  waits.drop(waits.add(0));

  w.call_failed(timed_out());
  ASSERT_TRUE(eventually([&] { return waits.emitted(a) == 1 && waits.emitted(b) == 1 && waits.emitted(c) == 1; }));
  for (const auto i : {a, b, c}) {
    EXPECT_EQ(waits.released(i), ledger::Fallback::Timeout) << i;
  }

  // Back up by the first check, then marked down by a call that could not
  // connect: the wait made since goes with that reason, the others are not
  // released again.
  ASSERT_TRUE(comes_up());
  const auto d = waits.add(0);
  w.call_failed(failed_call(false));
  ASSERT_TRUE(eventually([&] { return waits.emitted(d) == 1; }));
  EXPECT_EQ(waits.released(d), ledger::Fallback::Connect);
  // A wait made while it is down (the second check waits at the server) is
  // released as soon as it is made.
  const auto e = waits.add(1);
  ASSERT_TRUE(eventually([&] { return waits.emitted(e) == 1; }));
  EXPECT_EQ(waits.released(e), ledger::Fallback::Connect);
  for (const auto i : {a, b, c, d}) {
    EXPECT_EQ(waits.emitted(i), 1) << i;
  }
  EXPECT_EQ(waits.released(a), ledger::Fallback::Timeout);
  held->release();
  ASSERT_TRUE(comes_up());
}

TEST_F(LocalWatchTest, CallsChangeNothingWithoutTheWatch) {
  LocalWatch unwatched(local.url("/v1/chat/completions"), std::string(kModel));
  unwatched.call_failed(timed_out());
  EXPECT_EQ(unwatched.state(), LocalState::Unknown);
  unwatched.call_answered(200);
  EXPECT_EQ(unwatched.state(), LocalState::Unknown);
  EXPECT_EQ(local.request_count(), 0u);
}

}  // namespace
}  // namespace wardline::server::testing
