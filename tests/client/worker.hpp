/*
 * Lets a plain blocking test drive the client's coroutines. A Worker runs an io_context on its own
 * thread; a task is spawned there while the test thread waits on a future, so its value or
 * exception crosses over only when the task is done. A client that cannot be made, or a task that
 * overruns its limit, aborts the program.
 */
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "client/client.hpp"

namespace wardline::client::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context run by its own thread, like one worker of the server.
class Worker {
 public:
  Worker() : thread_([this] { context_.run(); }) {}
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  asio::io_context& context() { return context_; }

  // Does not drain the queue: handlers still waiting are not run. A second call, such as the
  // destructor's after an explicit stop, finds no thread to join.
  void stop() {
    guard_.reset();
    context_.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Runs the task on the worker and waits for its result; a task that hangs
  // ends the test program rather than the whole suite waiting.
  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 10s) {
    return wait(asio::co_spawn(context_, std::move(task), asio::use_future), limit);
  }

  template <typename T>
  static T wait(std::future<T> future, std::chrono::milliseconds limit = 10s) {
    if (future.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "a client task did not finish in time\n");
      std::abort();
    }
    return future.get();
  }

 private:
  asio::io_context context_{1};
  // Keeps run() from returning while no task is pending, as before the first one is spawned.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{context_.get_executor()};
  // Declared last, so the context and its guard exist before the thread starts to use them.
  std::thread thread_;
};

inline HttpClient make_client(ClientOptions options = {}) {
  auto client = HttpClient::create(options);
  if (!client) {
    std::fprintf(stderr, "cannot create the client: %s\n", client.error().c_str());
    std::abort();
  }
  return std::move(*client);
}

// A response read whole.
struct Exchange {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> request_id;
  std::string body;
};

// Client and request are taken by value because the coroutine body starts only when awaited or
// spawned; references could be gone by then.
inline asio::awaitable<std::expected<Exchange, ClientError>> fetch(HttpClient client, ClientRequest request) {
  auto response = co_await client.post(std::move(request));
  if (!response) {
    co_return std::unexpected(response.error());
  }
  auto body = co_await response->body->read_all();
  if (!body) {
    co_return std::unexpected(body.error());
  }
  co_return Exchange{response->status, response->headers, response->header("X-Request-Id"), std::move(*body)};
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      // Copied at once, as the setenv below may invalidate the pointer from getenv.
      old_ = old;
    }
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Read again in the destructor, so the name must outlive the object, as a literal does.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace wardline::client::testing
