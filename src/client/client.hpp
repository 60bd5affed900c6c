#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace wardline::client {

// The URL as logs, error texts and reports show it: user information
// ("user:password@") becomes "***@", so "http://user:pw@host/v1" reads
// "http://***@host/v1".
std::string redact_url(std::string_view url);

// A failure of an outgoing call, with the answers to the questions the roads
// ask of it and a chain of causes for logs.
struct ClientError {
  bool connect = false;  // happened while connecting (resolve, TCP, TLS)
  bool timeout = false;  // a time limit expired
  bool body = false;     // concerns a request or response body
  bool decode = false;   // concerns decoding a response body
  // One line, for example "error sending request for url (http://127.0.0.1:9/v1/chat/completions)".
  std::string description;
  // Causes, outermost first, for example {"Couldn't connect to server",
  // "Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused"}.
  std::vector<std::string> causes;
  // libcurl's code for the failure (CURLcode), 0 when it did not come from
  // libcurl (an invalid request, a cancelled call). Shown by debug() only.
  int curl_code = 0;

  // The description and every cause joined by " → ".
  std::string chain() const;
  // Diagnostic rendering for debug output.
  std::string debug() const;
};

// A request body sent as it is produced (an upload passed through while it
// arrives). The transfer asks for the next piece only once the previous one
// has been handed to the connection, so at most one piece waits in memory.
class RequestBodySource {
 public:
  virtual ~RequestBodySource() = default;
  // The next piece, std::nullopt at the end, or why the body cannot be
  // completed (the call then fails as a body failure). Runs on the call's
  // io_context and must honour terminal cancellation.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() = 0;
};

struct ClientRequest {
  std::string url;
  // Sent as given, in order; the client adds no user agent or other defaults.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent as given
  // When set, the body comes from here instead of `body`, with the method
  // given (POST unless said otherwise), announced as `body_length` bytes;
  // without a length it goes out with chunked framing over HTTP/1.1.
  std::shared_ptr<RequestBodySource> body_source{};
  std::optional<std::uint64_t> body_length{};
  // The answer is read as it arrives, in small pieces (server-sent events)
  // and for a long time: the transfer gets a small receive buffer, which
  // matters with thousands of streams open.
  bool streaming = false;
  // The call fails as timed out when no answer head arrived within this
  // time; zero leaves only the client's limits.
  std::chrono::milliseconds head_timeout{0};
  // When connected, its signal emitted on the call's io_context before the
  // answer head arrived ends the call at once: it fails with none of the
  // failure flags set, and the caller, who knows why it ended the wait,
  // carries on (unlike the coroutine's own cancellation, which means the
  // caller is gone). Emitted once the head is in, it does nothing; the
  // signal must outlive the call.
  boost::asio::cancellation_slot head_cancellation{};
  // An uppercase token: POST sends `body`; GET and HEAD send none; any other
  // method sends `body` when it is not empty. HttpClient::get sets GET.
  std::string method = "POST";
};

// A response body read chunk by chunk. Each `next()` gives the next chunk as
// it arrives from the network, std::nullopt at the end, or a failure. The
// transfer is paused while no `next()` is pending, so a slow reader slows the
// peer instead of growing a buffer. Destroying the body cancels the call.
//
// A body belongs to the io_context thread of the call that produced it; do not
// destroy it while one of its `next()` calls is suspended (cancel that call
// instead).
class ResponseBody {
 public:
  // Upper bound of read_all(), far above any chat answer: a peer that sends
  // without end must not exhaust memory.
  static constexpr std::size_t kReadAllLimit = std::size_t{64} << 20;

  virtual ~ResponseBody() = default;
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, ClientError>> next() = 0;
  // Reads the rest of the body whole; a body longer than `max_bytes` is a
  // body failure.
  boost::asio::awaitable<std::expected<std::string, ClientError>> read_all(std::size_t max_bytes = kReadAllLimit);
};

struct ClientResponse {
  unsigned status = 0;
  // Response header fields, names lower-case, in arrival order. The body
  // comes decoded: when the peer applied a content-encoding, its
  // "content-encoding" and "content-length" fields are left out.
  std::vector<std::pair<std::string, std::string>> headers;
  std::unique_ptr<ResponseBody> body;

  std::optional<std::string> header(std::string_view name) const;
};

// Time limits; zero means no limit.
struct ClientOptions {
  std::chrono::milliseconds total_timeout{120'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds idle_connection_timeout{30'000};
  std::chrono::milliseconds tcp_keepalive{15'000};
};

// Outgoing HTTP client. Copies share one pool of connections per worker
// thread. Calls must be made from a coroutine on an io_context thread; they
// honour terminal cancellation, which removes the transfer at once.
//
// Each io_context that makes calls must be run by a single thread (one worker,
// one io_context). The trust store is the system's, or the files named by
// SSL_CERT_FILE / SSL_CERT_DIR when `create` runs.
class HttpClient {
 public:
  // Fails with a description when the client cannot be built (for example
  // when the TLS back end cannot be initialised).
  static std::expected<HttpClient, std::string> create(ClientOptions options);

  // Sends the request (a POST unless its `method` says otherwise) and
  // completes when the response head has arrived; the body is then read
  // through ClientResponse::body.
  boost::asio::awaitable<std::expected<ClientResponse, ClientError>> post(ClientRequest request) const;
  // The same as a GET: the request's body is not sent.
  boost::asio::awaitable<std::expected<ClientResponse, ClientError>> get(ClientRequest request) const;

  const ClientOptions& options() const;

  struct Shared;

 private:
  explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace wardline::client
