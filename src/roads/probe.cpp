/*
 * Checks in the background whether a host and port accept a TCP connection and writes the verdict
 * to the log. The public function spawns a detached coroutine, which races the connection attempt
 * against a timer. The attempt reports through a string: empty for success, otherwise the reason
 * it failed. Nothing goes back to the caller, and the target is passed by value so that it lives
 * in the coroutine's own frame.
 */
#include "roads/probe.hpp"

#include <chrono>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"

namespace wardline::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Errors come back as the first tuple element instead of being thrown, so a refused address does
// not end the loop in attempt.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Resolves and connects; an empty text means a connection opened.
asio::awaitable<std::string> attempt(std::string target) {
  // The last colon marks the port: "[::1]:443" splits into "[::1]" and "443".
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) {
    co_return "invalid socket address";
  }
  std::string host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  // The brackets belong to URL syntax; the resolver takes the bare address "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto executor = co_await asio::this_coro::executor;
  // Asio resolves on its own background thread, off the workers.
  tcp::resolver resolver(executor);
  auto [resolve_error, results] = co_await resolver.async_resolve(host, port, kUse);
  if (resolve_error) {
    co_return resolve_error.message();
  }
  if (results.empty()) {
    co_return "could not resolve to any address";
  }
  std::string last_error;
  // Addresses are tried in turn; if none connects, the last one's error is reported.
  for (const auto& entry : results) {
    tcp::socket socket(executor);
    auto [connect_error] = co_await socket.async_connect(entry.endpoint(), kUse);
    if (!connect_error) {
      co_return std::string();
    }
    last_error = connect_error.message();
  }
  co_return last_error;
}

asio::awaitable<void> run_probe(std::string target) {
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(5));
  // The first side to finish cancels the other; index 1 means the timer won.
  auto outcome = co_await (attempt(target) || limit.async_wait(kUse));
  if (outcome.index() == 1) {
    log::error(log::kServer, "TCP probe {} \u2192 timed out (5s)", target);
  } else if (const auto& error = std::get<0>(outcome); error.empty()) {
    log::info(log::kServer, "TCP probe {} \u2192 reachable", target);
  } else {
    log::error(log::kServer, "TCP probe {} \u2192 unreachable: {}", target, error);
  }
}

}  // namespace

void probe_upstream(asio::any_io_executor executor, std::string target) {
  asio::co_spawn(executor, run_probe(std::move(target)), asio::detached);
}

}  // namespace wardline::server
