/*
 * Runs a scripted HTTP/1.1 server on a loopback port, plain or over TLS, on a thread of its own.
 * The accept loop starts a writer task for each connection, which starts a reader task after any
 * TLS handshake. The reader parses, records and queues requests; the writer lets PeerCore::choose
 * pick each answer and sends it, keeping to its delays and gates. Both tasks run on the peer's
 * thread, so they share the connection's fields without a lock and use a timer as their signal.
 * Test threads reach the script and the counters through PeerCore's mutex and wait on its
 * condition variable.
 */
#include "support/fake_peer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/tls_test_ca.hpp"

namespace wardline::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A marker for "no deadline". hold() tests for it before adding, since now plus this value would
// overflow.
constexpr auto kForever = std::chrono::milliseconds::max();
// The default size of one write for generated bodies; the pattern in generated_piece is sized to
// match.
constexpr std::size_t kPiece = 64 * 1024;

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_char(x) == lower_char(y); });
}

bool has_field(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  return std::ranges::any_of(fields, [&](const auto& field) { return same_name(field.first, name); });
}

// Strips spaces and tabs at both ends, so " \tchunked " gives "chunked"; a text of blanks alone
// gives an empty view.
std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string_view reason_for(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// Puts the lowest digit in first and each higher one before it: 300 gives "c", "2c", "12c". The
// loop runs at least once, so zero gives "0" and not an empty text.
std::string hex(std::size_t value) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return out;
}

// Reads the leading digits and ignores what follows them: "12abc" in base 10 gives 12. No digits
// at all, or a value too large for size_t, gives nothing.
std::optional<std::size_t> parse_size(std::string_view text, int base) {
  text = trim(text);
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end == text.data()) {
    return std::nullopt;
  }
  return value;
}

// Decodes a chunked body that starts at `from`; nothing while incomplete
// (a malformed size counts as zero). Gives the body and the offset after it.
std::optional<std::pair<std::string, std::size_t>> dechunk(const std::string& input, std::size_t from) {
  // For "3\r\nabc\r\n0\r\n\r\n" read from 0 the result is "abc" and 13. Nothing is kept between
  // calls, so an incomplete body is decoded afresh from `from` once more input is in.
  std::string body;
  std::size_t pos = from;
  for (;;) {
    auto line_end = input.find("\r\n", pos);
    if (line_end == std::string::npos) {
      return std::nullopt;
    }
    auto size_line = std::string_view(input).substr(pos, line_end - pos);
    // A chunk extension after ';' is cut off before the size is read.
    std::size_t size = parse_size(size_line.substr(0, size_line.find(';')), 16).value_or(0);
    pos = line_end + 2;
    if (size == 0) {
      // Trailer fields, then an empty line.
      for (;;) {
        auto end = input.find("\r\n", pos);
        if (end == std::string::npos) {
          return std::nullopt;
        }
        // A line end found right at `pos` means an empty line, which closes the trailer and the
        // body.
        bool empty = end == pos;
        pos = end + 2;
        if (empty) {
          return std::pair{std::move(body), pos};
        }
      }
    }
    // The chunk's data and its closing CRLF must both have arrived, hence the 2.
    if (input.size() < pos + size + 2) {
      return std::nullopt;
    }
    body.append(input, pos, size);
    pos += size + 2;
  }
}

// Bytes of a made-up body: offset i holds 'a' + i % 26.
std::string_view generated_piece(std::size_t offset, std::size_t length) {
  static const std::string pattern = [] {
    // The 26 extra bytes leave room for a full kPiece from any starting letter, 0 to 25.
    std::string text(kPiece + 26, ' ');
    for (std::size_t i = 0; i < text.size(); ++i) {
      text[i] = static_cast<char>('a' + i % 26);
    }
    return text;
  }();
  // Starting at offset % 26 lets pieces join without a seam: the piece at offset 65,536 starts at
  // 16, the letter 'q'.
  return std::string_view(pattern).substr(offset % 26, length);
}

}  // namespace

namespace detail {

class Connection;

// The state shared by the FakePeer object, its thread and the gates. The fields above the mutex
// are set up before the thread starts, apart from `live`, which belongs to that thread; those
// below the mutex are read and written under it.
struct PeerCore {
  explicit PeerCore(FakePeer::Options options) : options(options) {}

  FakePeer::Options options;
  // Optional, so that the destructor can destroy the context, and the suspended tasks with it,
  // while the rest of the core still exists.
  std::optional<asio::io_context> context;
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread thread;
  // Weak, so that a connection ends with its own tasks; expired entries are swept out at each
  // accept and each wake_all.
  std::vector<std::weak_ptr<Connection>> live;  // the peer's thread only

  // Mutable, because the const getters and wait functions lock it too.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Once false, Gate::release no longer posts to the context.
  bool running = true;
  std::deque<ScriptedResponse> queue;
  std::function<ScriptedResponse(const RecordedRequest&)> handler;
  ScriptedResponse fallback = ScriptedResponse::json(200, "{}");
  std::vector<RecordedRequest> requests;
  // Also the source of connection indexes: the value before the increment is the new connection's
  // index.
  std::size_t connections = 0;
  std::size_t client_closes = 0;
  std::size_t tls_failures = 0;
  std::size_t bytes_sent = 0;
  std::size_t bytes_received = 0;
  std::size_t chunks_sent = 0;
  // Holds the start time of the write in progress. A connection's answers go out one at a time, so
  // one entry for each is enough.
  std::map<std::size_t, Clock::time_point> pending_writes;  // by connection

  // Runs `change` under the lock and notifies after unlocking, so woken waiters need not queue for
  // the mutex. The mutex is not recursive: `change` must not call anything that locks it again.
  template <typename F>
  void update(F&& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  // `done` runs with the lock held and may read the guarded fields directly. At the timeout the
  // result is whatever `done` says then.
  template <typename P>
  bool wait(std::chrono::milliseconds timeout, P&& done) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, std::forward<P>(done));
  }

  // Queued responses go first, one for each request from whichever connection, then the handler,
  // then the fallback, which is never used up.
  ScriptedResponse choose(const RecordedRequest& request) {
    std::function<ScriptedResponse(const RecordedRequest&)> chosen;
    {
      std::lock_guard lock(mutex);
      if (!queue.empty()) {
        ScriptedResponse next = std::move(queue.front());
        queue.pop_front();
        return next;
      }
      if (!handler) {
        return fallback;
      }
      // The handler is copied here and called without the lock, so it may itself call FakePeer
      // methods that lock, such as push(). It runs on the peer's thread and holds up all
      // connections until it returns.
      chosen = handler;
    }
    return chosen(request);
  }

  // Reads `live`, so it must run on the peer's thread. Its body stands below, where Connection is
  // complete.
  void wake_all();
};

// One accepted connection: a reader that parses and records requests and
// notices when the client leaves, and a writer that answers them in order.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(PeerCore& core, tcp::socket socket, std::size_t index)
      : core_(core), socket_(std::move(socket)), wake_(socket_.get_executor()), index_(index) {}

  // Ends a wait on the timer early. The waiter ignores the error and checks its conditions again;
  // with nobody waiting this does nothing, and no wake is lost because checks and waits happen on
  // one thread.
  void wake() { wake_.cancel(); }

  // `self` lives in the coroutine's frame and keeps the connection alive for as long as this task
  // or the reader runs; `c` is only a shorthand for it.
  static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
    auto& c = *self;
    if (c.core_.tls) {
      // The TLS stream refers to socket_ and does not own it, so end() can close the same socket
      // in both modes.
      c.tls_.emplace(c.socket_, *c.core_.tls);
      boost::system::error_code ec;
      co_await c.tls_->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Counted as a TLS failure alone: the reader has not started, so client_closes stays as it
        // was.
        c.core_.update([&] { ++c.core_.tls_failures; });
        c.end(Ending::Close);
        co_return;
      }
    }
    asio::co_spawn(c.socket_.get_executor(), read_loop(self), asio::detached);
    for (;;) {
      // Requests already parsed come before the closed flags, so one whose client has left still
      // takes a response from the queue.
      while (c.pending_.empty()) {
        if (c.peer_closed_ || c.self_closed_) {
          co_return;
        }
        // With no expiry in reach, the wait ends through wake_.cancel(), called when input arrives
        // or the connection ends.
        c.wake_.expires_at(Clock::time_point::max());
        boost::system::error_code ec;
        co_await c.wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      RecordedRequest request = std::move(c.pending_.front());
      c.pending_.pop_front();
      // The next request is taken up after this answer is finished, which keeps pipelined answers
      // in order.
      const bool ok0 = co_await c.answer(c.core_.choose(request));
      if (!ok0) {
        co_return;
      }
    }
  }

 private:
  // Goes on reading while an answer is held or written; that is how a client leaving halfway gets
  // noticed.
  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    auto& c = *self;
    std::array<char, 64 * 1024> buffer;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = 0;
      if (c.tls_) {
        n = co_await c.tls_->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      } else {
        n = co_await c.socket_.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      }
      // End of stream lands here as well as real errors, and so does the read that end() breaks
      // off; peer_left tells them apart.
      if (ec) {
        c.peer_left();
        c.wake_.cancel();
        co_return;
      }
      // With TLS these are the decrypted bytes, without handshake or record overhead.
      c.core_.update([&] { c.core_.bytes_received += n; });
      c.input_.append(buffer.data(), n);
      c.parse();
      c.wake_.cancel();
    }
  }

  // The reader and a failed write may both report the same departure; the flags let it count once,
  // and not at all when this side closed first.
  void peer_left() {
    if (self_closed_ || peer_closed_) {
      return;
    }
    peer_closed_ = true;
    core_.update([&] { ++core_.client_closes; });
  }

  void end(Ending how) {
    // Set before the socket closes, so that the read error this causes does not count as the
    // client leaving.
    self_closed_ = true;
    boost::system::error_code ignored;
    if (how == Ending::Reset) {
      // Linger with a zero timeout makes close() send a reset and discard unsent data; the other
      // branch ends the connection in the normal TCP way.
      socket_.set_option(tcp::socket::linger(true, 0), ignored);
    } else {
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }
    socket_.close(ignored);
    wake_.cancel();
  }

  // Takes every complete request out of input_. When one is incomplete it returns with input_
  // untouched, and the next read parses that request again from its start.
  void parse() {
    for (;;) {
      auto head_end = input_.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        return;
      }
      RecordedRequest request;
      request.connection = index_;
      // The copy keeps the blank line, so each header line below, the last included, has a line
      // end to find.
      request.head = input_.substr(0, head_end + 4);
      std::string_view head(request.head);
      auto line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      auto first_space = line.find(' ');
      // For "GET /v1/models HTTP/1.1" the spaces are at 3 and 14, so the target is the 10
      // characters from 4 on.
      auto second_space = line.find(' ', first_space + 1);
      request.method = std::string(line.substr(0, first_space));
      request.target = std::string(line.substr(first_space + 1, second_space - first_space - 1));
      request.version = std::string(line.substr(second_space + 1));
      std::size_t pos = line_end + 2;
      // The last header's line end is at head_end, so `pos` then lands past it and the loop stops;
      // a request without headers skips the loop.
      while (pos < head_end) {
        auto end = head.find("\r\n", pos);
        std::string_view field = head.substr(pos, end - pos);
        // A line without a colon becomes a name with an empty value; the clamps keep substr within
        // the line.
        auto colon = std::min(field.find(':'), field.size());
        request.headers.emplace_back(std::string(field.substr(0, colon)),
                                     std::string(trim(field.substr(std::min(colon + 1, field.size())))));
        pos = end + 2;
      }
      std::size_t body_start = head_end + 4;
      std::size_t consumed = body_start;
      auto encoding = request.header("transfer-encoding");
      // Chunked framing takes precedence over a Content-Length in the same request.
      if (encoding && encoding->find("chunked") != std::string::npos) {
        auto decoded = dechunk(input_, body_start);
        if (!decoded) {
          return;
        }
        request.body = std::move(decoded->first);
        consumed = decoded->second;
      } else {
        std::size_t length = 0;
        if (auto declared = request.header("content-length")) {
          // A length that cannot be read counts as zero, and the bytes after the head are then
          // taken as the next request.
          length = parse_size(*declared, 10).value_or(0);
        }
        if (input_.size() < body_start + length) {
          return;
        }
        request.body = input_.substr(body_start, length);
        consumed = body_start + length;
      }
      // Only this request's bytes go; the start of a pipelined one stays for the next round.
      input_.erase(0, consumed);
      // Recorded before it is queued for an answer, so by the time a client has its answer the
      // request is visible to the test.
      core_.update([&] { core_.requests.push_back(request); });
      pending_.push_back(std::move(request));
    }
  }

  // Waits `delay` and until `gate` is open. False when the connection ended.
  asio::awaitable<bool> hold(std::chrono::milliseconds delay, const std::shared_ptr<Gate>& gate) {
    auto deadline = delay == kForever ? Clock::time_point::max() : Clock::now() + delay;
    for (;;) {
      if (peer_closed_ || self_closed_) {
        co_return false;
      }
      bool open = gate == nullptr || gate->released();
      // The delay runs from the call, not from the gate's opening: with 100 ms, a gate opened at
      // 40 ms lets go at 100, one opened at 250 ms lets go at 250.
      if (open && Clock::now() >= deadline) {
        co_return true;
      }
      // While the gate is shut the deadline does not matter, and only a cancel can bring news. Any
      // wake leads back to the checks at the top.
      wake_.expires_at(open ? deadline : Clock::time_point::max());
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // `bytes` is a view and must outlive the write. A temporary in the caller's co_await expression
  // does, since it lives until that expression is done.
  asio::awaitable<bool> write(std::string_view bytes) {
    core_.update([&] { core_.pending_writes[index_] = Clock::now(); });
    boost::system::error_code ec;
    if (tls_) {
      co_await asio::async_write(*tls_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(socket_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    }
    core_.update([&] {
      // Erased after a failure too, or a dead connection would look like a stalled write from then
      // on.
      core_.pending_writes.erase(index_);
      if (!ec) {
        // Counts whole successful writes, heads and chunk framing included.
        core_.bytes_sent += bytes.size();
      }
    });
    if (ec) {
      peer_left();
      co_return false;
    }
    co_return true;
  }

  // A header given in the script wins over the one that would be added. Content-Length otherwise
  // comes from content_length, which may differ from the bytes really sent, and failing that from
  // the size of the body.
  static std::string head_of(const ScriptedResponse& r) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " ";
    head += r.reason.empty() ? reason_for(r.status) : std::string_view(r.reason);
    head += "\r\n";
    for (const auto& [name, value] : r.headers) {
      head += name + ": " + value + "\r\n";
    }
    if (!r.chunks.empty()) {
      if (!has_field(r.headers, "transfer-encoding")) {
        head += "Transfer-Encoding: chunked\r\n";
      }
    } else if (!has_field(r.headers, "content-length")) {
      std::size_t length = r.generated_bytes > 0 ? r.generated_bytes : r.body.size();
      head += "Content-Length: " + std::to_string(r.content_length.value_or(length)) + "\r\n";
    }
    if (r.close_after && !has_field(r.headers, "connection")) {
      head += "Connection: close\r\n";
    }
    head += "\r\n";
    return head;
  }

  // False when the connection is over.
  asio::awaitable<bool> answer(ScriptedResponse r) {
    // Closes without sending a byte. Ending::Complete has no meaning here and is treated as Close.
    if (r.close_before_head) {
      end(r.ending == Ending::Reset ? Ending::Reset : Ending::Close);
      co_return false;
    }
    if (r.never_answer) {
      // Without a gate or a deadline this returns only when the connection ends.
      co_await hold(kForever, nullptr);
      co_return false;
    }
    const bool ok1 = co_await hold(r.head_delay, r.head_gate);
    if (!ok1) {
      co_return false;
    }
    // The preface goes out as it is, ahead of the status line, and has to bring its own line ends.
    std::string head = r.preface + head_of(r);
    if (!r.chunks.empty()) {
      const bool ok2 = co_await write(head);
      if (!ok2) {
        co_return false;
      }
      for (const auto& chunk : r.chunks) {
        // Each chunk waits for its own delay and gate, counted from the end of the previous write.
        const bool ok3 = co_await hold(chunk.delay, chunk.gate);
        if (!ok3) {
          co_return false;
        }
        // "hello" becomes "5\r\nhello\r\n". Empty data becomes "0\r\n\r\n", which tells the client
        // that the body is over.
        std::string framed = hex(chunk.data.size()) + "\r\n" + chunk.data + "\r\n";
        const bool ok4 = co_await write(framed);
        if (!ok4) {
          co_return false;
        }
        core_.update([&] { ++core_.chunks_sent; });
      }
      // For the other endings the final zero chunk is left out, so the client sees a body broken
      // off.
      if (r.ending == Ending::Complete) {
        const bool ended = co_await write("0\r\n\r\n");
        if (!ended) {
          co_return false;
        }
      }
    } else if (r.generated_bytes > 0 || r.trickle_bytes > 0) {
      const bool ok5 = co_await write(head);
      if (!ok5) {
        co_return false;
      }
      bool generated = r.generated_bytes > 0;
      std::size_t total = generated ? r.generated_bytes : r.body.size();
      // With a body of 10 bytes and trickle_bytes of 4 the writes are 4, 4 and 2 bytes.
      std::size_t piece = r.trickle_bytes > 0 ? r.trickle_bytes : kPiece;
      for (std::size_t sent = 0; sent < total;) {
        // The delay falls between pieces, so the first one follows the head at once.
        if (sent > 0 && r.trickle_delay.count() > 0) {
          const bool held = co_await hold(r.trickle_delay, nullptr);
          if (!held) {
            co_return false;
          }
        }
        std::size_t n = std::min(piece, total - sent);
        auto bytes = generated ? generated_piece(sent, n) : std::string_view(r.body).substr(sent, n);
        const bool ok6 = co_await write(bytes);
        if (!ok6) {
          co_return false;
        }
        sent += n;
      }
    } else {
      const bool written = co_await write(head + r.body);
      if (!written) {
        co_return false;
      }
    }
    // A scripted break comes after everything above has been written, however much or little that
    // was.
    if (r.ending != Ending::Complete) {
      end(r.ending);
      co_return false;
    }
    if (r.close_after) {
      end(Ending::Close);
      co_return false;
    }
    co_return true;
  }

  // A plain reference is enough: the tasks that own connections are destroyed with the context,
  // which the FakePeer destructor resets while it still holds the core.
  PeerCore& core_;
  tcp::socket socket_;
  // Declared after socket_, so it is destroyed first and never refers to a dead socket.
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  asio::steady_timer wake_;
  std::size_t index_;
  std::string input_;
  std::deque<RecordedRequest> pending_;
  bool peer_closed_ = false;
  bool self_closed_ = false;
};

// Cancelling a timer only queues the waiting task, so `live` does not change during the loop.
void PeerCore::wake_all() {
  std::erase_if(live, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : live) {
    if (auto connection = weak.lock()) {
      connection->wake();
    }
  }
}

namespace {

asio::awaitable<void> accept_loop(PeerCore* core) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await core->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A closed acceptor ends the loop; any other failed accept is passed over.
      if (ec == asio::error::operation_aborted || !core->acceptor->is_open()) {
        co_return;
      }
      continue;
    }
    // Without this, small chunks could be held back and merged, which would blur the scripted
    // timing.
    socket.set_option(tcp::no_delay(true), ec);
    std::size_t index = 0;
    core->update([&] { index = core->connections++; });
    auto connection = std::make_shared<Connection>(*core, std::move(socket), index);
    std::erase_if(core->live, [](const auto& weak) { return weak.expired(); });
    core->live.push_back(connection);
    // After the move the connection's tasks own it, and `live` holds no more than a weak
    // reference.
    asio::co_spawn(core->context->get_executor(), Connection::run(std::move(connection)), asio::detached);
  }
}

}  // namespace

}  // namespace detail

void Gate::release() {
  // Set before the wake is posted, so a task that wakes finds the gate open.
  released_ = true;
  // Held across the check and the post: the destructor needs the same mutex to clear `running`, so
  // it cannot destroy the context in between.
  std::lock_guard lock(core_->mutex);
  if (core_->running) {
    asio::post(*core_->context, [core = core_.get()] { core->wake_all(); });
  }
}

ScriptedResponse ScriptedResponse::json(unsigned status, std::string body) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = std::move(body);
  return response;
}

// The chunks make the answer chunked; an empty list gives an ordinary response with a
// Content-Length instead.
ScriptedResponse ScriptedResponse::sse(std::vector<Chunk> events) {
  ScriptedResponse response;
  response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  response.chunks = std::move(events);
  return response;
}

// Gives the first field of that name, whatever its letter case; count() shows whether it was
// repeated.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (same_name(field, name)) {
      return value;
    }
  }
  return std::nullopt;
}

std::size_t RecordedRequest::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const auto& field) { return same_name(field.first, name); }));
}

// Names come in the order and letter case received, repeats included.
std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& field : headers) {
    names.push_back(field.first);
  }
  return names;
}

FakePeer::FakePeer() : FakePeer(Options{}) {}

FakePeer::FakePeer(Options options) : core_(std::make_shared<detail::PeerCore>(options)) {
  auto& core = *core_;
  core.context.emplace(1);
  if (options.tls) {
    const auto& files = test_certificates();
    asio::ssl::context tls(asio::ssl::context::tls_server);
    // Leaves TLS 1.2 and newer.
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    tls.use_certificate_chain_file(files.cert_file);
    tls.use_private_key_file(files.key_file, asio::ssl::context::pem);
    core.tls.emplace(std::move(tls));
  }
  // Port 0 lets the system choose. The acceptor listens as soon as it is built, so clients may
  // connect before the thread is running.
  core.acceptor.emplace(*core.context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  core.port = core.acceptor->local_endpoint().port();
  asio::co_spawn(*core.context, detail::accept_loop(&core), asio::detached);
  core.thread = std::thread([context = &*core.context] {
    // Keeps run() from returning when no task has work left.
    auto guard = asio::make_work_guard(*context);
    context->run();
  });
}

FakePeer::~FakePeer() {
  auto& core = *core_;
  {
    // Waits for a Gate::release in progress and turns later ones into no more than a flag change.
    std::lock_guard lock(core.mutex);
    core.running = false;
  }
  // The thread must be gone before the fields it uses are torn down; the acceptor goes before the
  // context it was made from.
  core.context->stop();
  core.thread.join();
  core.live.clear();
  core.acceptor.reset();
  // Destroys the suspended connection tasks, closing their sockets.
  core.context.reset();
}

// Needs no lock, because the port is set before the thread starts and does not change.
std::uint16_t FakePeer::port() const { return core_->port; }

std::string FakePeer::base_url() const {
  return std::string(core_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(core_->port);
}

std::string FakePeer::url(std::string_view path) const { return base_url() + std::string(path); }

std::string FakePeer::ca_file() { return test_certificates().ca_file; }

void FakePeer::push(ScriptedResponse response) {
  core_->update([&] { core_->queue.push_back(std::move(response)); });
}

void FakePeer::set_handler(std::function<ScriptedResponse(const RecordedRequest&)> handler) {
  core_->update([&] { core_->handler = std::move(handler); });
}

void FakePeer::set_default(ScriptedResponse response) {
  core_->update([&] { core_->fallback = std::move(response); });
}

std::shared_ptr<Gate> FakePeer::make_gate() { return std::make_shared<Gate>(core_); }

std::vector<RecordedRequest> FakePeer::requests() const {
  std::lock_guard lock(core_->mutex);
  return core_->requests;
}

// An index out of range gives an empty request, so a test fails on its comparison instead of
// reading past the end.
RecordedRequest FakePeer::request(std::size_t index) const {
  std::lock_guard lock(core_->mutex);
  return index < core_->requests.size() ? core_->requests[index] : RecordedRequest{};
}

std::size_t FakePeer::request_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->requests.size();
}

std::size_t FakePeer::connections() const {
  std::lock_guard lock(core_->mutex);
  return core_->connections;
}

std::size_t FakePeer::client_closes() const {
  std::lock_guard lock(core_->mutex);
  return core_->client_closes;
}

std::size_t FakePeer::tls_failures() const {
  std::lock_guard lock(core_->mutex);
  return core_->tls_failures;
}

std::size_t FakePeer::bytes_sent() const {
  std::lock_guard lock(core_->mutex);
  return core_->bytes_sent;
}

std::size_t FakePeer::bytes_received() const {
  std::lock_guard lock(core_->mutex);
  return core_->bytes_received;
}

std::size_t FakePeer::chunks_sent() const {
  std::lock_guard lock(core_->mutex);
  return core_->chunks_sent;
}

// Counts run from the peer's start, so this returns at once when enough requests came earlier.
bool FakePeer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return core_->wait(timeout, [&] { return core_->requests.size() >= count; });
}

bool FakePeer::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  return core_->wait(timeout, [&] { return core_->connections >= count; });
}

bool FakePeer::wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout) const {
  return core_->wait(timeout, [&] { return core_->client_closes >= count; });
}

bool FakePeer::wait_for_chunks_sent(std::size_t count, std::chrono::milliseconds timeout) const {
  return core_->wait(timeout, [&] { return core_->chunks_sent >= count; });
}

bool FakePeer::wait_for_tls_failures(std::size_t count, std::chrono::milliseconds timeout) const {
  return core_->wait(timeout, [&] { return core_->tls_failures >= count; });
}

// True once a single write has been under way for `stalled_for`, as when the client stops reading.
// Each new write starts its time afresh, so a slow but moving stream does not count.
bool FakePeer::wait_for_stalled_write(std::chrono::milliseconds stalled_for, std::chrono::milliseconds timeout) const {
  auto& core = *core_;
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(core.mutex);
  for (;;) {
    auto now = Clock::now();
    auto wake_at = deadline;
    for (const auto& [connection, since] : core.pending_writes) {
      if (now - since >= stalled_for) {
        return true;
      }
      // Sleeps until the earliest moment a current write could qualify: one begun 50 ms ago with a
      // limit of 200 ms gives a wake in 150 ms, unless the deadline is nearer.
      wake_at = std::min(wake_at, since + stalled_for);
    }
    if (now >= deadline) {
      return false;
    }
    // Any update() wakes this too, and the loop then works out the times again from the writes
    // still open.
    core.changed.wait_until(lock, wake_at);
  }
}

}  // namespace wardline::test
