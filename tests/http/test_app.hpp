#pragma once

// A real server on 127.0.0.1 (port 0) with a test application whose requests,
// cancellations and body streams the tests observe through a `Probe`.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server.hpp"
#include "support/test_client.hpp"

namespace wardline::http::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr auto kWait = 10s;

// Polls `pred` until it holds; for conditions no one signals.
template <class F>
bool eventually(F pred, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Polls `value` until it has not changed for `quiet`, and returns it: how far a
// producer got before something held it back.
template <class F>
auto wait_until_stable(F value, std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
                       std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto last = value();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto now = value();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      break;
    }
  }
  return last;
}

// What the application saw, shared with the test thread.
class Probe {
 public:
  template <class F>
  void update(F f) {
    std::lock_guard lock(mutex_);
    f(*this);
    changed_.notify_all();
  }
  // Waits until `pred(*this)` holds.
  template <class F>
  bool wait(F pred, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(*this); });
  }
  template <class F>
  auto read(F f) {
    std::lock_guard lock(mutex_);
    return f(*this);
  }

  std::vector<Request> requests;
  int handlers_waiting = 0;
  int handlers_cancelled = 0;
  int next_calls = 0;
  int next_cancelled = 0;
  int streams_destroyed = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Items the test hands to body streams, from its own thread; each item goes
// to one of the streams waiting (or the next to ask).
class Feed {
 public:
  void push(StreamItem item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    for (const Waiter& w : waiters_) {
      asio::post(w.executor, [timer = w.timer] { timer->cancel(); });
    }
  }

  // Runs on the connection's worker; nullopt when cancelled.
  asio::awaitable<std::optional<StreamItem>> take() {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::steady_clock::time_point::max());
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          StreamItem item = std::move(items_.front());
          items_.pop_front();
          co_return item;
        }
        waiters_.push_back({executor, timer});
      }
      {
        // Leaves the list however the wait ends, even when the frame is destroyed with its context.
        Unregister unregister{this, timer};
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        co_return std::nullopt;
      }
    }
  }

 private:
  struct Waiter {
    asio::any_io_executor executor;
    std::shared_ptr<asio::steady_timer> timer;
  };
  struct Unregister {
    Feed* feed;
    std::shared_ptr<asio::steady_timer> timer;
    ~Unregister() {
      std::lock_guard lock(feed->mutex_);
      std::erase_if(feed->waiters_, [&](const Waiter& w) { return w.timer == timer; });
    }
  };
  std::mutex mutex_;
  std::deque<StreamItem> items_;
  std::vector<Waiter> waiters_;
};

// A body stream fed by the test; records its calls, cancellation and end of life.
class FedStream : public BodyStream {
 public:
  FedStream(std::shared_ptr<Probe> probe, std::shared_ptr<Feed> feed)
      : probe_(std::move(probe)), feed_(std::move(feed)) {}
  ~FedStream() override {
    probe_->update([](Probe& p) { ++p.streams_destroyed; });
  }
  asio::awaitable<StreamItem> next() override {
    probe_->update([](Probe& p) { ++p.next_calls; });
    std::optional<StreamItem> item = co_await feed_->take();
    if (!item) {
      probe_->update([](Probe& p) { ++p.next_cancelled; });
      co_return StreamEnd{};
    }
    co_return std::move(*item);
  }

 private:
  std::shared_ptr<Probe> probe_;
  std::shared_ptr<Feed> feed_;
};

// A body stream that hands out `count` chunks of `size` bytes as fast as it is asked.
class CountingStream : public BodyStream {
 public:
  CountingStream(std::shared_ptr<Probe> probe, std::size_t size, std::size_t count)
      : probe_(std::move(probe)), size_(size), count_(count) {}
  ~CountingStream() override {
    probe_->update([](Probe& p) { ++p.streams_destroyed; });
  }
  asio::awaitable<StreamItem> next() override {
    probe_->update([](Probe& p) { ++p.next_calls; });
    if (sent_ == count_) {
      co_return StreamEnd{};
    }
    // Each chunk is filled with its own letter so that loss or reordering shows.
    co_return std::string(size_, static_cast<char>('a' + sent_++ % 26));
  }

 private:
  std::shared_ptr<Probe> probe_;
  std::size_t size_;
  std::size_t count_;
  std::size_t sent_ = 0;
};

inline std::string counting_body(std::size_t size, std::size_t count) {
  std::string body;
  for (std::size_t i = 0; i < count; ++i) {
    body.append(size, static_cast<char>('a' + i % 26));
  }
  return body;
}

// The application of these tests, by path:
//   /wait      waits (up to a minute) and records whether it was cancelled
//   /stream?F  streams what the test pushes into the feed named F (`feed` is the one named "")
//   /count?S,N streams N chunks of S bytes as fast as asked
//   /big?N     N bytes in one body
//   /throw     throws
//   /passed/refuse  413 without taking the body, for a server that passes
//              bodies on as they arrive (ServerLimits::stream_body)
//   /bad-header?K  200 with a header field that cannot be sent: K "ctl" (a control
//              byte in the value) or "huge" (a 100 KiB value, over nghttp2's field block)
//   anything else: 200 with "ok", the request recorded (a body passed on as it
//              arrives is read whole first)
// Feeds by name, for tests that stream on several requests at once.
class Feeds {
 public:
  std::shared_ptr<Feed> get(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto& feed = feeds_[name];
    if (!feed) {
      feed = std::make_shared<Feed>();
    }
    return feed;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Feed>> feeds_;
};

inline Handler make_app(std::shared_ptr<Probe> probe, std::shared_ptr<Feeds> feeds) {
  return [probe, feeds](Request request) -> asio::awaitable<Response> {
    const std::string_view path = request.path();
    const std::string query = request.target.substr(std::min(request.target.size(), path.size() + 1));
    if (path == "/wait") {
      probe->update([](Probe& p) { ++p.handlers_waiting; });
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::minutes(1));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        probe->update([](Probe& p) { ++p.handlers_cancelled; });
      }
      co_return Response::text(200, "text/plain", "waited");
    }
    if (path == "/stream" || path == "/count") {
      Response response;
      response.headers.add("content-type", "text/event-stream");
      if (path == "/stream") {
        response.stream = std::make_unique<FedStream>(probe, feeds->get(query));
      } else {
        const auto comma = query.find(',');
        response.stream = std::make_unique<CountingStream>(probe, std::stoul(query.substr(0, comma)),
                                                           std::stoul(query.substr(comma + 1)));
      }
      co_return response;
    }
    if (path == "/big") {
      co_return Response::text(200, "application/octet-stream", counting_body(std::stoul(query), 1));
    }
    if (path == "/bad-header") {
      Response response = Response::text(200, "text/plain", "ok");
      response.headers.add("x-bad", query == "ctl" ? std::string("a\x01b") : std::string(100 * 1024, 'h'));
      co_return response;
    }
    if (path == "/throw") {
      throw std::runtime_error("handler failure");
    }
    if (request.body_stream) {
      if (path == "/passed/refuse") {
        co_return Response::text(413, "text/plain", "too large");
      }
      for (;;) {
        StreamItem item = co_await request.body_stream->next();
        if (auto* piece = std::get_if<std::string>(&item)) {
          request.body += *piece;
        } else if (std::holds_alternative<StreamEnd>(item)) {
          break;
        } else {
          co_return Response::text(400, "text/plain", "body broke off");
        }
      }
      request.body_stream.reset();
    }
    const bool too_large = request.body_status == BodyStatus::TooLarge;
    probe->update([&](Probe& p) { p.requests.push_back(request); });
    if (too_large) {
      co_return Response::text(413, "text/plain", "too large");
    }
    Response response = Response::text(200, "text/plain", "ok");
    response.headers.add("x-request-body-size", std::to_string(request.body.size()));
    co_return response;
  };
}

// A server on two workers running `make_app`.
class TestServer {
 public:
  explicit TestServer(ServerLimits limits = {}, std::size_t workers = 2)
      : probe(std::make_shared<Probe>()),
        feeds(std::make_shared<Feeds>()),
        feed(feeds->get("")),
        workers_(workers),
        server_(workers_, make_app(probe, feeds), limits) {
    auto listening = server_.listen({asio::ip::address_v4::loopback(), 0});
    EXPECT_TRUE(listening.has_value());
    server_.start();
    workers_.start();
  }
  ~TestServer() {
    server_.close_all();
    workers_.stop();
  }

  std::uint16_t port() const { return server_.local_endpoint().port(); }
  Server& server() { return server_; }

  std::shared_ptr<Probe> probe;
  std::shared_ptr<Feeds> feeds;
  std::shared_ptr<Feed> feed;

 private:
  Workers workers_;
  Server server_;
};

}  // namespace wardline::http::testing
