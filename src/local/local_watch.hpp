#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "client/client.hpp"
#include "http/server.hpp"
#include "ledger/outcome.hpp"
#include "local/local_server.hpp"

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
  // llm.max_context: the largest window the local budget uses.
  std::uint64_t max_context = 8192;
  // The base URLs `llm.endpoint: auto` tries, in order; empty: usual_local_addresses().
  std::vector<std::string> addresses;
  std::chrono::milliseconds first_back_off{1'000};
  std::chrono::milliseconds max_back_off{60'000};
  // Time a check gives the server to answer.
  std::chrono::milliseconds check_timeout{5'000};
  // Waits out one back-off delay on the watch's thread; empty: a steady timer.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause;
};

class LocalWatch;
class HeadWaits;
struct HeadWaitsAnchor;

// A fast-local request's wait for the local server's answer head, made on the
// request's worker before its call, with `slot()` as the call's
// `head_cancellation`. When the watch marks the server down meanwhile (another
// call could not connect or got no head in time), the signal ends the call at
// once and `released()` says why, so the request goes remote as its own head
// time limit would have sent it. Lives on its worker's thread, in that
// worker's list (no lock), until it is destroyed; without a started watch it
// is never released.
class HeadWait {
 public:
  HeadWait(LocalWatch& watch, const boost::asio::any_io_executor& executor);
  ~HeadWait();
  HeadWait(const HeadWait&) = delete;
  HeadWait& operator=(const HeadWait&) = delete;

  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  // Timeout or Connect, as the failure that marked the server down; none
  // while the wait was not released.
  std::optional<ledger::Fallback> released() const { return released_; }
  // The cause a released request's fallback logs.
  static std::string_view cause(ledger::Fallback reason);

 private:
  friend class HeadWaits;

  std::uint64_t watch_;
  HeadWaits* list_ = nullptr;
  HeadWait* prev_ = nullptr;
  HeadWait* next_ = nullptr;
  boost::asio::cancellation_signal signal_;
  std::optional<ledger::Fallback> released_;
};

// Keeps track of the local model server: which one it is, and whether it
// answers. With `llm.endpoint: auto` the start-up check and every back-off
// check look for a server at the usual addresses (LocalWatchOptions::addresses)
// and take the first that lists a model; until one is found the router sends
// nothing local. Whenever a check finds the server answering, it reads what
// the server says of itself: its kind, the model (`llm.model: auto`) and its
// context window (LocalServerInfo), which the request path reads through
// `server()`. A server that answers "Loading model" is checked again after
// the first back-off delay, never longer. A chat call that cannot connect or
// gets no answer in time marks it down; while it is down the router sends
// nothing there and a background check asks it again after 1 s, then after
// twice as long after each failed check (at most 60 s). That check is the
// smallest chat completion: a server whose slots are all busy still lists its
// models while its chat requests hang, so only a chat answer (a check's or a
// request's) brings it back, and only a chat answer resets the back-off to
// 1 s. A server found unreachable at start-up, before any call, is checked by
// its models list. Checks run on a thread of their own, never on a worker;
// the request path only touches atomics and its worker's HeadWait list. The
// call that marks the server down releases every HeadWait at once: the
// requests the router sent local before the mark stop waiting for a server
// that is not answering.
class LocalWatch {
 public:
  // `endpoint` and `model` as configured; either may be "auto".
  LocalWatch(std::string endpoint, std::string model, LocalWatchOptions options = {});
  ~LocalWatch();
  LocalWatch(const LocalWatch&) = delete;
  LocalWatch& operator=(const LocalWatch&) = delete;

  LocalState state() const { return state_.load(std::memory_order_relaxed); }
  // False while the server is known to be down.
  bool available() const { return state() != LocalState::Down; }
  // What is known of the server now; read once per request.
  std::shared_ptr<const LocalServerInfo> server() const;
  // Whether the router may send a request to `info` (found, and not down).
  bool usable(const LocalServerInfo& info) const { return info.found() && available(); }

  // Starts the checking thread and checks the server once, logging whether it
  // is reachable. Without it the state stays unknown and calls change nothing.
  std::expected<void, std::string> start();
  // Stops checking; waits for the thread.
  void stop();

  // A chat call to the local model could not connect or got no answer in
  // time (`failure.timeout`). Marking the server down releases the HeadWaits
  // of every worker, with the reason Timeout or Connect.
  void call_failed(const client::ClientError& failure);
  // A chat call to the local model got an answer head with `status`. Unless
  // the server refused it (5xx, 429), the server is up and the back-off
  // starts again from 1 s.
  void call_answered(unsigned status);

 private:
  // Why a check found the server not answering; empty when it answered.
  struct Failure {
    std::string why;
    bool loading = false;  // it said it is loading its model: checked again soon
  };

  boost::asio::awaitable<void> first_check();
  boost::asio::awaitable<void> back_off();
  // Asks the current server (a chat check or its models list, which also
  // updates what is known of it); with `auto`, first looks for one.
  boost::asio::awaitable<Failure> check(bool chat);
  boost::asio::awaitable<Failure> check_models(const LocalServerInfo& current);
  boost::asio::awaitable<Failure> check_chat(const LocalServerInfo& current);
  // Looks at the usual addresses; a server other than the current one
  // replaces it (and the outcome says so).
  boost::asio::awaitable<Failure> look_around(bool& switched);
  void set_server(LocalServerInfo info);
  // Starts the back-off loop unless one runs; on the watch's thread only.
  void ensure_backing_off();
  // Releases the HeadWaits of every worker that has had one, each on its own thread.
  void release_waits(ledger::Fallback reason);
  // A worker's list of HeadWaits, for release_waits.
  void add_list(std::weak_ptr<HeadWaitsAnchor> anchor);

  friend class HeadWait;
  friend class HeadWaits;

  const std::string configured_endpoint_;
  const std::string configured_model_;
  const bool auto_endpoint_;
  LocalWatchOptions options_;
  mutable std::mutex server_mutex_;
  std::shared_ptr<const LocalServerInfo> server_;
  std::atomic<LocalState> state_{LocalState::Unknown};
  // A chat call failed and no chat answer came since: checks ask for one.
  std::atomic<bool> chat_failed_{false};
  // The next back-off delay.
  std::atomic<std::chrono::milliseconds> delay_;
  std::atomic<bool> started_{false};
  // Why the server was last marked down: Timeout or Connect.
  std::atomic<ledger::Fallback> down_reason_{ledger::Fallback::Connect};
  // Names this watch in the workers' HeadWait lists.
  const std::uint64_t id_;
  std::mutex lists_mutex_;
  std::vector<std::weak_ptr<HeadWaitsAnchor>> lists_;
  bool backing_off_ = false;  // on the watch's thread only
  std::unique_ptr<client::HttpClient> client_;
  std::unique_ptr<http::Workers> thread_;
};

}  // namespace wardline::server
