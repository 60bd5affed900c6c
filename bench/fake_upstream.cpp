// A fast stand-in for an OpenAI-compatible chat-completions service, used by bench/run.sh.
//
// POST .../chat/completions answers with a JSON chat completion (Content-Length, with a usage
// object), or, when the body holds "stream": true, with server-sent events: N content events a
// fixed gap apart, a usage event and "data: [DONE]", written as HTTP/1.1 chunks. Each content
// event carries "bench_sent_ns", the steady clock (CLOCK_MONOTONIC) time it was written, so a
// client on the same machine can tell how long the event spent in a proxy.
//
// N and the gap come from the command line, and a request may override them with the query
// parameters events= and gap_ms= or the body keys "bench_events" and "bench_gap_ms" (a proxy
// forwards the body but not the query). GET /connections reports the connections accepted, the
// ones open and the requests served, so a benchmark can show whether a proxy reuses its upstream
// connections, and the token usage of the answers written out in full (non-streaming and streamed
// apart), so a soak run can compare a proxy's counters with what was served; the same figures go
// to stderr on SIGINT or SIGTERM.
//
// Every thread runs its own io_context and its own SO_REUSEPORT acceptor on the same port, so
// connections never migrate between threads and nothing on the request path is shared but a few
// relaxed counters.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Makes an awaited operation return its error code as part of a tuple instead of throwing, so a
// dropped connection is an ordinary branch in the coroutines below.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Bounds the unread bytes in which read_head looks for the end of a head, and each trailer line of
// a chunked body. Together with max_body_bytes it also sets the ceiling for buffer growth in
// Session::fill.
constexpr std::size_t max_head_bytes = 64 * 1024;
constexpr std::size_t max_body_bytes = 16 * 1024 * 1024;
// Free space wanted before each read; the buffer starts this small and doubles for large bodies.
constexpr std::size_t read_chunk = 8 * 1024;

// Filled once by parse_args and then read by all threads without locking, which works because main
// keeps it const.
struct Settings {
  std::string host = "127.0.0.1";
  // 0 lets the kernel choose a free port; main then reads the real one back from the first
  // acceptor.
  std::uint16_t port = 0;
  int threads = 1;
  int events = 50;
  int gap_ms = 20;
  std::string port_file;
};

// Totals shared by all threads. Relaxed increments are enough because no other data is published
// through them; each counter stands alone.
struct Counters {
  std::atomic<std::uint64_t> accepted{0};
  // Raised in accept_loop and lowered in serve once the session has ended, so it is the one figure
  // that can fall.
  std::atomic<std::uint64_t> open{0};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> streams{0};
  // Usage reported by answers written out completely.
  std::atomic<std::uint64_t> prompt_tokens{0};
  std::atomic<std::uint64_t> completion_tokens{0};
  // Streamed answers are kept apart from the plain ones; write_stream adds to this pair and
  // write_completion to the pair above.
  std::atomic<std::uint64_t> stream_prompt_tokens{0};
  std::atomic<std::uint64_t> stream_completion_tokens{0};
};

Counters counters;

// The counters are loaded one after another, so under load the figures may be from slightly
// different moments.
std::string counters_json() {
  char out[512];
  // Eight values of at most 20 digits plus the labels stay under 300 characters, so the text is
  // not cut and n is its true length.
  int n = std::snprintf(out, sizeof out,
                        R"({"accepted":%llu,"open":%llu,"requests":%llu,"streams":%llu,"prompt_tokens":%llu,)"
                        R"("completion_tokens":%llu,"stream_prompt_tokens":%llu,"stream_completion_tokens":%llu})",
                        static_cast<unsigned long long>(counters.accepted.load()),
                        static_cast<unsigned long long>(counters.open.load()),
                        static_cast<unsigned long long>(counters.requests.load()),
                        static_cast<unsigned long long>(counters.streams.load()),
                        static_cast<unsigned long long>(counters.prompt_tokens.load()),
                        static_cast<unsigned long long>(counters.completion_tokens.load()),
                        static_cast<unsigned long long>(counters.stream_prompt_tokens.load()),
                        static_cast<unsigned long long>(counters.stream_completion_tokens.load()));
  return std::string(out, static_cast<std::size_t>(n));
}

// Setting bit 0x20 folds ASCII case: 'C' (0x43) becomes 'c' (0x63), while '-' (0x2D) has the bit
// already. This suits header names and tokens made of letters and hyphens, not arbitrary text.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

// Tries iequals at each offset, so "gzip, Chunked" contains "chunked". It matches substrings, not
// whole list items.
bool icontains(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size())
    return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (iequals(haystack.substr(i, needle.size()), needle))
      return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Reads the longest numeric prefix and ignores what follows, so "20ms" gives 20. An empty string,
// a leading space or plus sign, or a value that does not fit T gives nullopt.
template <typename T>
std::optional<T> parse_number(std::string_view s, int base = 10) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc{} || end == s.data())
    return std::nullopt;
  return value;
}

// Value of a JSON key holding a number or true, found by a plain scan of the body. The quoted
// key cannot match text inside a JSON string, where its quotes would be escaped.
std::optional<std::string_view> scan_json_value(std::string_view body, std::string_view quoted_key) {
  std::size_t at = 0;
  while ((at = body.find(quoted_key, at)) != std::string_view::npos) {
    std::size_t i = at + quoted_key.size();
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n'))
      ++i;
    // Without a colon the match was a string value, not a key, as in "name":"stream", and the
    // search goes on behind it.
    if (i < body.size() && body[i] == ':') {
      ++i;
      while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n'))
        ++i;
      // The value runs to a comma, closing brace, space or line feed: in {"stream": true,"n":1} it
      // is true. That fits numbers and literals; a string holding a comma would be cut.
      std::size_t end = i;
      while (end < body.size() && body[end] != ',' && body[end] != '}' && body[end] != ' ' && body[end] != '\n')
        ++end;
      // The first key that matches wins, at whatever depth it stands. The result points into body
      // and lives no longer than it.
      return body.substr(i, end - i);
    }
    at = i;
  }
  return std::nullopt;
}

// Walks the pairs from the left: for gap_ms in "events=5&gap_ms=2" it skips the first pair and
// returns 2. The first pair with the name decides, so if its value is not a number the result is
// nullopt even when a later pair would parse.
std::optional<int> query_int(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name)
      return parse_number<int>(pair.substr(eq + 1));
    if (amp == std::string_view::npos)
      break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// method and target are views into the session's read buffer and dangle once fill moves or grows
// it. The numbers and flags are copies and stay usable while the body is read.
struct Head {
  std::string_view method;
  std::string_view target;
  std::size_t content_length = 0;
  bool chunked = false;
  bool close = false;
  bool valid = false;
};

// Parses a request head ending in CRLF CRLF.
Head parse_head(std::string_view text) {
  // valid is set only at the very end, so each early return below reports a bad request.
  Head head;
  std::size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  // The version follows the last space and the target is all that lies between. With a single
  // space both searches find the same position, and the line is refused.
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1)
    return head;
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  bool http10 = version == "HTTP/1.0";
  bool keep_alive_asked = false;
  text.remove_prefix(eol + 2);
  while (!text.empty()) {
    eol = text.find("\r\n");
    // An empty line ends the head.
    if (eol == 0 || eol == std::string_view::npos)
      break;
    line = text.substr(0, eol);
    text.remove_prefix(eol + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return head;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      // The value is trimmed first because parse_number does not accept leading blanks.
      auto n = parse_number<std::size_t>(value);
      if (!n)
        return head;
      head.content_length = *n;
    } else if (iequals(name, "transfer-encoding")) {
      head.chunked = icontains(value, "chunked");
    } else if (iequals(name, "connection")) {
      head.close = icontains(value, "close");
      keep_alive_asked = icontains(value, "keep-alive");
    }
  }
  // HTTP/1.0 closes by default and must ask for keep-alive; later versions stay open unless the
  // client sends close.
  if (http10 && !keep_alive_asked)
    head.close = true;
  head.valid = true;
  return head;
}

constexpr std::string_view completion_body =
    R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-4o",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"The function reads the whole file )"
    R"(into memory before it parses the first line, so large inputs pay twice. Read it line by line )"
    R"(with std::getline, keep the running totals in two size_t values, and return early when the )"
    R"(header does not match. The loop then needs no temporary vector and the peak memory stays )"
    R"(constant."},"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":512,)"
    R"("completion_tokens":64,"total_tokens":576},"system_fingerprint":"fp_bench"})";
// An embeddings answer as the provider writes it: one vector of 1,536 floats, and its usage.
const std::string& embeddings_body() {
  // Built on first use; the language makes initialisation of a local static safe between threads,
  // so the event loops can share the string.
  static const std::string body = [] {
    std::string out = R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[)";
    for (int i = 0; i < 1536; ++i) {
      char number[24];
      // Spreads the values over roughly -0.032 to 0.032 without a random source, so each run
      // serves the same bytes. For i = 1, 7919 % 2000 is 1919, less 1000 is 919, and 919 / 31000
      // prints as 0.029645161.
      const int n = std::snprintf(number, sizeof number, "%s%.9f", i ? "," : "", ((i * 7919) % 2000 - 1000) / 31000.0);
      out.append(number, static_cast<std::size_t>(n));
    }
    out += R"(]}],"model":"text-embedding-3-small","usage":{"prompt_tokens":512,"total_tokens":512}})";
    return out;
  }();
  return body;
}
// The usage that completion_body reports, and that every streamed answer reports as its prompt.
constexpr std::uint64_t completion_prompt_tokens = 512;
constexpr std::uint64_t completion_completion_tokens = 64;
// Ties the two constants to the literal text: editing the usage in only one place fails to compile
// instead of skewing the counters.
static_assert(completion_body.find(R"("usage":{"prompt_tokens":512,"completion_tokens":64,)") !=
              std::string_view::npos);

// Ends with the empty line that closes the head. write_stream relies on this when it inserts a
// Connection header before the last two bytes.
constexpr std::string_view sse_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

// Frames data as one HTTP chunk, with the length in hex: the 14 bytes of "data: [DONE]" and its
// two line feeds are preceded by "e". data must not be empty, since a chunk of size 0 would end
// the body.
void append_chunk(std::string& out, std::string_view data) {
  char size[20];
  auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  (void)ec;
  out.append(size, end);
  out.append("\r\n");
  out.append(data);
  out.append("\r\n");
}

std::string content_event(int seq) {
  // The time is taken while the event is being formatted, so call this right before the write; an
  // event prepared earlier would count its wait here as time spent in the proxy.
  std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  char out[384];
  int n = std::snprintf(out, sizeof out,
                        "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
                        "\"model\":\"gpt-4o\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"token%d \"},"
                        "\"finish_reason\":null}],\"bench_seq\":%d,\"bench_sent_ns\":%lld}\n\n",
                        seq, seq, static_cast<long long>(now_ns));
  return std::string(out, static_cast<std::size_t>(n));
}

// Returns the end of a stream, already framed: the usage event, the [DONE] event and the zero-size
// chunk that ends the body. With 50 events, total_tokens is 512 + 50 = 562, as each content event
// counts as one token.
std::string closing_events(int events) {
  char usage[320];
  int n = std::snprintf(
      usage, sizeof usage,
      "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
      "\"model\":\"gpt-4o\",\"choices\":[],\"usage\":{\"prompt_tokens\":%llu,\"completion_tokens\":%d,"
      "\"total_tokens\":%llu}}\n\n",
      static_cast<unsigned long long>(completion_prompt_tokens), events,
      static_cast<unsigned long long>(completion_prompt_tokens) + static_cast<unsigned long long>(events));
  std::string out;
  append_chunk(out, std::string_view(usage, static_cast<std::size_t>(n)));
  append_chunk(out, "data: [DONE]\n\n");
  out.append("0\r\n\r\n");
  return out;
}

// Serves one connection, one request after another. The unread bytes are buffer_[begin_, end_);
// whatever the client sent beyond the current request stays there for the next round. A single
// coroutine on a single thread uses the object, so its fields need no lock.
class Session {
 public:
  // Only a reference to settings is kept, so they must outlive the session.
  Session(tcp::socket socket, const Settings& settings) : socket_(std::move(socket)), settings_(settings) {}

  asio::awaitable<void> run() {
    boost::system::error_code ignored;
    // Turns off Nagle's algorithm; otherwise small events could be held back by the kernel and the
    // measured delays would include that wait.
    socket_.set_option(tcp::no_delay(true), ignored);
    for (;;) {
      // No value also covers a client that closes an idle connection, the normal end of
      // keep-alive, so nothing is written back.
      auto head_end = co_await read_head();
      if (!head_end)
        break;
      Head head = parse_head(std::string_view(buffer_.data() + begin_, *head_end - begin_));
      // After a malformed head the start of the next request is unknown, so the connection is
      // given up after the answer.
      if (!head.valid) {
        co_await write_simple("400 Bad Request", "text/plain", "bad request\n", true);
        break;
      }
      std::string_view target = head.target;
      std::size_t q = target.find('?');
      std::string_view path = target.substr(0, q);
      std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
      enum class Route { Chat, Embeddings, Connections, Health, NotFound } route = Route::NotFound;
      // Matching the end of the path accepts whatever prefix a proxy puts in front, such as /v1.
      // Another method on these two paths falls through to NotFound.
      if (path.ends_with("/chat/completions") && head.method == "POST") {
        route = Route::Chat;
      } else if (path.ends_with("/embeddings") && head.method == "POST") {
        route = Route::Embeddings;
      } else if (path == "/connections") {
        route = Route::Connections;
      } else if (path == "/health") {
        route = Route::Health;
      }
      // Command line values are the fallback, the query overrides them and the body keys override
      // both. Route and query must be evaluated before the body is read, because fill can move the
      // bytes that head points to.
      int events = query_int(query, "events").value_or(settings_.events);
      int gap_ms = query_int(query, "gap_ms").value_or(settings_.gap_ms);
      bool close = head.close;
      // Consumes the head, so that fill_to below counts body bytes only.
      begin_ = *head_end;

      std::string_view body;
      // When a request has both framings, chunked wins and the content length is ignored.
      if (head.chunked) {
        if (bool more = co_await read_chunked_body(); !more)
          break;
        body = chunked_body_;
      } else {
        // Refused before reading; the unread body would be taken for the next request, so the
        // connection closes.
        if (head.content_length > max_body_bytes) {
          co_await write_simple("413 Payload Too Large", "text/plain", "body too large\n", true);
          break;
        }
        if (bool more = co_await fill_to(head.content_length); !more)
          break;
        // begin_ moves past the body right away, yet the view stays good: the bytes are
        // overwritten or moved only by fill, which next runs in read_head after the answer is
        // written.
        body = std::string_view(buffer_.data() + begin_, head.content_length);
        begin_ += head.content_length;
      }

      bool ok = true;
      switch (route) {
        case Route::Chat: {
          counters.requests.fetch_add(1, std::memory_order_relaxed);
          // The quotes are part of the key, so "stream_options" does not match.
          auto stream = scan_json_value(body, "\"stream\"");
          if (auto v = scan_json_value(body, "\"bench_events\""))
            events = parse_number<int>(*v).value_or(events);
          if (auto v = scan_json_value(body, "\"bench_gap_ms\""))
            gap_ms = parse_number<int>(*v).value_or(gap_ms);
          // Query and body may carry negative numbers, which the command line refuses, hence the
          // clamping to 0.
          if (stream && *stream == "true") {
            counters.streams.fetch_add(1, std::memory_order_relaxed);
            ok = co_await write_stream(std::max(events, 0), std::max(gap_ms, 0), close);
          } else {
            ok = co_await write_completion(close);
          }
          break;
        }
        case Route::Embeddings:
          counters.requests.fetch_add(1, std::memory_order_relaxed);
          ok = co_await write_simple("200 OK", "application/json", embeddings_body(), close);
          break;
        case Route::Connections:
          // Reading the counters does not raise requests, so polling leaves the figure alone. The
          // temporary string lives until the co_await expression ends, which covers the whole
          // write.
          ok = co_await write_simple("200 OK", "application/json", counters_json(), close);
          break;
        case Route::Health:
          ok = co_await write_simple("200 OK", "application/json", R"({"status":"ok"})", close);
          break;
        case Route::NotFound:
          // The body has been consumed by now, so even after a 404 the connection can carry
          // another request.
          ok = co_await write_simple("404 Not Found", "text/plain", "not found\n", close);
          break;
      }
      if (!ok || close)
        break;
    }
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

 private:
  // Reads at least once more into the buffer; false on end of stream, error or the size limit.
  asio::awaitable<bool> fill() {
    // With nothing unread, resetting the offsets reclaims the whole buffer without copying.
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (begin_ > 0 && buffer_.size() - end_ < read_chunk) {
      // Moves the unread bytes to the front only when space at the end runs short. The ranges may
      // overlap, hence memmove. Offsets held by callers change here, but the distance end_ -
      // begin_ does not.
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < read_chunk) {
      if (buffer_.size() >= max_body_bytes + max_head_bytes + read_chunk)
        co_return false;
      // Growing also invalidates views into the buffer. With 100 unread bytes in the initial 8192,
      // 8092 are free, which is below read_chunk, so the size becomes max(16384, 8292) = 16384.
      buffer_.resize(std::max(buffer_.size() * 2, end_ + read_chunk));
    }
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_), use_tuple);
    if (ec || n == 0)
      co_return false;
    end_ += n;
    co_return true;
  }

  // Waits until at least bytes are unread, counted from begin_, which holds across the moves in
  // fill. A count of 0 returns true without reading, as for a request with no body.
  asio::awaitable<bool> fill_to(std::size_t bytes) {
    while (end_ - begin_ < bytes) {
      if (bool more = co_await fill(); !more)
        co_return false;
    }
    co_return true;
  }

  // Offset just past the CRLF CRLF that ends the next request head.
  asio::awaitable<std::optional<std::size_t>> read_head() {
    std::size_t scanned = begin_;
    for (;;) {
      std::string_view have(buffer_.data() + begin_, end_ - begin_);
      // Steps back three bytes because the terminator may be split between reads: if the last one
      // ended in CR LF CR, the next brings only the LF. With begin_ 0 and 100 bytes scanned, the
      // search resumes at 97.
      std::size_t from = scanned > begin_ + 3 ? scanned - begin_ - 3 : 0;
      std::size_t at = have.find("\r\n\r\n", from);
      if (at != std::string_view::npos)
        co_return begin_ + at + 4;
      if (have.size() > max_head_bytes)
        co_return std::nullopt;
      // Remembers the searched length relative to begin_, since fill may shift the data; an
      // absolute position would then be wrong.
      std::size_t offset = end_ - begin_;
      if (bool more = co_await fill(); !more)
        co_return std::nullopt;
      scanned = begin_ + offset;
    }
  }

  // Length of the line starting at begin_ (without its CRLF), reading more as needed.
  asio::awaitable<std::optional<std::size_t>> next_line(std::size_t limit) {
    for (;;) {
      // The search restarts at begin_ after each read, so a CRLF split between two reads is found.
      // begin_ is left alone: the caller consumes the line and its two extra bytes.
      std::size_t eol = std::string_view(buffer_.data() + begin_, end_ - begin_).find("\r\n");
      if (eol != std::string_view::npos)
        co_return eol;
      if (end_ - begin_ > limit)
        co_return std::nullopt;
      bool more = co_await fill();
      if (!more)
        co_return std::nullopt;
    }
  }

  // Joins the chunks in a string of their own, because size lines separate them in the buffer. For
  // "4", "abcd", "0" and an empty line, each ended by CRLF, it stores abcd and leaves begin_ at
  // the next request.
  asio::awaitable<bool> read_chunked_body() {
    chunked_body_.clear();
    for (;;) {
      auto eol = co_await next_line(1024);
      if (!eol)
        co_return false;
      std::string_view line(buffer_.data() + begin_, *eol);
      // Drops chunk extensions: "1a;x=y" becomes "1a", which is 26 bytes.
      line = line.substr(0, line.find(';'));
      auto size = parse_number<std::size_t>(trim(line), 16);
      if (!size || chunked_body_.size() + *size > max_body_bytes)
        co_return false;
      begin_ += *eol + 2;
      if (*size == 0) {
        // Trailer fields, then the empty line.
        for (;;) {
          auto trailer = co_await next_line(max_head_bytes);
          if (!trailer)
            co_return false;
          // Advances before testing the length, so the final empty line is consumed too and does
          // not end up in front of the next request head.
          begin_ += *trailer + 2;
          if (*trailer == 0)
            co_return true;
        }
      }
      // The two extra bytes are the CRLF after the chunk data, which is not part of the body.
      bool complete = co_await fill_to(*size + 2);
      if (!complete)
        co_return false;
      chunked_body_.append(buffer_.data() + begin_, *size);
      begin_ += *size + 2;
    }
  }

  asio::awaitable<bool> write_simple(std::string_view status, std::string_view type, std::string_view body,
                                     bool close) {
    std::string head;
    head.reserve(160);
    head.append("HTTP/1.1 ").append(status).append("\r\nContent-Type: ").append(type);
    head.append("\r\nContent-Length: ").append(std::to_string(body.size()));
    head.append(close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n");
    // Head and body go out in one gathered write without copying the body. Both must stay alive
    // until the write completes; head does so in the coroutine frame, body is up to the caller.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    auto [ec, n] = co_await asio::async_write(socket_, buffers, use_tuple);
    co_return !ec;
  }

  asio::awaitable<bool> write_completion(bool close) {
    static const std::string body_length = std::to_string(completion_body.size());
    char request_id[32];
    // Numbering restarts at req-1 on each connection and advances only for plain completions, so
    // an id above req-1 shows that the connection was reused.
    int id_len = std::snprintf(request_id, sizeof request_id, "req-%llu",
                               static_cast<unsigned long long>(++requests_on_connection_));
    std::string head;
    head.reserve(192);
    head.append("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nx-request-id: ");
    head.append(request_id, static_cast<std::size_t>(id_len));
    head.append("\r\nContent-Length: ").append(body_length);
    head.append(close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n");
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(completion_body)};
    auto [ec, n] = co_await asio::async_write(socket_, buffers, use_tuple);
    if (ec)
      co_return false;
    // Counted after the write succeeded; an answer cut off by the client adds nothing.
    counters.prompt_tokens.fetch_add(completion_prompt_tokens, std::memory_order_relaxed);
    counters.completion_tokens.fetch_add(completion_completion_tokens, std::memory_order_relaxed);
    co_return true;
  }

  // Events are scheduled against the start time, so a late timer does not delay the ones after it.
  asio::awaitable<bool> write_stream(int events, int gap_ms, bool close) {
    asio::steady_timer timer(socket_.get_executor());
    auto start = Clock::now();
    // The response head is not sent alone but waits in out and leaves with the first event.
    std::string out(sse_head);
    if (close)
      out.insert(out.size() - 2, "Connection: close\r\n");
    for (int i = 0; i < events; ++i) {
      if (i > 0) {
        // Event i is due at start + i * gap_ms: with a 20 ms gap, event 3 is due at 60 ms. A time
        // already past completes the wait at once, so a delayed stream catches up. The cast to 64
        // bits keeps the product from overflowing int.
        timer.expires_at(start + std::chrono::milliseconds(static_cast<std::int64_t>(gap_ms) * i));
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec)
          co_return false;
      }
      append_chunk(out, content_event(i));
      // The end of the stream shares a write with the last content event, so no gap follows it.
      if (i + 1 == events)
        out.append(closing_events(events));
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), use_tuple);
      if (ec)
        co_return false;
      out.clear();
    }
    // The loop did not run, so out still holds the response head, and it goes out together with
    // the closing events.
    if (events == 0) {
      out.append(closing_events(0));
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), use_tuple);
      if (ec)
        co_return false;
    }
    // Reached only when all writes succeeded; a stream broken off halfway is left out of the
    // usage, although streams has already counted it.
    counters.stream_prompt_tokens.fetch_add(completion_prompt_tokens, std::memory_order_relaxed);
    counters.stream_completion_tokens.fetch_add(static_cast<std::uint64_t>(events), std::memory_order_relaxed);
    co_return true;
  }

  tcp::socket socket_;
  const Settings& settings_;
  std::vector<char> buffer_ = std::vector<char>(read_chunk);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // Kept as a member so that the view run takes of it remains valid while the request is answered;
  // the next chunked request clears it.
  std::string chunked_body_;
  std::uint64_t requests_on_connection_ = 0;
};

// The coroutine's own shared_ptr keeps the session alive through each suspension of run.
asio::awaitable<void> serve(std::shared_ptr<Session> session) {
  co_await session->run();
  counters.open.fetch_sub(1, std::memory_order_relaxed);
}

// Accepts for as long as its io_context runs. The acceptor is taken by value and so belongs to the
// coroutine frame.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, const Settings& settings) {
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      // Out of descriptors or a transient failure: wait a little instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(10));
      co_await backoff.async_wait(use_tuple);
      continue;
    }
    counters.accepted.fetch_add(1, std::memory_order_relaxed);
    counters.open.fetch_add(1, std::memory_order_relaxed);
    // The session runs on the acceptor's executor and therefore on the same thread. It is
    // detached, so the next accept does not wait for it.
    asio::co_spawn(acceptor.get_executor(), serve(std::make_shared<Session>(std::move(socket), settings)),
                   asio::detached);
  }
}

void usage() {
  std::fputs(
      "usage: fake_upstream [--listen HOST:PORT] [--threads N] [--events N] [--gap-ms MS] [--port-file FILE]\n"
      "  --listen     address to listen on (default 127.0.0.1:0, an ephemeral port)\n"
      "  --threads    event loops, each with its own SO_REUSEPORT acceptor (default 1)\n"
      "  --events     content events per streamed answer (default 50)\n"
      "  --gap-ms     milliseconds between streamed events (default 20)\n"
      "  --port-file  write the bound port to FILE once listening\n",
      stderr);
}

// Returns nullopt for --help and for each kind of bad argument alike; main then prints the usage
// text and exits with 2.
std::optional<Settings> parse_args(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Advances i as well, so the loop does not read the value as an option.
    auto next = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc)
        return std::nullopt;
      return std::string_view(argv[++i]);
    };
    std::optional<std::string_view> value;
    if (arg == "--help" || arg == "-h")
      return std::nullopt;
    // The value is fetched before the option name is looked at, so each option other than help
    // must have one.
    if (!(value = next()))
      return std::nullopt;
    if (arg == "--listen") {
      // Splitting at the last colon leaves an IPv6 host whole: "::1:8080" gives host "::1" and
      // port 8080.
      std::size_t colon = value->rfind(':');
      if (colon == std::string_view::npos)
        return std::nullopt;
      s.host = std::string(value->substr(0, colon));
      // Parsing as 16 bits rejects ports above 65535, and a missing port is refused too.
      auto port = parse_number<std::uint16_t>(value->substr(colon + 1));
      if (!port)
        return std::nullopt;
      s.port = *port;
    } else if (arg == "--threads") {
      auto n = parse_number<int>(*value);
      if (!n || *n < 1 || *n > 256)
        return std::nullopt;
      s.threads = *n;
    } else if (arg == "--events") {
      auto n = parse_number<int>(*value);
      if (!n || *n < 0)
        return std::nullopt;
      s.events = *n;
    } else if (arg == "--gap-ms") {
      auto n = parse_number<int>(*value);
      if (!n || *n < 0)
        return std::nullopt;
      s.gap_ms = *n;
    } else if (arg == "--port-file") {
      s.port_file = std::string(*value);
    } else {
      return std::nullopt;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_args(argc, argv);
  if (!parsed) {
    usage();
    return 2;
  }
  // Declared outside the try block, so it outlives the contexts and the coroutines that refer to
  // it.
  const Settings settings = *parsed;
  try {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    auto address = asio::ip::make_address(settings.host);
    std::uint16_t port = settings.port;
    for (int t = 0; t < settings.threads; ++t) {
      // The hint of 1 tells Asio that a single thread will run this context.
      contexts.push_back(std::make_unique<asio::io_context>(1));
      tcp::acceptor acceptor(*contexts.back());
      tcp::endpoint endpoint(address, port);
      acceptor.open(endpoint.protocol());
      // Both options must be set before bind. SO_REUSEPORT is what lets the acceptors of several
      // threads bind the same port, with the kernel dividing new connections among them.
      acceptor.set_option(tcp::acceptor::reuse_address(true));
      acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
      acceptor.bind(endpoint);
      acceptor.listen(asio::socket_base::max_listen_connections);
      // With port 0 the first bind picks a number; storing it here makes the remaining acceptors
      // join that port instead of each getting another.
      port = acceptor.local_endpoint().port();
      // Only queued here; the coroutine starts when its context is run further down.
      asio::co_spawn(*contexts.back(), accept_loop(std::move(acceptor), settings), asio::detached);
    }
    if (!settings.port_file.empty()) {
      std::string tmp = settings.port_file + ".tmp";
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before the rename. A script waiting for the name thus sees the full port number, and by
      // then all acceptors are listening.
      std::ofstream(tmp) << port << '\n';
      std::rename(tmp.c_str(), settings.port_file.c_str());
    }
    std::printf("fake_upstream listening on %s:%u with %d thread(s), %d events %d ms apart\n", settings.host.c_str(),
                static_cast<unsigned>(port), settings.threads, settings.events, settings.gap_ms);
    // Output to a pipe or file is buffered, so without the flush a waiting script might not see
    // the line.
    std::fflush(stdout);

    // The handler runs on the first context, thus on the main thread. It prints the counters and
    // then stops all contexts, which Asio allows from another thread.
    asio::signal_set signals(*contexts.front(), SIGINT, SIGTERM);
    signals.async_wait([&contexts](const boost::system::error_code& ec, int) {
      if (ec)
        return;
      std::fprintf(stderr, "fake_upstream %s\n", counters_json().c_str());
      for (auto& context : contexts)
        context->stop();
    });

    std::vector<std::thread> threads;
    // Starts at 1 because the main thread runs the first context itself; with one thread no extra
    // one is created.
    for (std::size_t t = 1; t < contexts.size(); ++t) {
      threads.emplace_back([&context = *contexts[t]] { context.run(); });
    }
    // Blocks until the signal handler stops the contexts, after which the other threads return
    // from run and can be joined.
    contexts.front()->run();
    for (auto& thread : threads)
      thread.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_upstream: %s\n", e.what());
    return 1;
  }
  return 0;
}
