#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "http/message.hpp"
#include "http/server.hpp"
#include "roads/app_state.hpp"

namespace wardline::server {

// Parses "IPv4:port" or "[IPv6]:port"; host names are not resolved.
std::expected<boost::asio::ip::tcp::endpoint, error::Error> parse_bind_address(std::string_view text);

// Whether a browser origin may call the proxy: loopback hosts always, others
// when listed in `server.allowed_origins` ("*" lists every origin).
bool origin_allowed(std::string_view origin, const config::ServerConfig& server);

// Whether a request's Host (HTTP/2: :authority) names this proxy, so that a
// page on a foreign name that resolves to loopback (DNS rebinding) is kept
// out: loopback names and addresses always, the bound address when it is not
// a wildcard, and hosts listed in `server.allowed_hosts` ("*" lists every
// host). ASCII case and the port are ignored.
bool host_allowed(std::string_view host, const config::ServerConfig& server);

// The router behind the host check, the CORS layer and the origin check.
boost::asio::awaitable<http::Response> route(std::shared_ptr<const AppState> state, http::Request request);

class RunningServer;

struct RunOptions {
  std::size_t workers = 0;  // worker threads; 0: one per processor
  // Check the local model server at start-up and, after a call failed, in
  // the background until it answers. Off, it is never asked but by requests
  // and its state stays unknown.
  bool watch_local = true;
};

class Server {
 public:
  static std::expected<Server, error::Error> create(config::Config config);

  const AppState& state() const { return *state_; }
  const boost::asio::ip::tcp::endpoint& addr() const { return addr_; }

  // Builds the router, logs the start line, binds, starts serving and
  // watching the local model. Returns once accepting.
  std::expected<std::unique_ptr<RunningServer>, error::Error> run(RunOptions options = {}) &&;

 private:
  Server(std::unique_ptr<AppState> state, boost::asio::ip::tcp::endpoint addr)
      : state_(std::move(state)), addr_(addr) {}

  std::unique_ptr<AppState> state_;
  boost::asio::ip::tcp::endpoint addr_;
};

// A serving server: its workers, listener and the router's state.
class RunningServer {
 public:
  RunningServer(std::unique_ptr<http::Workers> workers, std::shared_ptr<const AppState> state);
  ~RunningServer();

  std::uint16_t port() const;
  const AppState& state() const { return *state_; }
  http::Server& http() { return *http_; }

  // Stops accepting and waits up to `grace` for the requests in flight to
  // finish, a short step at a time spent in `pause`; a pause that returns
  // true ends the wait at once, and drain returns false.
  bool drain(std::chrono::milliseconds grace, const std::function<bool(std::chrono::milliseconds)>& pause);
  // Drains within `grace`, then closes what is left and stops the workers.
  void shutdown(std::chrono::milliseconds grace);
  std::size_t active_requests() const;

 private:
  friend class Server;
  std::unique_ptr<http::Workers> workers_;
  std::shared_ptr<const AppState> state_;
  std::unique_ptr<http::Server> http_;
  bool stopped_ = false;
};

}  // namespace wardline::server
