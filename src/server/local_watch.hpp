#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"
#include "http/server.hpp"

namespace wardline::server {

// Whether the local model server answers, as far as wardline knows.
enum class LocalState : std::uint8_t {
  Unknown,  // not checked yet
  Up,       // the last check or call reached it
  Down,     // a call got no answer: requests go remote until a check or a call gets one
};
// "unknown", "up", "down", as /health and the status page name them.
std::string_view local_state_name(LocalState state);

// The address a local server lists its models at: the chat-completions
// endpoint with "/chat/completions" replaced by "/models", else "/v1/models"
// on the endpoint's origin.
std::string models_url(std::string_view endpoint);

// The body of the check that asks the local server for a chat completion:
// one user message, one token.
std::string chat_check_body(std::string_view model);

struct LocalWatchOptions {
  std::chrono::milliseconds first_back_off{1'000};
  std::chrono::milliseconds max_back_off{60'000};
  // Time a check gives the server to answer.
  std::chrono::milliseconds check_timeout{5'000};
  // Waits out one back-off delay on the watch's thread; empty: a steady timer.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause;
};

// Keeps track of the local model server. A chat call that cannot connect or
// gets no answer in time marks it down; while it is down the router sends
// nothing there and a background check asks it again after 1 s, then after
// twice as long after each failed check (at most 60 s). That check is the
// smallest chat completion: a server whose slots are all busy still lists its
// models while its chat requests hang, so only a chat answer (a check's or a
// request's) brings it back, and only a chat answer resets the back-off to
// 1 s. A server found unreachable at start-up, before any call, is checked by
// its models list. Checks run on a thread of their own, never on a worker;
// the request path only touches atomics.
class LocalWatch {
 public:
  LocalWatch(std::string endpoint, std::string model, LocalWatchOptions options = {});
  ~LocalWatch();
  LocalWatch(const LocalWatch&) = delete;
  LocalWatch& operator=(const LocalWatch&) = delete;

  LocalState state() const { return state_.load(std::memory_order_relaxed); }
  // False while the server is known to be down.
  bool available() const { return state() != LocalState::Down; }

  // Starts the checking thread and checks the server once, logging whether it
  // is reachable. Without it the state stays unknown and calls change nothing.
  std::expected<void, std::string> start();
  // Stops checking; waits for the thread.
  void stop();

  // A chat call to the local model could not connect or got no answer in time.
  void call_failed();
  // A chat call to the local model got an answer head with `status`. Unless
  // the server refused it (5xx, 429), the server is up and the back-off
  // starts again from 1 s.
  void call_answered(unsigned status);

 private:
  boost::asio::awaitable<void> first_check();
  boost::asio::awaitable<void> back_off();
  // Empty when the server answered, else why not.
  boost::asio::awaitable<std::string> check(bool chat);
  // Starts the back-off loop unless one runs; on the watch's thread only.
  void ensure_backing_off();

  std::string endpoint_;    // as logs show it (user information masked)
  std::string chat_url_;    // what a chat check posts to
  std::string models_url_;  // what a models check asks for
  std::string check_body_;
  LocalWatchOptions options_;
  std::atomic<LocalState> state_{LocalState::Unknown};
  // A chat call failed and no chat answer came since: checks ask for one.
  std::atomic<bool> chat_failed_{false};
  // The next back-off delay.
  std::atomic<std::chrono::milliseconds> delay_;
  std::atomic<bool> started_{false};
  bool backing_off_ = false;  // on the watch's thread only
  std::unique_ptr<client::HttpClient> client_;
  std::unique_ptr<http::Workers> thread_;
};

}  // namespace wardline::server
