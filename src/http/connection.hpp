#pragma once

// Pieces shared by the HTTP/1.1 and HTTP/2 sessions: the per-worker registry of
// connections, the input buffer, the deadline watchdog and response-header
// helpers. Everything here runs on the connection's worker thread unless noted.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/server.hpp"

namespace wardline::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class ConnectionBase;

// A worker's share of the server. `connections` and the list are touched only on
// the worker's thread; `active_requests` is read from any thread.
struct WorkerState {
  explicit WorkerState(asio::io_context& c) : context(c) {}

  asio::io_context& context;
  ConnectionBase* first = nullptr;  // open connections, linked through the connections
  std::size_t connections = 0;
  std::atomic<std::size_t> active_requests{0};
};

// What every connection of a server shares.
struct Shared {
  Shared(Handler h, ServerLimits l)
      : handler(std::move(h)),
        limits(l),
        budget(limits.budget ? limits.budget : std::make_shared<MemoryBudget>(limits.max_buffered_body_bytes)) {}

  Handler handler;
  ServerLimits limits;
  std::vector<std::unique_ptr<WorkerState>> workers;
  std::atomic<bool> stopping{false};
  std::shared_ptr<MemoryBudget> budget;  // request bodies and whole answers held, all connections
  // Open connections on all workers, and how many may be open: fewer than the
  // process may open descriptors, so that requests in flight still can (see
  // `Server::listen`).
  std::atomic<std::size_t> connections{0};
  std::size_t max_connections = SIZE_MAX;
};

// The bytes of one request body held in memory, charged to the server's
// budget (and the connection's, for HTTP/2) until released.
class BodyCharge {
 public:
  enum class Outcome { Charged, ConnectionFull, ServerFull };

  BodyCharge() = default;
  BodyCharge(Shared& shared, std::size_t* connection) : shared_(&shared), connection_(connection) {}
  BodyCharge(BodyCharge&& other) noexcept
      : shared_(std::exchange(other.shared_, nullptr)),
        connection_(std::exchange(other.connection_, nullptr)),
        bytes_(std::exchange(other.bytes_, 0)) {}
  BodyCharge& operator=(BodyCharge&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::exchange(other.shared_, nullptr);
      connection_ = std::exchange(other.connection_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~BodyCharge() { release(); }

  // Charges `n` more bytes unless a budget would be passed; then nothing changes.
  Outcome add(std::size_t n);
  // Whether the server's budget is spent (or would be by `n` more bytes).
  static bool server_full(const Shared& shared, std::size_t n = 0) { return shared.budget->full(n); }
  std::size_t bytes() const { return bytes_; }
  void release() noexcept;

 private:
  Shared* shared_ = nullptr;
  std::size_t* connection_ = nullptr;  // the connection's total, on its worker
  std::size_t bytes_ = 0;
};

// The answer to a request with a body while the server's body budget is spent.
inline constexpr std::string_view kServerBusyBody =
    R"({"error":{"message":"Too many request bodies in flight; retry shortly","type":"server_error","param":null,)"
    R"("code":"SERVER_BUSY"}})";

// The answers to a request head past the limits, and to a request that is
// not HTTP, in the shape API clients read.
inline constexpr std::string_view kHeadTooLargeBody =
    R"({"error":{"message":"Request header fields too large","type":"invalid_request_error","param":null,)"
    R"("code":"HEADERS_TOO_LARGE"}})";
inline constexpr std::string_view kBadRequestBody =
    R"({"error":{"message":"Malformed HTTP request","type":"invalid_request_error","param":null,)"
    R"("code":"BAD_REQUEST"}})";

// Counts one request as active for as long as it lives.
class ActiveRequest {
 public:
  ActiveRequest() = default;
  explicit ActiveRequest(WorkerState& worker) : worker_(&worker) {
    worker_->active_requests.fetch_add(1, std::memory_order_relaxed);
  }
  ActiveRequest(ActiveRequest&& other) noexcept : worker_(std::exchange(other.worker_, nullptr)) {}
  ActiveRequest& operator=(ActiveRequest&& other) noexcept {
    if (this != &other) {
      release();
      worker_ = std::exchange(other.worker_, nullptr);
    }
    return *this;
  }
  ~ActiveRequest() { release(); }
  void release() noexcept {
    if (worker_ != nullptr) {
      worker_->active_requests.fetch_sub(1, std::memory_order_relaxed);
      worker_ = nullptr;
    }
  }

 private:
  WorkerState* worker_ = nullptr;
};

// Bytes read from the socket and not yet parsed. Starts small and grows, up to
// its limit, while reads keep filling it.
class InputBuffer {
 public:
  explicit InputBuffer(std::size_t limit) : limit_(limit) {}

  std::string_view data() const { return {buf_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  void consume(std::size_t n);
  // Free space for the next read; empty when the buffer is full at its limit.
  asio::mutable_buffer prepare();
  void commit(std::size_t n);
  std::size_t limit() const { return limit_; }
  // A large body follows: the next reads may fill the buffer up to its limit
  // at once instead of growing it step by step.
  void expect_bulk();
  // The large body was read: a grown buffer goes back once it holds
  // nothing, so that a connection that once received a large body keeps no
  // more memory than an idle one.
  void end_bulk() { bulk_ = false; }
  // While a streamed answer is written the socket is only watched for the
  // client going away (or a pipelined request): an empty buffer shrinks to
  // 64 bytes for that, and grows straight back to its usual size once a
  // read fills it. Call only while no read is pending.
  void shrink_for_watch();
  // Back to the usual size for reading a request. Call only while no read
  // is pending.
  void end_watch();

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t limit_;
  bool last_read_filled_ = false;
  bool bulk_ = false;
};

// One TCP connection on its worker: socket, input buffer, registration with the
// worker, and a watchdog that calls `on_deadline` when `deadline_` has passed.
class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  ConnectionBase(std::shared_ptr<Shared> shared, WorkerState& worker, tcp::socket socket);
  virtual ~ConnectionBase();
  ConnectionBase(const ConnectionBase&) = delete;
  ConnectionBase& operator=(const ConnectionBase&) = delete;

  // Server::close_all: end the connection now.
  virtual void close_now() = 0;
  // Server::stop_accepting: end the connection once its requests are done.
  virtual void stop_gracefully() = 0;

  ConnectionBase* next_in_worker() const { return next_; }
  bool server_stopping() const { return shared_->stopping.load(std::memory_order_relaxed); }

 protected:
  // Adds the connection to its worker's list (and count).
  void attach();
  // Removes it again; also done by the destructor.
  void detach() noexcept;
  // The watchdog fires at `tp` (possibly up to a little later); Clock::time_point::max() disarms.
  void set_deadline(Clock::time_point tp);
  void set_timeout(std::chrono::milliseconds d) { set_deadline(Clock::now() + d); }
  void clear_deadline() { deadline_ = Clock::time_point::max(); }
  // Called by the watchdog once `deadline_` has passed.
  virtual void on_deadline() = 0;
  // Stops the watchdog and closes the socket; pending operations complete with an error.
  void close_socket() noexcept;
  // Stops the watchdog and leaves the worker's list without touching the socket
  // (it has been moved to another session).
  void release() noexcept;

  const ServerLimits& limits() const { return shared_->limits; }

  std::shared_ptr<Shared> shared_;
  WorkerState& worker_;
  tcp::socket socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool closed_ = false;

 private:
  void on_timer();

  asio::steady_timer timer_;
  bool timer_waiting_ = false;
  bool attached_ = false;
  ConnectionBase* prev_ = nullptr;
  ConnectionBase* next_ = nullptr;
};

// Starts serving an accepted socket on the worker that owns it.
void start_connection(std::shared_ptr<Shared> shared, WorkerState& worker, tcp::socket socket);

// Hands a connection whose first bytes are the HTTP/2 client preface to an HTTP/2 session.
void start_http2(std::shared_ptr<Shared> shared, WorkerState& worker, tcp::socket socket, std::string_view received);

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The current time as an HTTP date, cached per thread and second.
std::string_view http_date();

// Whether a handler's response field can be written: a lower-case token name
// and a value without control bytes (horizontal tab aside). A response with
// any other field is not sent at all: the stream is reset (HTTP/2) or the
// connection closed (HTTP/1.1).
bool valid_field(std::string_view name, std::string_view value) noexcept;
// Fields the sessions write themselves (framing, connection management): a
// handler's are left out.
bool session_field(std::string_view name) noexcept;

// A status the sessions can write: three digits, 200 and up (interim answers are theirs).
inline unsigned sendable_status(unsigned status) noexcept { return (status >= 200 && status <= 999) ? status : 500; }

// Whether a response with this status to this method carries no body.
inline bool bodiless(std::string_view method, unsigned status) noexcept {
  return method == "HEAD" || status == 204 || status == 304;
}

}  // namespace wardline::http::detail
