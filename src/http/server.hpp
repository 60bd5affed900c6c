#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/message.hpp"

namespace wardline::http {

// The application: one call per request, on the connection's worker thread.
// It must honour terminal cancellation (the client went away).
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

struct ServerLimits {
  std::size_t max_head_bytes = 64 * 1024;          // larger heads get 431
  std::size_t max_head_fields = 1'000;             // heads with more fields get 431
  std::size_t max_body_bytes = 2 * 1024 * 1024;    // larger bodies: BodyStatus::TooLarge
  std::chrono::milliseconds head_timeout{30'000};  // to receive a whole request head
  // Keep-alive between requests, and the longest wait for the client without
  // progress: a request body that stops arriving, a response it does not take
  // (HTTP/1.1: a write; HTTP/2: per stream, and per connection for all streams).
  std::chrono::milliseconds idle_timeout{60'000};
  std::size_t max_connections_per_worker = 10'000;
  // Request bodies held in memory: per connection (an HTTP/2 stream that would
  // pass it is refused) and for the whole server (new requests with bodies get
  // 503 until bodies in flight are released).
  std::size_t max_connection_body_bytes = 8 * 1024 * 1024;
  std::size_t max_buffered_body_bytes = 256 * 1024 * 1024;
  // The budget behind `max_buffered_body_bytes`, when the application shares
  // it (to charge the answers it holds whole); else the server makes its own.
  std::shared_ptr<MemoryBudget> budget;
  // Requests whose body is handed to the handler as it arrives (through
  // `Request::body_stream`), decided from the head alone: neither body
  // limit nor budget applies to them, the handler bounds them itself. Their
  // bytes are read from the client only as the handler takes them.
  std::function<bool(const Request& head)> stream_body;
  // HTTP/2
  std::uint32_t h2_max_concurrent_streams = 100;
  std::uint32_t h2_stream_window = 64 * 1024;
  std::uint32_t h2_connection_window = 1024 * 1024;
  std::uint32_t h2_max_resets_per_window = 200;  // more RST_STREAMs per window → GOAWAY
  std::chrono::milliseconds h2_reset_window{10'000};
};

// One io_context per worker thread.
class Workers {
 public:
  explicit Workers(std::size_t count);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
  // Starts one thread per context; returns at once.
  void start();
  // Stops every context and joins the threads.
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>> guards_;
};

// Accepts TCP connections on one address and serves HTTP/1.1 and cleartext
// HTTP/2 (recognised by the client preface) on each, handing connections to
// the workers in turn.
class Server {
 public:
  Server(Workers& workers, Handler handler, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; an error leaves nothing open.
  std::expected<void, std::error_code> listen(const boost::asio::ip::tcp::endpoint& endpoint);
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Starts accepting (on the first worker); returns at once.
  void start();
  // Stops accepting new connections and closes idle ones; requests and
  // streams in flight go on.
  void stop_accepting();
  // Number of requests whose response has not been fully written yet.
  std::size_t active_requests() const;
  // Closes every connection at once.
  void close_all();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace wardline::http
