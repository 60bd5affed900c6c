#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wardline::test {

using namespace std::chrono_literals;

namespace detail {
struct PeerCore;
}

// A point in a scripted answer where the peer waits until the test opens it.
// Made by FakePeer::make_gate(); release() may be called from any thread.
class Gate {
 public:
  explicit Gate(std::shared_ptr<detail::PeerCore> core) : core_(std::move(core)) {}

  void release();
  bool released() const { return released_.load(); }

 private:
  std::shared_ptr<detail::PeerCore> core_;
  std::atomic<bool> released_{false};
};

// One HTTP chunk of a streamed answer, sent after its delay and its gate.
struct Chunk {
  Chunk(std::string data, std::chrono::milliseconds delay = {}, std::shared_ptr<Gate> gate = {})
      : data(std::move(data)), delay(delay), gate(std::move(gate)) {}
  Chunk(const char* data) : data(data) {}

  std::string data;
  std::chrono::milliseconds delay{0};
  std::shared_ptr<Gate> gate;
};

// How an answer ends after its body.
enum class Ending {
  Complete,  // as the framing says; the connection stays open for more
  Close,     // the peer closes the connection (a chunked body then lacks its last chunk)
  Reset,     // the peer resets the connection (RST)
};

// What the peer does with one request.
struct ScriptedResponse {
  unsigned status = 200;
  std::string reason;  // empty: the standard phrase
  // Sent as given, in order. "Content-Length" or "Transfer-Encoding" is added
  // unless present.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When not empty the body is chunked, one HTTP chunk per entry, and `body`
  // is not used.
  std::vector<Chunk> chunks;
  // A body of this many bytes made while sending, for answers too large to
  // keep; used instead of `body` when not zero.
  std::size_t generated_bytes = 0;
  // Sends the body in pieces of this size with `trickle_delay` between them.
  std::size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_delay{0};
  // Declared "Content-Length" when it should differ from the bytes sent.
  std::optional<std::size_t> content_length;
  // Raw bytes sent before the head, such as an interim "HTTP/1.1 103 ..." head.
  std::string preface;
  std::chrono::milliseconds head_delay{0};
  std::shared_ptr<Gate> head_gate;
  bool never_answer = false;       // keeps the request unanswered until the client leaves
  bool close_before_head = false;  // closes (`ending` Reset: resets) the connection instead of answering
  Ending ending = Ending::Complete;
  bool close_after = false;  // "Connection: close", then closes after a complete answer

  static ScriptedResponse json(unsigned status, std::string body);
  // "Content-Type: text/event-stream", one chunk per event.
  static ScriptedResponse sse(std::vector<Chunk> events);
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string head;                                          // exact bytes up to and with the empty line
  std::string body;                                          // exact bytes (de-chunked if sent chunked)
  std::size_t connection = 0;                                // index of its connection, from 0

  // First value of a field, the name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

// A scripted HTTP/1.1 peer on 127.0.0.1 (port chosen by the system), with
// optional TLS, running on a thread of its own. It records every request,
// answers each from the script (queued answers first, then the handler, then
// the default answer, 200 with "{}"), and counts connections and how they
// ended. Every observer and every wait_for_* is safe from any thread.
class FakePeer {
 public:
  struct Options {
    bool tls = false;  // certificate from test_certificates()
  };

  FakePeer();
  explicit FakePeer(Options options);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT" or "https://..."
  std::string url(std::string_view path) const;
  static std::string ca_file();  // the test authority that signed the TLS certificate

  void push(ScriptedResponse response);
  void set_handler(std::function<ScriptedResponse(const RecordedRequest&)> handler);
  void set_default(ScriptedResponse response);
  std::shared_ptr<Gate> make_gate();

  std::vector<RecordedRequest> requests() const;
  RecordedRequest request(std::size_t index) const;
  std::size_t request_count() const;
  std::size_t connections() const;
  // Connections the client closed or reset (not those the peer ended).
  std::size_t client_closes() const;
  std::size_t tls_failures() const;
  std::size_t bytes_sent() const;
  std::size_t bytes_received() const;  // as read from the sockets: heads, framing and bodies
  std::size_t chunks_sent() const;

  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
  bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
  bool wait_for_client_close(std::chrono::milliseconds timeout = 5s) const {
    return wait_for_client_closes(1, timeout);
  }
  bool wait_for_chunks_sent(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
  bool wait_for_tls_failures(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
  // True once a write has been blocked for `stalled_for`: the client stopped
  // taking bytes.
  bool wait_for_stalled_write(std::chrono::milliseconds stalled_for, std::chrono::milliseconds timeout = 5s) const;

 private:
  std::shared_ptr<detail::PeerCore> core_;
};

}  // namespace wardline::test
