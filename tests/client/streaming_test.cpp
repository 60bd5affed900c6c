#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "client/worker.hpp"
#include "support/fake_peer.hpp"

namespace wardline::client::testing {
namespace {

using test::Chunk;
using test::FakePeer;
using test::ScriptedResponse;

ClientRequest stream_request(const FakePeer& peer) {
  return ClientRequest{peer.url("/v1/chat/completions"), {{"content-type", "application/json"}}, R"({"stream":true})"};
}

// Something a test thread can hand to a coroutine on the worker.
class Signal {
 public:
  explicit Signal(asio::io_context& context) : timer_(context) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  asio::awaitable<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void fire() {
    asio::post(timer_.get_executor(), [this] { timer_.cancel(); });
  }

 private:
  asio::steady_timer timer_;
};

TEST(ClientStreaming, HandsOverEachChunkBeforeTheNextIsSent) {
  FakePeer peer;
  Worker worker;
  auto client = make_client();
  auto gate = peer.make_gate();
  peer.push(ScriptedResponse::sse({{"data: 1\n\n"}, {"data: 2\n\n", {}, gate}, {"data: [DONE]\n\n"}}));

  auto task = [&]() -> asio::awaitable<void> {
    auto response = co_await client.post(stream_request(peer));
    EXPECT_TRUE(response);
    if (!response) {
      co_return;
    }
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->header("content-type"), "text/event-stream");
    auto first = co_await response->body->next();
    EXPECT_TRUE(first && *first && **first == "data: 1\n\n");
    EXPECT_LT(peer.chunks_sent(), 2u);  // the second waits for the gate
    gate->release();
    std::string rest;
    for (;;) {
      auto chunk = co_await response->body->next();
      EXPECT_TRUE(chunk);
      if (!chunk || !*chunk) {
        break;
      }
      rest += **chunk;
    }
    EXPECT_EQ(rest, "data: 2\n\ndata: [DONE]\n\n");
    auto after_end = co_await response->body->next();
    EXPECT_TRUE(after_end && !*after_end);
  };
  worker.run(task());
}

TEST(ClientStreaming, ASlowReaderHoldsBackThePeer) {
  constexpr std::size_t kTotal = 50u << 20;
  FakePeer peer;
  Worker worker;
  auto client = make_client();
  ScriptedResponse huge;
  huge.headers = {{"Content-Type", "application/octet-stream"}};
  huge.generated_bytes = kTotal;
  peer.push(huge);

  Signal resume(worker.context());
  auto task = [&]() -> asio::awaitable<std::size_t> {
    auto response = co_await client.post(stream_request(peer));
    if (!response) {
      ADD_FAILURE() << response.error().chain();
      co_return 0;
    }
    std::size_t received = 0;
    bool intact = true;
    auto take = [&](const std::string& chunk) {
      for (std::size_t i = 0; i < chunk.size() && intact; ++i) {
        intact = chunk[i] == static_cast<char>('a' + (received + i) % 26);
      }
      received += chunk.size();
    };
    auto first = co_await response->body->next();
    if (!first || !*first) {
      ADD_FAILURE() << "no first chunk";
      co_return 0;
    }
    EXPECT_LE((*first)->size(), 64u * 1024);
    take(**first);
    co_await resume.wait();
    for (;;) {
      auto chunk = co_await response->body->next();
      if (!chunk) {
        ADD_FAILURE() << chunk.error().chain();
        break;
      }
      if (!*chunk) {
        break;
      }
      EXPECT_LE((*chunk)->size(), 64u * 1024);
      take(**chunk);
    }
    EXPECT_TRUE(intact);
    co_return received;
  };
  auto done = asio::co_spawn(worker.context(), task(), asio::use_future);

  // While the reader rests, the peer's writes block once the socket buffers
  // are full: the client keeps about one chunk instead of taking it all.
  ASSERT_TRUE(peer.wait_for_stalled_write(300ms, 10s));
  EXPECT_LT(peer.bytes_sent(), kTotal / 2);
  resume.fire();
  EXPECT_EQ(Worker::wait(std::move(done), 30s), kTotal);
}

TEST(ClientStreaming, CancellingTheCallAbandonsTheRequest) {
  FakePeer peer;
  Worker worker;
  auto client = make_client();
  ScriptedResponse silent;
  silent.never_answer = true;
  peer.push(silent);

  asio::cancellation_signal cancel;
  auto result = asio::co_spawn(worker.context(), client.post(stream_request(peer)),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(peer.wait_for_requests(1));
  asio::post(worker.context(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto response = Worker::wait(std::move(result));
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().connect);
  EXPECT_FALSE(response.error().timeout);
  EXPECT_TRUE(peer.wait_for_client_close());

  // The pool stays usable.
  EXPECT_TRUE(worker.run(fetch(client, stream_request(peer))));
}

TEST(ClientStreaming, EndingTheHeadWaitEndsACallOnlyBeforeItsHead) {
  FakePeer peer;
  Worker worker;
  auto client = make_client();
  ScriptedResponse silent;
  silent.never_answer = true;
  peer.push(silent);
  auto rest = peer.make_gate();
  peer.push(ScriptedResponse::sse({{"data: 1\n\n"}, {"data: [DONE]\n\n", {}, rest}}));

  // Waiting for its head: the call fails at once, as neither a time limit
  // nor a connect failure, and its connection closes.
  asio::cancellation_signal head_wait;
  auto request = stream_request(peer);
  request.head_cancellation = head_wait.slot();
  auto waiting = asio::co_spawn(worker.context(), client.post(std::move(request)), asio::use_future);
  ASSERT_TRUE(peer.wait_for_requests(1));
  asio::post(worker.context(), [&] { head_wait.emit(asio::cancellation_type::terminal); });
  auto ended = Worker::wait(std::move(waiting));
  ASSERT_FALSE(ended);
  EXPECT_FALSE(ended.error().connect);
  EXPECT_FALSE(ended.error().timeout);
  EXPECT_TRUE(peer.wait_for_client_close());

  // Once the head is in, the signal changes nothing: the body arrives whole.
  asio::cancellation_signal late;
  auto task = [&]() -> asio::awaitable<std::string> {
    auto call = stream_request(peer);
    call.head_cancellation = late.slot();
    auto response = co_await client.post(std::move(call));
    if (!response) {
      co_return "failed: " + response.error().chain();
    }
    late.emit(asio::cancellation_type::terminal);
    rest->release();
    auto body = co_await response->body->read_all();
    co_return body ? *body : "failed: " + body.error().chain();
  };
  EXPECT_EQ(worker.run(task()), "data: 1\n\ndata: [DONE]\n\n");
}

TEST(ClientStreaming, StreamingCallsGetEveryByteThroughTheirSmallBuffer) {
  FakePeer peer;
  Worker worker;
  auto client = make_client();
  std::string big = "data: ";
  for (std::size_t i = 0; big.size() < 200'000; ++i) {
    big += static_cast<char>('a' + i % 26);
  }
  big += "\n\n";
  // A whole answer first: its handle, kept for reuse, has a buffer of another size.
  ASSERT_TRUE(worker.run(fetch(client, stream_request(peer))));
  peer.push(ScriptedResponse::sse({{"data: 1\n\n"}, {big}, {"data: [DONE]\n\n"}}));
  auto request = stream_request(peer);
  request.streaming = true;
  auto task = [&]() -> asio::awaitable<std::string> {
    auto response = co_await client.post(std::move(request));
    if (!response) {
      co_return "failed: " + response.error().chain();
    }
    auto all = co_await response->body->read_all();
    co_return all ? *all : "failed: " + all.error().chain();
  };
  EXPECT_EQ(worker.run(task()), "data: 1\n\n" + big + "data: [DONE]\n\n");
  // And a whole answer after it.
  peer.push(ScriptedResponse::json(200, "{\"after\":true}"));
  auto after = worker.run(fetch(client, stream_request(peer)));
  ASSERT_TRUE(after) << after.error().chain();
  EXPECT_EQ(after->body, "{\"after\":true}");
}

TEST(ClientStreaming, DroppingOrCancellingTheBodyClosesTheConnection) {
  struct Case {
    std::string_view name;
    bool cancel_next;  // else the body is dropped after the first chunk
  };
  for (const Case& c : {Case{"body dropped", false}, Case{"pending next() cancelled", true}}) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    Worker worker;
    auto client = make_client();
    auto gate = peer.make_gate();  // never opened
    // The second event arrives while the first is not taken: curl holds it
    // for the paused transfer when the body goes.
    peer.push(ScriptedResponse::sse({{"data: 1\n\n"}, {"data: 2\n\n"}, {"data: 3\n\n", {}, gate}}));

    std::unique_ptr<ResponseBody> body;
    auto start = [&]() -> asio::awaitable<bool> {
      auto response = co_await client.post(stream_request(peer));
      if (!response) {
        co_return false;
      }
      body = std::move(response->body);
      auto first = co_await body->next();
      // The second event may come in the same chunk.
      co_return first&&* first && (*first)->starts_with("data: 1\n\n");
    };
    ASSERT_TRUE(worker.run(start()));

    if (c.cancel_next) {
      // The second event may be waiting already and answer the first next()
      // before the cancellation lands; the one after it must wait for the
      // gate, so it is the one cancelled.
      for (int round = 0;; ++round) {
        asio::cancellation_signal cancel;
        auto next = asio::co_spawn(worker.context(), body->next(),
                                   asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
        asio::post(worker.context(), [&] { cancel.emit(asio::cancellation_type::terminal); });
        auto item = Worker::wait(std::move(next));
        if (!item) {
          EXPECT_TRUE(item.error().body);
          break;
        }
        ASSERT_EQ(round, 0) << "only the second event may come before the cancellation";
        ASSERT_TRUE(*item && (*item)->starts_with("data: 2\n\n"));
      }
    }
    auto drop = [&]() -> asio::awaitable<void> {
      body.reset();
      co_return;
    };
    worker.run(drop());
    EXPECT_TRUE(peer.wait_for_client_close());

    // The next call on the same pool (and the same recycled handle) sees
    // nothing of the abandoned one.
    peer.push(ScriptedResponse::json(200, R"({"next":true})"));
    auto next = worker.run(fetch(client, stream_request(peer)));
    ASSERT_TRUE(next) << next.error().chain();
    EXPECT_EQ(next->status, 200u);
    EXPECT_EQ(next->body, R"({"next":true})");
    // The pool still knows the new connection is free between calls: they
    // share it rather than each opening one.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(worker.run(fetch(client, stream_request(peer))));
    }
    EXPECT_EQ(peer.connections(), 2u);
  }
}

}  // namespace
}  // namespace wardline::client::testing
