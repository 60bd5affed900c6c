// Streaming client for bench/run.sh: runs many server-sent-event streams against a chat endpoint
// (through a proxy, or straight at fake_upstream) and measures what the client sees.
//
// For every content event fake_upstream writes its send time ("bench_sent_ns", CLOCK_MONOTONIC);
// this client takes the arrival time on the same clock, so the delay of each event and the gap a
// proxy adds between two consecutive events ((arrival gap) - (send gap)) are exact, whatever the
// jitter of the upstream's own timers. Time to first event is counted from the moment the request
// was written; the time each connect took is reported beside it (a burst of new connections that
// overflows a listen queue shows there). Optionally samples the resident memory of given processes
// while the streams run.
//
// A second mode, --wait-listen HOST:PORT, polls until a TCP connect succeeds and prints the
// CLOCK_REALTIME nanoseconds of that moment (start-up timing); with --wait-pid it gives up as
// soon as that process has ended.
//
// Prints one JSON object on stdout.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Completion handlers hand back the error code in a tuple instead of throwing, so the co_await
// calls on I/O below unpack it and deal with failure as an ordinary value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Defaults apply to whatever parse_args does not overwrite. A port of 0 means no usable --url was
// given, and a non-empty wait_listen selects the second mode.
struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string path = "/v1/chat/completions";
  int streams = 10;
  int concurrency = 0;  // 0: all streams at once
  int events = 50;
  int gap_ms = 20;
  int ramp_batch = 200;
  int ramp_ms = 10;
  double timeout_s = 0;  // 0: derived from the stream length
  std::vector<int> pids;
  std::string wait_listen;
  int wait_timeout_ms = 5000;
  int wait_pid = 0;  // give up waiting when this process has ended
};

// steady_clock reads CLOCK_MONOTONIC on Linux. Its values compare with the server's stamps only
// while both processes run on the same machine.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Parses the leading digits and ignores what follows them, which callers rely on: "1a;x" in base
// 16 gives 26. Leading blanks are not skipped, so callers strip them first. No digits or an
// out-of-range value gives nullopt.
template <typename T>
std::optional<T> parse_number(std::string_view s, int base = 10) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc{} || end == s.data())
    return std::nullopt;
  return value;
}

// Sum of a /proc/PID/status field (VmRSS, VmHWM) over the given processes, in KiB.
long long proc_status_kib(const std::vector<int>& pids, std::string_view field) {
  long long total = 0;
  for (int pid : pids) {
    // A process that has already ended has no status file; getline then fails at once and the
    // process adds 0 to the sum.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      // The colon check makes the match exact, so a field whose name merely begins with the wanted
      // one is not taken.
      if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
        std::string_view rest = std::string_view(line).substr(field.size() + 1);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
          rest.remove_prefix(1);
        // The line looks like "VmRSS:   1234 kB"; with the padding gone, the number runs up to the
        // next space.
        total += parse_number<long long>(rest.substr(0, rest.find(' '))).value_or(0);
        break;
      }
    }
  }
  return total;
}

// Shared by reference between all workers and the memory sampler without a lock, because one
// thread runs the whole io_context. Running the context on more threads would need synchronisation
// here.
struct Results {
  int completed = 0;
  int failed = 0;
  int wrong_event_count = 0;
  int open_now = 0;
  int open_peak = 0;
  std::vector<double> connect_us;
  std::vector<double> first_byte_us;
  std::vector<double> first_event_us;
  std::vector<double> delay_us;
  std::vector<double> gap_excess_us;
  double max_gap_us = 0;
  std::string first_error;
  long long rss_baseline_kib = 0;
  long long rss_peak_kib = 0;
  long long rss_all_open_kib = 0;
  bool timed_out = false;

  // Counts the failure but keeps the first message only, since later errors are often consequences
  // of the first.
  void fail(const std::string& why) {
    ++failed;
    if (first_error.empty())
      first_error = why;
  }
};

// Reads one HTTP/1.1 response carrying an SSE body and feeds the events to the figures.
class Stream {
 public:
  // One object serves one request, so the parser state starts fresh each time. The socket and
  // buffer belong to the worker and outlive it; bytes read beyond this response stay in the buffer
  // for the next one.
  Stream(tcp::socket& socket, std::string& buffer, Results& results, int expected_events)
      : socket_(socket), buffer_(buffer), results_(results), expected_events_(expected_events) {}

  // Returns false when the connection cannot be used again.
  asio::awaitable<bool> run(std::string_view request) {
    auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(request), use_tuple);
    // Taken as soon as the write completes, before anything is read; the first-byte and
    // first-event times are both measured from here.
    sent_ns_ = now_ns();
    if (wec) {
      results_.fail("write: " + wec.message());
      co_return false;
    }
    // Head.
    std::size_t head_end;
    for (;;) {
      head_end = buffer_.find("\r\n\r\n");
      if (head_end != std::string::npos)
        break;
      if (bool more = co_await read_more(); !more) {
        results_.fail("connection closed before the response head");
        co_return false;
      }
    }
    // The 4 extra bytes keep the CRLF of the last header line and the blank line in the view, so
    // parse_head finds a line end for every line it walks.
    if (!parse_head(std::string_view(buffer_).substr(0, head_end + 4)))
      co_return false;
    buffer_.erase(0, head_end + 4);
    // A stream counts as open from an accepted head to the end of its body. The decrement directly
    // after read_body covers all its return paths, so open_now cannot drift.
    ++results_.open_now;
    results_.open_peak = std::max(results_.open_peak, results_.open_now);
    bool reusable = co_await read_body();
    --results_.open_now;
    // Success hangs on having seen [DONE], not on what read_body returned: a body that ends by
    // closing the connection returns false there and can still count as completed.
    if (!done_) {
      results_.fail("stream ended without data: [DONE]");
      co_return false;
    }
    // A stream with the wrong number of events still counts as completed; it is reported in a
    // separate counter, and its message is kept only if no earlier error was recorded.
    if (content_events_ != expected_events_) {
      ++results_.wrong_event_count;
      if (results_.first_error.empty()) {
        results_.first_error =
            "expected " + std::to_string(expected_events_) + " events, got " + std::to_string(content_events_);
      }
    }
    ++results_.completed;
    co_return reusable && !close_;
  }

 private:
  // Does one read and appends it to the buffer. False covers both an error and an orderly close.
  // All events completed by the same read share its timestamp, so two events arriving together get
  // the same arrival time.
  asio::awaitable<bool> read_more() {
    char chunk[16384];
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec || n == 0)
      co_return false;
    read_ns_ = now_ns();
    // Zero means nothing has arrived yet, so the figure is recorded once per stream, on its first
    // read.
    if (first_byte_ns_ == 0) {
      first_byte_ns_ = read_ns_;
      results_.first_byte_us.push_back(static_cast<double>(first_byte_ns_ - sent_ns_) / 1e3);
    }
    buffer_.append(chunk, n);
    co_return true;
  }

  bool parse_head(std::string_view head) {
    if (!head.starts_with("HTTP/1.")) {
      results_.fail("not an HTTP/1.x response");
      return false;
    }
    // In "HTTP/1.1 200 OK" the status starts at offset 9. The prefix just checked plus the four
    // closing bytes make at least 11 characters, so the substr position is within range.
    auto status = parse_number<int>(head.substr(9, 3));
    if (!status || *status != 200) {
      results_.fail("status " + std::string(head.substr(9, 3)));
      return false;
    }
    std::size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
      std::size_t eol = head.find("\r\n", pos);
      std::string line(head.substr(pos, eol - pos));
      pos = eol + 2;
      // Lower-casing a copy of the whole line makes both the header name and values such as
      // "Chunked" or "Close" match in any case, and leaves the buffer untouched.
      std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
      if (line.starts_with("transfer-encoding:") && line.find("chunked") != std::string::npos)
        chunked_ = true;
      if (line.starts_with("content-length:")) {
        std::string_view v = std::string_view(line).substr(15);
        while (!v.empty() && v.front() == ' ')
          v.remove_prefix(1);
        length_ = parse_number<std::size_t>(v);
      }
      if (line.starts_with("connection:") && line.find("close") != std::string::npos)
        close_ = true;
    }
    return true;
  }

  // Body framing: chunked, Content-Length or until the peer closes.
  asio::awaitable<bool> read_body() {
    if (chunked_) {
      for (;;) {
        std::size_t eol;
        while ((eol = buffer_.find("\r\n")) == std::string::npos) {
          if (bool more = co_await read_more(); !more)
            co_return false;
        }
        // Chunk sizes are hexadecimal: "1a" is 26 bytes. An extension after a semicolon is ignored
        // because parsing stops at the first non-digit.
        auto size = parse_number<std::size_t>(std::string_view(buffer_).substr(0, eol), 16);
        if (!size) {
          results_.fail("bad chunk size");
          co_return false;
        }
        buffer_.erase(0, eol + 2);
        if (*size == 0) {
          // The line after the zero-size chunk has to be consumed as well, otherwise its CRLF
          // would stay in the buffer in front of the next response's status line.
          while (buffer_.find("\r\n") == std::string::npos) {
            if (bool more = co_await read_more(); !more)
              co_return false;
          }
          buffer_.erase(0, buffer_.find("\r\n") + 2);
          co_return true;
        }
        // Feed the chunk as it arrives, so an event is timed when its last byte came in.
        std::size_t left = *size;
        for (;;) {
          // With a 100-byte chunk and 60 bytes buffered, 60 are fed and 40 remain for the next
          // read. The minimum also stops feed from swallowing the next chunk's size line.
          std::size_t take = std::min(left, buffer_.size());
          feed(std::string_view(buffer_).substr(0, take));
          buffer_.erase(0, take);
          left -= take;
          if (left == 0)
            break;
          if (bool more = co_await read_more(); !more)
            co_return false;
        }
        // The CRLF that closes the chunk data may come in a later read than the data, so wait for
        // both bytes before removing them.
        while (buffer_.size() < 2) {
          if (bool more = co_await read_more(); !more)
            co_return false;
        }
        buffer_.erase(0, 2);
      }
    }
    // An optional keeps "no header" apart from a length of 0; with 0 the loop feeds nothing and
    // returns true without reading.
    if (length_) {
      std::size_t left = *length_;
      for (;;) {
        std::size_t take = std::min(left, buffer_.size());
        feed(std::string_view(buffer_).substr(0, take));
        buffer_.erase(0, take);
        left -= take;
        if (left == 0)
          co_return true;
        if (bool more = co_await read_more(); !more)
          co_return false;
      }
    }
    // Without framing, the close is the end of the body, so this path can only return false.
    // Feeding comes before reading because the read that brought the head may have brought body
    // bytes too.
    for (;;) {
      feed(buffer_);
      buffer_.clear();
      if (bool more = co_await read_more(); !more)
        co_return false;
    }
  }

  // Collects bytes until a blank line ends an event and passes each whole event to on_event. The
  // unfinished tail stays in pending_, so an event, or even its "\n\n", may be split across chunks
  // and reads.
  void feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t at;
    while ((at = pending_.find("\n\n")) != std::string::npos) {
      on_event(std::string_view(pending_).substr(0, at));
      pending_.erase(0, at + 2);
    }
  }

  void on_event(std::string_view event) {
    if (!event.starts_with("data:"))
      return;
    std::string_view data = event.substr(5);
    while (!data.empty() && data.front() == ' ')
      data.remove_prefix(1);
    if (data == "[DONE]") {
      done_ = true;
      return;
    }
    constexpr std::string_view key = "\"bench_sent_ns\":";
    std::size_t at = data.find(key);
    if (at == std::string_view::npos)
      return;  // the usage event
    auto sent = parse_number<std::int64_t>(data.substr(at + key.size()));
    if (!sent)
      return;
    // The arrival time is that of the read that supplied the event's last byte, since feed runs
    // right after each read.
    std::int64_t delay = read_ns_ - *sent;
    if (content_events_ == 0) {
      results_.first_event_us.push_back(static_cast<double>(read_ns_ - sent_ns_) / 1e3);
    } else {
      // The difference of two delays equals the arrival gap minus the send gap. Events sent at 0
      // and 20 ms and read at 1 and 24 ms have delays of 1 and 4 ms: the excess is 3 ms, the same
      // as 23 - 20.
      results_.gap_excess_us.push_back(static_cast<double>(delay - last_delay_ns_) / 1e3);
      results_.max_gap_us = std::max(results_.max_gap_us, static_cast<double>(read_ns_ - last_read_ns_) / 1e3);
    }
    results_.delay_us.push_back(static_cast<double>(delay) / 1e3);
    // These must be updated after the comparison above, which still needs the previous event's
    // values.
    last_delay_ns_ = delay;
    last_read_ns_ = read_ns_;
    ++content_events_;
  }

  tcp::socket& socket_;
  std::string& buffer_;
  Results& results_;
  int expected_events_;
  bool chunked_ = false;
  bool close_ = false;
  std::optional<std::size_t> length_;
  std::string pending_;
  std::int64_t sent_ns_ = 0;
  std::int64_t read_ns_ = 0;
  std::int64_t first_byte_ns_ = 0;
  // This and last_read_ns_ mean something only once content_events_ is above 0; on_event does not
  // read them before that.
  std::int64_t last_delay_ns_ = 0;
  std::int64_t last_read_ns_ = 0;
  int content_events_ = 0;
  bool done_ = false;
};

// Builds the one request text that all streams send. bench_events and bench_gap_ms carry the
// wanted stream shape to the upstream.
std::string make_request(const Options& o) {
  char body[768];
  // snprintf returns the full length even when it truncates, and n serves as both Content-Length
  // and append size. The body must therefore stay below 768 bytes; enlarge the array if the prompt
  // grows.
  int n = std::snprintf(body, sizeof body,
                        R"({"model":"gpt-4o","messages":[{"role":"system","content":"You are a careful )"
                        R"(coding assistant. Answer briefly and show code only when asked."},{"role":"user",)"
                        R"("content":"Explain how the retry loop in this function handles a connection reset, )"
                        R"(and suggest a clearer structure for it."}],"stream":true,"temperature":0.2,)"
                        R"("bench_events":%d,"bench_gap_ms":%d})",
                        o.events, o.gap_ms);
  std::string request =
      "POST " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
      "\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\nContent-Length: " + std::to_string(n) +
      "\r\n\r\n";
  request.append(body, static_cast<std::size_t>(n));
  return request;
}

// Runs its share of streams one after another, keeping the connection for as long as Stream::run
// says it can be reused. The reference arguments must stay alive until the coroutine ends.
asio::awaitable<void> worker(int streams, const Options& o, const std::string& request, Results& results) {
  auto executor = co_await asio::this_coro::executor;
  // make_address accepts numeric addresses only. A host name makes it throw, which ends this
  // worker and reaches the completion handler in run_streams as "worker failed".
  tcp::endpoint endpoint(asio::ip::make_address(o.host), o.port);
  tcp::socket socket(executor);
  std::string buffer;
  for (int s = 0; s < streams; ++s) {
    if (!socket.is_open()) {
      // Leftovers from the previous connection must not be parsed as the start of a response on
      // the new one.
      buffer.clear();
      std::int64_t connect_start = now_ns();
      auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
      if (ec) {
        results.fail("connect: " + ec.message());
        // The connect attempt opened the socket, so it has to be closed for the next round to see
        // it as closed and connect again. The failed attempt uses up one stream of the share.
        socket.close();
        continue;
      }
      results.connect_us.push_back(static_cast<double>(now_ns() - connect_start) / 1e3);
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
    }
    Stream stream(socket, buffer, results, o.events);
    if (bool more = co_await stream.run(request); !more) {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  }
}

// Samples at once and then every 200 ms. The loop has no end of its own; it stops when the context
// is stopped. Reading /proc blocks the thread that also times the streams, so a much shorter
// interval would show up in the measured delays.
asio::awaitable<void> sample_rss(const Options& o, Results& results, int concurrency) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    long long rss = proc_status_kib(o.pids, "VmRSS");
    results.rss_peak_kib = std::max(results.rss_peak_kib, rss);
    // Memory with all streams open is recorded only if a sample falls in such a moment; if none
    // does, the figure stays 0.
    if (results.open_now == concurrency)
      results.rss_all_open_kib = std::max(results.rss_all_open_kib, rss);
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(use_tuple);
  }
}

// Nearest-rank percentile; sorts the caller's vector in place. Adding 0.999999 before truncating
// rounds the rank up: for 10 values, p99 gives 9.9 + 0.999999, rank 10, and p50 gives exactly rank
// 5. An empty vector yields 0.
double percentile(std::vector<double>& v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, v.size());
  return v[rank - 1];
}

std::string summary_json(std::vector<double>& v) {
  char out[160];
  // The arguments may be evaluated in any order, so the maximum is searched for instead of taken
  // from the back, which would depend on percentile having sorted already.
  std::snprintf(out, sizeof out, R"({"n":%zu,"p50":%.1f,"p99":%.1f,"max":%.1f})", v.size(), percentile(v, 50),
                percentile(v, 99), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
  return out;
}

std::string json_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\')
      out.push_back('\\');
    // Control characters are dropped, not escaped. The cast matters where char is signed: bytes
    // from 0x80 up would be negative there and UTF-8 text would be lost.
    if (static_cast<unsigned char>(c) < 0x20)
      continue;
    out.push_back(c);
  }
  return out;
}

int run_streams(const Options& o) {
  // Capping at the number of streams gives every worker at least one. parse_args guarantees
  // streams above 0, so concurrency is at least 1 and the divisions below are defined.
  int concurrency = o.concurrency > 0 ? std::min(o.concurrency, o.streams) : o.streams;
  double stream_s = o.events * o.gap_ms / 1000.0;
  // Allows each round the stream length plus 5 s, then the ramp and 30 s more. With the defaults:
  // (10 / 10 + 1) * (1 + 5) + 0.0005 + 30, about 42 s. The + 1 covers the remainder of the integer
  // division.
  double timeout_s = o.timeout_s > 0 ? o.timeout_s
                                     : (o.streams / concurrency + 1) * (stream_s + 5.0) +
                                           static_cast<double>(concurrency) / o.ramp_batch * o.ramp_ms / 1000.0 + 30.0;
  asio::io_context context(1);
  Results results;
  std::string request = make_request(o);
  if (!o.pids.empty())
    results.rss_baseline_kib = proc_status_kib(o.pids, "VmRSS");

  auto started = Clock::now();
  // Set to the full number up front, not raised per spawn: early workers may finish during a ramp
  // pause, and a growing count could reach zero before the rest had started.
  int running = concurrency;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer ramp(co_await asio::this_coro::executor);
        for (int w = 0; w < concurrency; ++w) {
          // Spreads the remainder over the first workers: 10 streams on 4 workers become 3, 3, 2
          // and 2.
          int share = o.streams / concurrency + (w < o.streams % concurrency ? 1 : 0);
          asio::co_spawn(context, worker(share, o, request, results), [&](std::exception_ptr e) {
            if (e)
              results.fail("worker failed");
            // The sampler and the deadline timer would keep run() busy after the last stream, so
            // the last worker to finish stops the context explicitly.
            if (--running == 0)
              context.stop();
          });
          // Pauses after each full batch, which spaces out the connects: by default ramp_ms of 10
          // ms after every 200 workers.
          if ((w + 1) % o.ramp_batch == 0) {
            ramp.expires_after(std::chrono::milliseconds(o.ramp_ms));
            co_await ramp.async_wait(use_tuple);
          }
        }
      },
      asio::detached);
  if (!o.pids.empty())
    asio::co_spawn(context, sample_rss(o, results, concurrency), asio::detached);
  asio::steady_timer deadline(context,
                              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s)));
  deadline.async_wait([&](const boost::system::error_code& ec) {
    if (ec)
      return;
    // Streams still in progress at this point are abandoned and appear in neither completed nor
    // failed.
    results.timed_out = true;
    context.stop();
  });
  context.run();
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  // VmHWM is the kernel's own peak and catches spikes between two samples, but it covers the whole
  // life of the process, including the time before this run.
  long long hwm = o.pids.empty() ? 0 : proc_status_kib(o.pids, "VmHWM");

  std::printf(
      "{\"streams\":%d,\"concurrency\":%d,\"events\":%d,\"gap_ms\":%d,\"completed\":%d,\"failed\":%d,"
      "\"wrong_event_count\":%d,\"open_peak\":%d,\"timed_out\":%s,\"elapsed_s\":%.3f,",
      o.streams, concurrency, o.events, o.gap_ms, results.completed, results.failed, results.wrong_event_count,
      results.open_peak, results.timed_out ? "true" : "false", elapsed);
  std::printf("\"connect_us\":%s,", summary_json(results.connect_us).c_str());
  std::printf("\"first_byte_us\":%s,", summary_json(results.first_byte_us).c_str());
  std::printf("\"first_event_us\":%s,", summary_json(results.first_event_us).c_str());
  std::printf("\"event_delay_us\":%s,", summary_json(results.delay_us).c_str());
  std::printf("\"gap_excess_us\":%s,\"max_gap_us\":%.1f,", summary_json(results.gap_excess_us).c_str(),
              results.max_gap_us);
  std::printf("\"rss_baseline_kib\":%lld,\"rss_peak_kib\":%lld,\"rss_all_open_kib\":%lld,\"hwm_kib\":%lld,",
              results.rss_baseline_kib, results.rss_peak_kib, results.rss_all_open_kib, hwm);
  std::printf("\"error\":\"%s\"}\n", json_escape(results.first_error).c_str());
  // The exit status stays 0 even with failed streams or a timeout; the caller has to look at the
  // counters in the JSON.
  return 0;
}

// Returns 0 once connected, 2 for a malformed HOST:PORT and 1 on timeout, socket failure or the
// end of the watched process. The host must be a numeric IPv4 address, as inet_pton does not
// resolve names.
int wait_listen(const Options& o) {
  std::size_t colon = o.wait_listen.rfind(':');
  if (colon == std::string::npos)
    return 2;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(parse_number<std::uint16_t>(std::string_view(o.wait_listen).substr(colon + 1)).value_or(0));
  if (inet_pton(AF_INET, o.wait_listen.substr(0, colon).c_str(), &address.sin_addr) != 1)
    return 2;
  auto deadline = Clock::now() + std::chrono::milliseconds(o.wait_timeout_ms);
  while (Clock::now() < deadline) {
    // Each attempt gets a new socket, because the state of a socket after a failed connect is
    // unspecified.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
      return 1;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc == 0) {
      // The time is taken before closing and printing, so neither adds to the reported moment.
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      ::close(fd);
      std::printf("%lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
      return 0;
    }
    ::close(fd);
    // Signal 0 delivers nothing and only tests whether the process can be signalled. A child that
    // has exited but has not been reaped by its parent still passes the test.
    if (o.wait_pid > 0 && ::kill(o.wait_pid, 0) != 0)
      return 1;
    // This pause limits how closely the printed time can follow the real start of listening.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return 1;
}

void usage() {
  std::fputs(
      "usage: stream_client --url http://HOST:PORT/PATH [--streams N] [--concurrency C] [--events N]\n"
      "                     [--gap-ms MS] [--pids PID,...] [--timeout-s S] [--ramp-batch N] [--ramp-ms MS]\n"
      "       stream_client --wait-listen HOST:PORT [--wait-timeout-ms MS] [--wait-pid PID]\n",
      stderr);
}

// Every option takes exactly one value, so arguments are consumed in pairs and an option at the
// end without a value is rejected. Returns nullopt on any error, and main then prints the usage.
std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc)
      return std::nullopt;
    std::string_view value = argv[++i];
    // Writes the target only when the value parses and is not negative; the callers add their own
    // lower bound where 0 is not allowed.
    auto as_int = [&](int& out) {
      auto n = parse_number<int>(value);
      if (!n || *n < 0)
        return false;
      out = *n;
      return true;
    };
    bool ok = true;
    if (arg == "--url") {
      if (!value.starts_with("http://"))
        return std::nullopt;
      value.remove_prefix(7);
      std::size_t slash = value.find('/');
      std::string_view authority = value.substr(0, slash);
      o.path = slash == std::string_view::npos ? "/" : std::string(value.substr(slash));
      std::size_t colon = authority.rfind(':');
      if (colon == std::string_view::npos)
        return std::nullopt;
      o.host = std::string(authority.substr(0, colon));
      auto port = parse_number<std::uint16_t>(authority.substr(colon + 1));
      if (!port)
        return std::nullopt;
      o.port = *port;
    } else if (arg == "--streams") {
      ok = as_int(o.streams) && o.streams > 0;
    } else if (arg == "--concurrency") {
      ok = as_int(o.concurrency);
    } else if (arg == "--events") {
      ok = as_int(o.events);
    } else if (arg == "--gap-ms") {
      ok = as_int(o.gap_ms);
    } else if (arg == "--ramp-batch") {
      // Zero must be refused, as run_streams uses the batch size as a divisor and a modulus.
      ok = as_int(o.ramp_batch) && o.ramp_batch > 0;
    } else if (arg == "--ramp-ms") {
      ok = as_int(o.ramp_ms);
    } else if (arg == "--timeout-s") {
      int t = 0;
      ok = as_int(t);
      o.timeout_s = t;
    } else if (arg == "--pids") {
      while (!value.empty()) {
        std::size_t comma = value.find(',');
        auto pid = parse_number<int>(value.substr(0, comma));
        if (!pid)
          return std::nullopt;
        o.pids.push_back(*pid);
        // Needed to end the loop: npos + 1 wraps to 0, so the line below would remove nothing and
        // the last pid would be added forever.
        if (comma == std::string_view::npos)
          break;
        value.remove_prefix(comma + 1);
      }
    } else if (arg == "--wait-listen") {
      o.wait_listen = std::string(value);
    } else if (arg == "--wait-pid") {
      ok = as_int(o.wait_pid);
    } else if (arg == "--wait-timeout-ms") {
      ok = as_int(o.wait_timeout_ms);
    } else {
      return std::nullopt;
    }
    if (!ok)
      return std::nullopt;
  }
  // Stream mode needs a port, which only --url sets; waiting mode takes its address from
  // wait_listen and does without one.
  if (o.wait_listen.empty() && o.port == 0)
    return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_args(argc, argv);
  if (!options) {
    usage();
    return 2;
  }
  // Waiting takes precedence: if --wait-listen is given, the stream options are parsed but not
  // used.
  if (!options->wait_listen.empty())
    return wait_listen(*options);
  // Covers exceptions thrown by run_streams itself; those inside a worker go to its completion
  // handler and are counted as failures instead.
  try {
    return run_streams(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stream_client: %s\n", e.what());
    return 1;
  }
}
