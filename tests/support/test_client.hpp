#pragma once

// Blocking HTTP clients for tests: HTTP/1.1 over a plain socket and HTTP/2
// (cleartext, prior knowledge) on nghttp2's client session. Every wait takes a
// timeout; failures come back as texts for the test to print.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace wardline::test {

using Fields = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kClientTimeout{10'000};

struct TimedChunk {
  std::string data;
  Clock::time_point at;
};

struct HttpResponse {
  unsigned status = 0;
  Fields headers;  // names lower-case, in arrival order
  std::string body;
  std::vector<TimedChunk> chunks;  // the body as it arrived (chunks or DATA frames)
  bool complete = false;           // the body ended properly, not by a close or reset

  std::optional<std::string> header(std::string_view name) const;
};

template <class T>
using Result = std::expected<T, std::string>;

// ---------------------------------------------------------------- HTTP/1.1

class H1Client {
 public:
  static Result<H1Client> connect(std::uint16_t port, std::chrono::milliseconds timeout = kClientTimeout);
  H1Client(H1Client&& other) noexcept;
  H1Client& operator=(H1Client&& other) noexcept;
  ~H1Client();

  // A request as text: "content-length" is added when there is a body (or for
  // POST and PUT) unless the headers already frame it.
  static std::string format_request(std::string_view method, std::string_view target, const Fields& headers = {},
                                    std::string_view body = {});

  // Sends bytes as they are.
  bool send(std::string_view bytes, std::chrono::milliseconds timeout = kClientTimeout);
  bool send_request(std::string_view method, std::string_view target, const Fields& headers = {},
                    std::string_view body = {}) {
    return send(format_request(method, target, headers, body));
  }

  // Reads one whole response. `head_request`: the answer to HEAD has no body.
  Result<HttpResponse> read_response(std::chrono::milliseconds timeout = kClientTimeout, bool head_request = false);
  // Reads the status line and header; the body follows through `read_chunk`.
  // Interim answers (1xx) are skipped unless `skip_interim` is false.
  Result<HttpResponse> read_head(std::chrono::milliseconds timeout = kClientTimeout, bool skip_interim = true);

  enum class Piece { Chunk, End, Closed, Timeout, Error };
  // The next piece of the body after `read_head`: one chunk of a chunked body,
  // or the bytes that arrived of another body.
  Piece read_chunk(TimedChunk& chunk, std::chrono::milliseconds timeout = kClientTimeout);

  // True once the server has closed the connection (end of file or reset);
  // whatever arrives before is dropped.
  bool wait_closed(std::chrono::milliseconds timeout = kClientTimeout);
  void shutdown_write();
  void close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  explicit H1Client(int fd) : fd_(fd) {}
  // Reads more into `in_`; false on end of file, error or timeout (see `last_`).
  bool fill(Clock::time_point deadline);
  bool read_line(std::string& line, Clock::time_point deadline);

  enum class Last { Ok, Eof, Timeout, Error };
  int fd_ = -1;
  std::string in_;
  Last last_ = Last::Ok;
  // Framing of the body being read.
  enum class Framing { None, Length, Chunked, UntilClose } framing_ = Framing::None;
  std::uint64_t remaining_ = 0;
};

Result<HttpResponse> h1_request(std::uint16_t port, std::string_view method, std::string_view target,
                                const Fields& headers = {}, std::string_view body = {},
                                std::chrono::milliseconds timeout = kClientTimeout);

// ---------------------------------------------------------------- HTTP/2

class H2Client {
 public:
  struct Stream {
    std::int32_t id = 0;
    unsigned status = 0;
    Fields headers;
    std::vector<TimedChunk> chunks;
    std::size_t taken = 0;  // chunks handed out by `next_chunk`
    bool head_done = false;
    bool end_stream = false;  // the server ended the stream properly
    bool closed = false;
    std::uint32_t error_code = 0;  // of the RST_STREAM or closing, 0 if none
    std::string upload;            // request body still to send
    std::size_t upload_offset = 0;
    bool upload_end = true;

    HttpResponse response() const;
  };

  static Result<std::unique_ptr<H2Client>> connect(std::uint16_t port,
                                                   std::chrono::milliseconds timeout = kClientTimeout);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Opens a stream; returns its id or a negative nghttp2 error. A
  // ":authority" field in `headers` replaces the default "localhost". `end_stream`
  // false leaves the request body open for `send_data`.
  std::int32_t submit(std::string_view method, std::string_view path, const Fields& headers = {},
                      std::string_view body = {}, bool end_stream = true);
  bool send_data(std::int32_t id, std::string_view data, bool end_stream);
  void reset(std::int32_t id, std::uint32_t error_code = 8 /* CANCEL */);

  // Runs the connection until `done()` holds; false on timeout or when the
  // connection ended first.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kClientTimeout);
  // Sends what is queued without waiting for anything else.
  bool flush(std::chrono::milliseconds timeout = kClientTimeout);

  bool wait_head(std::int32_t id, std::chrono::milliseconds timeout = kClientTimeout);
  bool wait_closed(std::int32_t id, std::chrono::milliseconds timeout = kClientTimeout);
  // The next DATA payload of the stream; nullopt when the stream ended or on timeout.
  std::optional<TimedChunk> next_chunk(std::int32_t id, std::chrono::milliseconds timeout = kClientTimeout);
  bool wait_goaway(std::chrono::milliseconds timeout = kClientTimeout);
  bool wait_disconnected(std::chrono::milliseconds timeout = kClientTimeout);

  const Stream& stream(std::int32_t id) const;
  bool goaway_received() const { return goaway_; }
  std::uint32_t goaway_error() const { return goaway_error_; }
  bool disconnected() const { return disconnected_; }
  std::uint32_t peer_max_concurrent_streams() const;

  // nghttp2 callbacks.
  Stream* find(std::int32_t id);
  void on_goaway(std::uint32_t error_code) {
    goaway_ = true;
    goaway_error_ = error_code;
  }

 private:
  H2Client() = default;
  bool io(Clock::time_point deadline);

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::string out_;
  bool goaway_ = false;
  std::uint32_t goaway_error_ = 0;
  bool disconnected_ = false;
};

Result<HttpResponse> h2_request(std::uint16_t port, std::string_view method, std::string_view path,
                                const Fields& headers = {}, std::string_view body = {},
                                std::chrono::milliseconds timeout = kClientTimeout);

}  // namespace wardline::test
