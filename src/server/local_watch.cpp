/*
 * Tracks whether the local model server answers, so that requests can go remote while it does not.
 * start() launches one thread and a first check; that check, or a call reported through
 * call_failed(), marks the server down and begins a back-off loop, which asks for the models list
 * until an answer marks it up again. The state is an atomic shared with calling threads, while the
 * flag that keeps the loop single is touched on the watch's own thread.
 */
#include "server/local_watch.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "server/road_support.hpp"

namespace wardline::server {
namespace asio = boost::asio;
using log::kServer;

std::string_view local_state_name(LocalState state) {
  switch (state) {
    case LocalState::Up:
      return "up";
    case LocalState::Down:
      return "down";
    case LocalState::Unknown:
      break;
  }
  return "unknown";
}

std::string models_url(std::string_view endpoint) {
  constexpr std::string_view kChat = "/chat/completions";
  // The query is cut first: an endpoint ending in "/chat/completions?x=1" would fail the suffix
  // test below.
  const auto query = endpoint.find_first_of("?#");
  const std::string_view path = endpoint.substr(0, query);
  if (path.ends_with(kChat)) {
    return std::string(path.substr(0, path.size() - kChat.size())) + "/models";
  }
  // After "http", scheme_end is 4 and the search for '/' starts at 7, past the slashes of "://";
  // with no later slash the whole path is kept.
  const auto scheme_end = path.find("://");
  const auto authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  return std::string(path.substr(0, path.find('/', authority))) + "/v1/models";
}

// Only the copy for the logs is redacted; the models URL is built from the endpoint as given.
LocalWatch::LocalWatch(std::string endpoint)
    : endpoint_(client::redact_url(endpoint)), models_url_(models_url(endpoint)) {}

LocalWatch::~LocalWatch() { stop(); }

std::expected<void, std::string> LocalWatch::start() {
  if (thread_) {
    return {};
  }
  client::ClientOptions options;
  options.total_timeout = kCheckTimeout;
  options.connect_timeout = kCheckTimeout;
  auto created = client::HttpClient::create(options);
  if (!created) {
    return std::unexpected(std::move(created.error()));
  }
  client_ = std::make_unique<client::HttpClient>(std::move(*created));
  thread_ = std::make_unique<http::Workers>(1);
  thread_->start();
  // Set once thread_ exists, because call_failed() uses that pointer after reading true here.
  started_.store(true);
  asio::co_spawn(thread_->context(0), first_check(), asio::detached);
  return {};
}

void LocalWatch::stop() {
  started_.store(false);
  if (thread_) {
    thread_->stop();
  }
}

void LocalWatch::call_failed() {
  if (!started_.load()) {
    return;
  }
  // The exchange lets just one of several calls failing together log the change.
  if (state_.exchange(LocalState::Down) != LocalState::Down) {
    log::info(kServer, "Local model down: requests go remote until it answers at {}", endpoint_);
  }
  // Posted because backing_off_ is a plain bool that belongs to the watch's thread.
  asio::post(thread_->context(0), [this] { ensure_backing_off(); });
}

void LocalWatch::ensure_backing_off() {
  if (!backing_off_) {
    backing_off_ = true;
    asio::co_spawn(thread_->context(0), back_off(), asio::detached);
  }
}

asio::awaitable<void> LocalWatch::first_check() {
  const std::string failure = co_await check();
  if (failure.empty()) {
    // A call that failed meanwhile knows better.
    auto unknown = LocalState::Unknown;
    state_.compare_exchange_strong(unknown, LocalState::Up);
    log::info(kServer, "Local model: reachable at {}", endpoint_);
    co_return;
  }
  state_.store(LocalState::Down);
  log::warn(kServer, "Local model not reachable at {} ({}): requests go remote until it answers", endpoint_, failure);
  ensure_backing_off();
}

asio::awaitable<void> LocalWatch::back_off() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto delay = kFirstBackOff;
  for (;;) {
    timer.expires_after(delay);
    // as_tuple turns a timer error into a result, dropped here, instead of an exception.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const std::string failure = co_await check();
    if (failure.empty()) {
      state_.store(LocalState::Up);
      // No co_await separates this from the store above, so an ensure_backing_off() posted by a
      // new failure finds it false and starts a fresh loop.
      backing_off_ = false;
      log::info(kServer, "Local model: reachable again at {}", endpoint_);
      co_return;
    }
    // From 1 s with a 60 s cap, the waits run 1, 2, 4, 8, 16, 32, then 60.
    delay = std::min(delay * 2, kMaxBackOff);
    log::debug(kServer, "Local model still not reachable at {} ({}); next check in {} s", endpoint_, failure,
               delay.count() / 1000);
  }
}

asio::awaitable<std::string> LocalWatch::check() {
  client::ClientRequest request;
  request.url = models_url_;
  request.head_timeout = kCheckTimeout;
  auto answer = co_await client_->get(std::move(request));
  if (!answer) {
    const auto& failure = answer.error();
    co_return failure.causes.empty() ? failure.description : failure.causes.back();
  }
  // Any answer but a server error: a server still loading its model answers 503.
  if (answer->status >= 500) {
    co_return "it answered " + status_text(answer->status);
  }
  co_return std::string();
}

}  // namespace wardline::server
