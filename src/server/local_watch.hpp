#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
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
  Down,     // a call could not reach it: requests go remote until a check does
};
// "unknown", "up", "down", as /health and the status page name them.
std::string_view local_state_name(LocalState state);

// The address a local server lists its models at: the chat-completions
// endpoint with "/chat/completions" replaced by "/models", else "/v1/models"
// on the endpoint's origin.
std::string models_url(std::string_view endpoint);

// Keeps track of the local model server. A call that cannot connect or times
// out marks it down; while it is down the router sends nothing there and a
// background check asks it for its models list after 1 s, then after twice
// as long each time (at most 60 s) until it answers. Checks run on a thread of
// their own, never on a worker; the request path only reads an atomic.
class LocalWatch {
 public:
  static constexpr std::chrono::milliseconds kFirstBackOff{1'000};
  static constexpr std::chrono::milliseconds kMaxBackOff{60'000};
  // Time a check gives the server to answer.
  static constexpr std::chrono::milliseconds kCheckTimeout{5'000};

  explicit LocalWatch(std::string endpoint);
  ~LocalWatch();
  LocalWatch(const LocalWatch&) = delete;
  LocalWatch& operator=(const LocalWatch&) = delete;

  LocalState state() const { return state_.load(std::memory_order_relaxed); }
  // False while the server is known to be down.
  bool available() const { return state() != LocalState::Down; }

  // Starts the checking thread and checks the server once, logging whether it
  // is reachable. Without it the state stays unknown and failed calls start
  // no back-off.
  std::expected<void, std::string> start();
  // Stops checking; waits for the thread.
  void stop();

  // A call to the local model could not connect or got no answer in time.
  void call_failed();

 private:
  boost::asio::awaitable<void> first_check();
  boost::asio::awaitable<void> back_off();
  // Empty when the server answered, else why not.
  boost::asio::awaitable<std::string> check();
  // Starts the back-off loop unless one runs; on the watch's thread only.
  void ensure_backing_off();

  std::string endpoint_;    // as logs show it (user information masked)
  std::string models_url_;  // what a check asks for
  std::atomic<LocalState> state_{LocalState::Unknown};
  std::atomic<bool> started_{false};
  bool backing_off_ = false;  // on the watch's thread only
  std::unique_ptr<client::HttpClient> client_;
  std::unique_ptr<http::Workers> thread_;
};

}  // namespace wardline::server
