// Load client for bench/soak.sh: a steady mix of paced non-streaming chat requests and streamed
// chat requests against one endpoint for a fixed time, checking every answer.
//
// Non-streaming requests follow a fixed schedule (request k is due at start + k / rate) over a
// pool of keep-alive connections, so the offered rate stays put whatever the latency; a request
// whose connection was busy at its due time goes out late, and the report says how late. Every
// answer must have status 200 and exactly the body given by --expect-body (the fake upstream's
// answer, taken directly from it).
//
// Streams run in loops, one after another on each loop's connection. The body of every stream,
// de-chunked, must equal the reference stream given by --expect-stream byte for byte, except the
// digits of each "bench_sent_ns" (the fake upstream's send time, CLOCK_MONOTONIC); those must lie
// between the moment the request was written and the end of the stream, in order.
//
// With --pid, the resident memory and CPU time of that process are sampled every --sample-s
// seconds, together with the throughput of the last interval; a progress line per sample goes to
// stderr. At the end the client waits for the requests in flight (up to --drain-s) and prints one
// JSON object on stdout.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Makes each awaited operation return its error code as part of a tuple instead of throwing, so
// the load loops can count a failed connection and carry on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Bounds the body of one answer to 8 MiB (8,388,608 bytes), whichever way its length is given.
constexpr std::size_t max_response_bytes = 8 * 1024 * 1024;
// Compared byte for byte, so a space between the colon and the number would keep a send time from
// being found.
constexpr std::string_view sent_key = "\"bench_sent_ns\":";
constexpr std::size_t max_error_texts = 10;

// A rate of 0 turns the paced requests off, stream_loops of 0 the streams and pid of 0 the process
// sampling. parse_args insists on at least one of the two kinds of load.
struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string path = "/v1/chat/completions";
  std::string body_file;
  std::string stream_body_file;
  std::string expect_body_file;
  std::string expect_stream_file;
  double rate = 0;
  int connections = 64;
  int stream_loops = 0;
  double duration_s = 60;
  double drain_s = 30;
  int threads = 2;
  int pid = 0;
  double sample_s = 5;
};

// On Linux the steady clock is CLOCK_MONOTONIC, so these values can be compared with the send
// times in a stream, provided both processes run on the same machine.
std::int64_t to_ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Reads the number at the start of the text and ignores what follows, so "1234 kB" gives 1234.
// Leading spaces, a plus sign, no digits or a value too large for T give nullopt.
template <typename T>
std::optional<T> parse_number(std::string_view s, int base = 10) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc{} || end == s.data())
    return std::nullopt;
  return value;
}

// Only a failed open gives nullopt; an empty file gives an empty string. Binary mode keeps the
// bytes as they are, which the exact comparison of answers needs.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text with the digits after every "bench_sent_ns": removed, and those numbers in order.
std::string mask_sent_times(std::string_view text, std::vector<std::int64_t>* times) {
  // Each number becomes a single '#', so "bench_sent_ns":123, turns into "bench_sent_ns":#, and
  // two streams that differ only in their send times compare equal, even when the numbers differ
  // in length.
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    std::size_t key = text.find(sent_key, at);
    if (key == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    std::size_t digits = key + sent_key.size();
    std::size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
      ++end;
    out.append(text.substr(at, digits - at));
    out.push_back('#');
    // A key without digits, or with a number too large, is recorded as -1. The list keeps one
    // entry per key, and times_in_order turns such a value down as too early.
    if (times != nullptr)
      times->push_back(parse_number<std::int64_t>(text.substr(digits, end - digits)).value_or(-1));
    at = end;
  }
}

// Usage figures of a JSON text, by a plain scan: the last "prompt_tokens" and "completion_tokens".
std::pair<std::uint64_t, std::uint64_t> scan_usage(std::string_view text) {
  // Searches from the end, since a stream may repeat the usage and its last figures count. A
  // missing key, or a space before the number, gives 0.
  auto last = [&](std::string_view key) -> std::uint64_t {
    std::size_t at = text.rfind(key);
    if (at == std::string_view::npos)
      return 0;
    return parse_number<std::uint64_t>(text.substr(at + key.size())).value_or(0);
  };
  return {last("\"prompt_tokens\":"), last("\"completion_tokens\":")};
}

// Filled in by run() before the worker threads start and only read after that, so the plain fields
// need no lock. The atomic counters are the exception: workers add to them while the sampler
// reads.
struct Shared {
  Options options;
  std::string request;         // non-streaming request, head and body
  std::string stream_request;  // streaming request, head and body
  std::string expect_body;
  std::string expect_stream_masked;
  std::size_t expect_stream_events = 0;
  Clock::time_point start;
  Clock::time_point end;
  // Read by the sampler while the workers run.
  std::atomic<std::uint64_t> done_requests{0};
  std::atomic<std::uint64_t> done_streams{0};
  std::atomic<std::uint64_t> failures{0};
};

// Counts for one kind of load. An answer read whole is entered under its status and in latency_us
// whatever the status; one with status 200 then falls under exactly one of ok, mismatch and
// bad_times.
struct Kind {
  std::uint64_t sent = 0;  // request written
  std::uint64_t ok = 0;    // status 200 and the expected bytes
  std::uint64_t mismatch = 0;
  std::uint64_t bad_times = 0;
  std::uint64_t transport = 0;  // connect, write or read failed, or the answer was cut short
  std::uint64_t unfinished = 0;
  std::map<int, std::uint64_t> status;
  std::vector<std::uint32_t> latency_us;
};

// Belongs to one worker and is changed only on its thread; run() merges the results after joining
// the threads, so nothing here is atomic.
struct ThreadResults {
  Kind plain;
  Kind stream;
  // How late the latest request went out compared with its due time, including any time spent on
  // connecting.
  std::int64_t max_behind_ns = 0;
  std::uint64_t behind_over_10ms = 0;
  std::uint64_t connects = 0;
  std::uint64_t in_flight = 0;
  std::vector<std::string> errors;
};

// One HTTP/1.1 response, read whole and de-chunked.
struct Response {
  int status = 0;
  // Set when the server announces the close, or when the body has no stated length and runs until
  // the connection ends. The load loops then connect anew.
  bool close = false;
  bool event_stream = false;
  std::string body;
};

// One keep-alive connection, used by one loop for one request at a time. connect, write and read
// return nullopt on success and an error text otherwise. After a failed write or read the caller
// must close the connection, because part of an answer may still be on its way.
class Connection {
 public:
  Connection(asio::any_io_executor executor, const tcp::endpoint& endpoint, ThreadResults& results)
      : socket_(executor), endpoint_(endpoint), results_(results) {}

  bool is_open() const { return socket_.is_open(); }
  // Dropping the buffer matters as much as closing the socket: bytes of an abandoned answer would
  // otherwise be taken for the head of the next one.
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    buffer_.clear();
  }

  asio::awaitable<std::optional<std::string>> connect() {
    buffer_.clear();
    auto [ec] = co_await socket_.async_connect(endpoint_, use_tuple);
    if (ec) {
      // The attempt to connect opens the socket even when it fails. Without this close, is_open()
      // would be true and the loop would write to a socket that is not connected.
      close();
      co_return "connect: " + ec.message();
    }
    boost::system::error_code ignored;
    // Sends small writes at once instead of holding them back, which would distort the latencies.
    // A failure to set the option is ignored.
    socket_.set_option(tcp::no_delay(true), ignored);
    ++results_.connects;
    co_return std::nullopt;
  }

  // The request is not copied, so its bytes must stay in place until the write ends; the loops
  // pass strings held by Shared.
  asio::awaitable<std::optional<std::string>> write(std::string_view request) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(request.data(), request.size()), use_tuple);
    if (ec)
      co_return "write: " + ec.message();
    co_return std::nullopt;
  }

  // Reads the next response; an error text when it cannot be read whole.
  asio::awaitable<std::optional<std::string>> read(Response& r) {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      auto e = co_await read_more("response head");
      if (e)
        co_return e;
    }
    // Keeps the CRLF of the last header line, so that the loop below finds a line end for every
    // line. The view points into buffer_ and must not be used after the erase that follows the
    // loop.
    std::string_view head(buffer_.data(), head_end + 2);
    if (!head.starts_with("HTTP/1.") || head.size() < 12)
      co_return "not an HTTP/1.x response";
    // In "HTTP/1.1 200" the status takes characters 9 to 11, hence the check for at least 12
    // characters. A status that is not a number becomes 0 and is reported as a wrong status.
    r.status = parse_number<int>(head.substr(9, 3)).value_or(0);
    bool chunked = false;
    std::optional<std::size_t> length;
    std::size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
      std::size_t eol = head.find("\r\n", pos);
      std::string line(head.substr(pos, eol - pos));
      pos = eol + 2;
      // Header names are case-insensitive; lowering the whole line lets one spelling match both
      // the names and the values looked for below.
      std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
      // Without a colon, find gives npos and adding 1 wraps to 0, so the value is the whole line;
      // such a line matches none of the names below.
      std::string_view value = std::string_view(line).substr(std::min(line.size(), line.find(':') + 1));
      while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
      if (line.starts_with("transfer-encoding:"))
        chunked = value.find("chunked") != std::string_view::npos;
      else if (line.starts_with("content-length:"))
        length = parse_number<std::size_t>(value);
      else if (line.starts_with("connection:"))
        r.close = value.find("close") != std::string_view::npos;
      else if (line.starts_with("content-type:"))
        r.event_stream = value.starts_with("text/event-stream");
    }
    buffer_.erase(0, head_end + 4);
    // Chunked coding is tested first, so it wins over a Content-Length in the same head, as
    // HTTP/1.1 requires.
    if (chunked) {
      for (;;) {
        std::size_t eol;
        while ((eol = buffer_.find("\r\n")) == std::string::npos) {
          auto e = co_await read_more("chunk size");
          if (e)
            co_return e;
        }
        std::string_view size_text = std::string_view(buffer_).substr(0, eol);
        // Cuts off chunk extensions: "1a;x=y" leaves "1a", which is read as hexadecimal 26.
        size_text = size_text.substr(0, size_text.find(';'));
        auto size = parse_number<std::size_t>(size_text, 16);
        if (!size)
          co_return "bad chunk size";
        // Checked before the data of the chunk is read, so that an oversized answer is given up
        // without collecting it first.
        if (r.body.size() + *size > max_response_bytes)
          co_return "answer too large";
        buffer_.erase(0, eol + 2);
        // A chunk of size zero ends the body. The trailer lines after it must be consumed too, or
        // they would stand in front of the next response on this connection.
        if (*size == 0) {
          // Trailer fields, then the empty line.
          for (;;) {
            std::size_t end;
            while ((end = buffer_.find("\r\n")) == std::string::npos) {
              auto e = co_await read_more("last chunk");
              if (e)
                co_return e;
            }
            buffer_.erase(0, end + 2);
            // A line end at position 0 is the empty line that closes the trailer; with no trailer
            // fields it is the first line seen here.
            if (end == 0)
              co_return std::nullopt;
          }
        }
        // Waits for the chunk and the CRLF behind it, so the check and the erase below have all
        // their bytes.
        while (buffer_.size() < *size + 2) {
          auto e = co_await read_more("chunk data");
          if (e)
            co_return e;
        }
        if (buffer_.compare(*size, 2, "\r\n") != 0)
          co_return "chunk data not followed by CRLF";
        r.body.append(buffer_, 0, *size);
        buffer_.erase(0, *size + 2);
      }
    }
    // With neither chunked coding nor a usable length, the body lasts until the connection ends.
    // An error while reading therefore counts as the end of the body here, and the connection
    // cannot be used again.
    if (!length) {
      r.close = true;
      for (;;) {
        r.body.append(buffer_);
        buffer_.clear();
        if (r.body.size() > max_response_bytes)
          co_return "answer too large";
        auto e = co_await read_more("body");
        if (e) {
          co_return std::nullopt;  // the end of the connection ends the body
        }
      }
    }
    if (*length > max_response_bytes)
      co_return "answer too large";
    while (buffer_.size() < *length) {
      auto e = co_await read_more("body");
      if (e)
        co_return e;
    }
    r.body.assign(buffer_, 0, *length);
    // Removes just this body; bytes already received beyond it stay for the next read.
    buffer_.erase(0, *length);
    co_return std::nullopt;
  }

 private:
  // Appends what the socket has ready, up to 16 KiB, and may return with less than the caller
  // needs, so callers test the buffer again in a loop. what names the missing part in the error
  // text.
  asio::awaitable<std::optional<std::string>> read_more(const char* what) {
    char chunk[16384];
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec || n == 0)
      co_return std::string("reading the ") + what + ": " + (ec ? ec.message() : "connection closed");
    buffer_.append(chunk, n);
    co_return std::nullopt;
  }

  tcp::socket socket_;
  tcp::endpoint endpoint_;
  ThreadResults& results_;
  std::string buffer_;
};

// One thread's share of the load. Its loops are coroutines on a private io_context run by that
// thread alone, so they change hands only at a co_await and share next_, the in-flight counters
// and the results without locks.
class Worker {
 public:
  Worker(Shared& shared, int connections, int stream_loops, double rate)
      : shared_(shared), connections_(connections), stream_loops_(stream_loops), rate_(rate) {}

  // Blocks until every loop has ended or the drain time is over. It is meant to be called once, on
  // the worker's own thread, after shared_.start and shared_.end are set.
  void run(double drain_s) {
    // make_address takes a numeric address and does not resolve names.
    const tcp::endpoint endpoint(asio::ip::make_address(shared_.options.host), shared_.options.port);
    int running = 0;
    auto finished = [this, &running](std::exception_ptr e) {
      if (e)
        error("a load loop ended by an exception");
      // The last loop to end stops the context; otherwise the pending deadline timer would keep
      // run() waiting for the whole drain time. No loop starts before context_.run(), so the count
      // is complete by then.
      if (--running == 0)
        context_.stop();
    };
    for (int c = 0; rate_ > 0 && c < connections_; ++c) {
      ++running;
      asio::co_spawn(context_, plain_loop(endpoint), finished);
    }
    for (int s = 0; s < stream_loops_; ++s) {
      ++running;
      asio::co_spawn(context_, stream_loop(endpoint), finished);
    }
    if (running == 0)
      return;
    // Requests in flight at the end get drain_s to finish; what is left then is unfinished.
    asio::steady_timer deadline(
        context_, shared_.end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(drain_s)));
    deadline.async_wait([this](const boost::system::error_code& ec) {
      if (!ec)
        context_.stop();
    });
    // When the deadline stops the context, loops are left suspended in a write or read. The
    // in-flight counters, raised before the write and lowered after the read, then hold the number
    // of requests cut off.
    context_.run();
    results_.plain.unfinished = plain_in_flight_;
    results_.stream.unfinished = stream_in_flight_;
  }

  ThreadResults& results() { return results_; }

 private:
  // Every failure is counted for the progress lines, but only the first ten texts per worker are
  // kept, so a long run against a failing server does not pile up messages.
  void error(std::string text) {
    shared_.failures.fetch_add(1, std::memory_order_relaxed);
    if (results_.errors.size() < max_error_texts)
      results_.errors.push_back(std::move(text));
  }

  // Clamped to what 32 bits hold, about 71 minutes, which keeps a sample at four bytes over a long
  // run.
  static std::uint32_t micros(Clock::duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(us, 0, UINT32_MAX));
  }

  // The loops of a worker draw their slots from the shared next_, so whichever connection is free
  // takes the next one. With a rate_ of 50 the interval is 20 ms and slot 3 is due at start + 60
  // ms.
  asio::awaitable<void> plain_loop(tcp::endpoint endpoint) {
    Connection connection(co_await asio::this_coro::executor, endpoint, results_);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto interval = std::chrono::duration<double>(1.0 / rate_);
    Kind& kind = results_.plain;
    for (;;) {
      // Worked out from the start rather than from the previous request, so delays do not add up.
      // A slot that is already past due is sent at once, which is how the load catches up after a
      // slow answer.
      auto due = shared_.start + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(next_++));
      if (due >= shared_.end)
        break;
      if (Clock::now() < due) {
        timer.expires_at(due);
        co_await timer.async_wait(use_tuple);
      }
      if (!connection.is_open()) {
        auto e = co_await connection.connect();
        if (e) {
          ++kind.transport;
          error(*e);
          // The slot is used up: the request is counted as a transport error and is not tried
          // again.
          continue;
        }
      }
      // Taken after connecting, so the time to connect counts towards the lateness and not towards
      // the latency, which runs from here to the end of the answer.
      auto sent = Clock::now();
      auto behind = to_ns(sent) - to_ns(due);
      results_.max_behind_ns = std::max(results_.max_behind_ns, behind);
      if (behind > 10'000'000)
        ++results_.behind_over_10ms;
      ++plain_in_flight_;
      auto failure = co_await connection.write(shared_.request);
      ++kind.sent;
      Response r;
      if (!failure)
        failure = co_await connection.read(r);
      --plain_in_flight_;
      // Counts failed attempts as well, so the sampled throughput is of requests finished, not of
      // requests answered correctly.
      shared_.done_requests.fetch_add(1, std::memory_order_relaxed);
      if (failure) {
        ++kind.transport;
        error("non-streaming request: " + *failure);
        connection.close();
        continue;
      }
      kind.latency_us.push_back(micros(Clock::now() - sent));
      ++kind.status[r.status];
      if (r.status != 200) {
        error("non-streaming request: status " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
      } else if (r.body != shared_.expect_body) {
        ++kind.mismatch;
        error("non-streaming request: the body differs from the upstream's (" + std::to_string(r.body.size()) +
              " bytes, expected " + std::to_string(shared_.expect_body.size()) + ")");
      } else {
        ++kind.ok;
      }
      if (r.close)
        connection.close();
    }
  }

  // Runs streams back to back with no schedule. A stream begun before the end is read to its end
  // within the drain time, since the clock is checked only between streams.
  asio::awaitable<void> stream_loop(tcp::endpoint endpoint) {
    Connection connection(co_await asio::this_coro::executor, endpoint, results_);
    Kind& kind = results_.stream;
    std::vector<std::int64_t> times;
    while (Clock::now() < shared_.end) {
      if (!connection.is_open()) {
        auto e = co_await connection.connect();
        if (e) {
          ++kind.transport;
          error(*e);
          // A refused connection fails at once, and without a schedule to wait for this loop would
          // retry without rest; the pause holds it to about ten attempts a second.
          asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
          co_await pause.async_wait(use_tuple);
          continue;
        }
      }
      ++stream_in_flight_;
      auto failure = co_await connection.write(shared_.stream_request);
      // Read after the write has completed, so the latency of a stream leaves out the writing,
      // unlike that of the paced requests.
      auto written = Clock::now();
      ++kind.sent;
      Response r;
      if (!failure)
        failure = co_await connection.read(r);
      auto finished = Clock::now();
      --stream_in_flight_;
      shared_.done_streams.fetch_add(1, std::memory_order_relaxed);
      if (failure) {
        ++kind.transport;
        error("stream: " + *failure);
        connection.close();
        continue;
      }
      kind.latency_us.push_back(micros(finished - written));
      ++kind.status[r.status];
      // mask_sent_times appends to the list, so the times of the previous stream must go first.
      times.clear();
      if (r.status != 200) {
        error("stream: status " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
      } else if (!r.event_stream || mask_sent_times(r.body, &times) != shared_.expect_stream_masked) {
        ++kind.mismatch;
        error("stream: the bytes differ from the upstream's (" + std::to_string(r.body.size()) + " bytes)");
      } else if (!times_in_order(times, written, finished)) {
        ++kind.bad_times;
        error("stream: a bench_sent_ns value lies outside the stream's time or out of order");
      } else {
        ++kind.ok;
      }
      if (r.close)
        connection.close();
    }
  }

  bool times_in_order(const std::vector<std::int64_t>& times, Clock::time_point written,
                      Clock::time_point finished) const {
    if (times.size() != shared_.expect_stream_events)
      return false;
    // The fake may write its first event a moment before the client's clock read after the write.
    std::int64_t low = to_ns(written) - 1'000'000'000;
    std::int64_t high = to_ns(finished);
    for (std::int64_t t : times) {
      if (t < low || t > high)
        return false;
      // Each value becomes the lower bound for the next, so equal neighbours pass and a step back
      // fails: 5, 5, 7 is in order, 5, 4 is not.
      low = t;
    }
    return true;
  }

  Shared& shared_;
  int connections_;
  int stream_loops_;
  double rate_;
  // The 1 is a concurrency hint, telling Asio that a single thread runs this context.
  asio::io_context context_{1};
  ThreadResults results_;
  // Number of the next slot in this worker's schedule, taken by the loops in turn.
  std::uint64_t next_ = 0;
  std::uint64_t plain_in_flight_ = 0;
  std::uint64_t stream_in_flight_ = 0;
};

// utime + stime of a process in clock ticks, and its VmRSS in KiB.
std::pair<long long, long long> sample_process(int pid) {
  // Stays -1 when the figure cannot be read, for example because the process has ended; callers
  // must check for it before taking differences.
  long long ticks = -1;
  long long rss = -1;
  if (std::ifstream in("/proc/" + std::to_string(pid) + "/stat"); in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses as the second field and may itself contain spaces or
    // parentheses, so the fields are counted from the last one. Skipping ") " leads to field 3,
    // where the loop starts; utime and stime are fields 14 and 15.
    std::size_t paren = text.rfind(')');
    if (paren != std::string::npos) {
      std::istringstream fields(text.substr(paren + 2));
      std::string field;
      long long utime = 0, stime = 0;
      for (int i = 3; fields >> field; ++i) {
        if (i == 14)
          utime = std::stoll(field);
        if (i == 15) {
          stime = std::stoll(field);
          ticks = utime + stime;
          break;
        }
      }
    }
  }
  if (std::ifstream in("/proc/" + std::to_string(pid) + "/status"); in) {
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmRSS:")) {
        rss = parse_number<long long>(std::string_view(line).substr(line.find_first_of("0123456789"))).value_or(-1);
        break;
      }
    }
  }
  return {ticks, rss};
}

// Gives the one-minute average as text. It is printed into the JSON without quotes, so an
// unreadable file has to give a number, 0.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "0" : one;
}

// The rates and the CPU share cover the time since the previous sample, while failures is the
// total so far. A cpu_pct of 100 means one core fully used, so a process with several threads can
// exceed it.
struct Sample {
  double t_s;
  long long rss_kib;
  double cpu_pct;
  double requests_per_s;
  double streams_per_s;
  std::uint64_t failures;
  std::string load1;
};

// Nearest rank, rounded up: for 150 values and p = 99, 148.5 + 0.999999 is cut to rank 149, the
// value at index 148. Reorders v, so callers must not rely on the order of the samples.
double percentile(std::vector<std::uint32_t>& v, double p) {
  if (v.empty())
    return 0;
  std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, v.size());
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(rank - 1), v.end());
  return v[rank - 1];
}

// Control characters become spaces, which keeps an error text with line breaks from a response
// body on one line. Bytes from 0x80 up pass unchanged.
std::string json_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Takes k by non-const reference because percentile reorders its samples. Status codes become
// quoted keys, as JSON requires, such as {"200":5}.
std::string kind_json(Kind& k) {
  std::string status;
  for (auto [code, n] : k.status) {
    if (!status.empty())
      status.push_back(',');
    status.append("\"").append(std::to_string(code)).append("\":").append(std::to_string(n));
  }
  auto& v = k.latency_us;
  double max = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  char out[768];
  std::snprintf(
      out, sizeof out,
      R"({"sent":%llu,"ok":%llu,"mismatch":%llu,"bad_times":%llu,"transport_errors":%llu,)"
      R"("unfinished":%llu,"status":{%s},"latency_us":{"n":%zu,"p50":%.0f,"p99":%.0f,"p999":%.0f,"max":%.0f}})",
      static_cast<unsigned long long>(k.sent), static_cast<unsigned long long>(k.ok),
      static_cast<unsigned long long>(k.mismatch), static_cast<unsigned long long>(k.bad_times),
      static_cast<unsigned long long>(k.transport), static_cast<unsigned long long>(k.unfinished), status.c_str(),
      v.size(), percentile(v, 50), percentile(v, 99), percentile(v, 99.9), max);
  return out;
}

void merge(Kind& into, Kind& from) {
  into.sent += from.sent;
  into.ok += from.ok;
  into.mismatch += from.mismatch;
  into.bad_times += from.bad_times;
  into.transport += from.transport;
  into.unfinished += from.unfinished;
  for (auto [code, n] : from.status)
    into.status[code] += n;
  into.latency_us.insert(into.latency_us.end(), from.latency_us.begin(), from.latency_us.end());
  // The samples now live in into; from keeps its counters but no latencies.
  from.latency_us = {};
}

// Sends no Connection header, since HTTP/1.1 keeps a connection open by default. The request is
// built once and the same bytes are sent every time.
std::string make_request(const Options& o, std::string_view body) {
  std::string request = "POST " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n";
  request.append(body);
  return request;
}

// Loads the inputs, runs the workers, samples while they run and prints the result. Returns 2 when
// an input file cannot be read and 0 once the load has run, even if requests failed; a caller has
// to read the counts in the JSON.
int run(const Options& o) {
  auto shared = std::make_unique<Shared>();
  shared->options = o;
  if (o.rate > 0) {
    auto body = read_file(o.body_file);
    auto expect = read_file(o.expect_body_file);
    if (!body || !expect) {
      std::fprintf(stderr, "soak_client: cannot read --body or --expect-body\n");
      return 2;
    }
    shared->request = make_request(o, *body);
    shared->expect_body = std::move(*expect);
  }
  if (o.stream_loops > 0) {
    auto body = read_file(o.stream_body_file);
    auto expect = read_file(o.expect_stream_file);
    if (!body || !expect) {
      std::fprintf(stderr, "soak_client: cannot read --stream-body or --expect-stream\n");
      return 2;
    }
    shared->stream_request = make_request(o, *body);
    std::vector<std::int64_t> times;
    // The reference goes through the same masking as every answer, so both sides carry '#' in
    // place of the send times.
    shared->expect_stream_masked = mask_sent_times(*expect, &times);
    shared->expect_stream_events = times.size();
  }

  const int threads = std::max(1, o.threads);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) {
    // The first threads take the remainder: 10 connections over 4 threads become 3, 3, 2 and 2.
    int connections = o.connections / threads + (t < o.connections % threads ? 1 : 0);
    int loops = o.stream_loops / threads + (t < o.stream_loops % threads ? 1 : 0);
    // Each worker paces an equal part of the rate and needs at least one connection to send it, so
    // 2 connections over 4 threads become 4 when there is a rate.
    workers.push_back(
        std::make_unique<Worker>(*shared, std::max(connections, o.rate > 0 ? 1 : 0), loops, o.rate / threads));
  }
  // Set a little ahead, so the threads are up before the first paced request is due. Both times
  // must be written before the threads start, as the workers read them without a lock.
  shared->start = Clock::now() + std::chrono::milliseconds(50);
  shared->end =
      shared->start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration_s));
  std::vector<std::thread> pool;
  std::atomic<int> running{threads};
  for (auto& w : workers) {
    // Holds references to the worker, the options and the counter; workers does not change any
    // more, and the threads are joined before these go out of scope.
    pool.emplace_back([&w, &o, &running] {
      w->run(o.drain_s);
      running.fetch_sub(1);
    });
  }

  // Samples on this thread until every worker is done.
  std::vector<Sample> samples;
  const long ticks_per_s = sysconf(_SC_CLK_TCK);
  auto [last_ticks, first_rss] = o.pid > 0 ? sample_process(o.pid) : std::pair<long long, long long>{-1, -1};
  auto last_t = Clock::now();
  std::uint64_t last_requests = 0, last_streams = 0;
  auto next = shared->start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.sample_s));
  while (running.load() > 0) {
    // Wakes often whatever the sampling interval, so the program ends soon after the last worker
    // does.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto now = Clock::now();
    if (now < next || running.load() == 0)
      continue;
    // Advances by a fixed step, so late wake-ups do not shift the later samples. The rates use the
    // measured dt, not the nominal interval.
    next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.sample_s));
    double dt = std::chrono::duration<double>(now - last_t).count();
    std::uint64_t requests = shared->done_requests.load(), streams = shared->done_streams.load();
    Sample s{std::chrono::duration<double>(now - shared->start).count(),
             -1,
             0,
             static_cast<double>(requests - last_requests) / dt,
             static_cast<double>(streams - last_streams) / dt,
             shared->failures.load(),
             load_average()};
    if (o.pid > 0) {
      auto [ticks, rss] = sample_process(o.pid);
      s.rss_kib = rss;
      // Both readings must be valid. At 100 ticks per second, 150 ticks over 5 s are 1.5 s of CPU
      // time, or 30 %.
      if (ticks >= 0 && last_ticks >= 0)
        s.cpu_pct = 100.0 * static_cast<double>(ticks - last_ticks) / static_cast<double>(ticks_per_s) / dt;
      last_ticks = ticks;
    }
    last_t = now;
    last_requests = requests;
    last_streams = streams;
    samples.push_back(s);
    std::fprintf(stderr,
                 "[soak %6.0f s] rss %lld KiB, cpu %.0f%%, %.0f requests/s, %.1f streams/s, failures %llu, load %s\n",
                 s.t_s, s.rss_kib, s.cpu_pct, s.requests_per_s, s.streams_per_s,
                 static_cast<unsigned long long>(s.failures), s.load1.c_str());
  }
  // After the joins no other thread touches the results, so they can be merged without locks.
  for (auto& t : pool)
    t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - shared->start).count();

  ThreadResults total;
  for (auto& w : workers) {
    auto& r = w->results();
    merge(total.plain, r.plain);
    merge(total.stream, r.stream);
    total.max_behind_ns = std::max(total.max_behind_ns, r.max_behind_ns);
    total.behind_over_10ms += r.behind_over_10ms;
    total.connects += r.connects;
    for (auto& e : r.errors) {
      if (total.errors.size() < max_error_texts)
        total.errors.push_back(e);
    }
  }
  // Taken from the reference texts. Every answer counted as ok equals its reference apart from
  // send times, so the tokens of a whole run are the ok count times these figures.
  auto [plain_in, plain_out] = scan_usage(shared->expect_body);
  auto [stream_in, stream_out] = scan_usage(shared->expect_stream_masked);

  std::printf(R"({"duration_s":%.3f,"elapsed_s":%.3f,"rate":%.1f,"connections":%d,"stream_loops":%d,"threads":%d,)",
              o.duration_s, elapsed, o.rate, o.connections, o.stream_loops, threads);
  std::printf(R"("connects":%llu,"max_behind_ms":%.1f,"behind_over_10ms":%llu,)",
              static_cast<unsigned long long>(total.connects), static_cast<double>(total.max_behind_ns) / 1e6,
              static_cast<unsigned long long>(total.behind_over_10ms));
  std::printf(R"("usage_per_answer":{"prompt":%llu,"completion":%llu,"stream_prompt":%llu,"stream_completion":%llu},)",
              static_cast<unsigned long long>(plain_in), static_cast<unsigned long long>(plain_out),
              static_cast<unsigned long long>(stream_in), static_cast<unsigned long long>(stream_out));
  std::printf(R"("expect_stream_events":%zu,)", shared->expect_stream_events);
  std::printf(R"("plain":%s,"stream":%s,)", kind_json(total.plain).c_str(), kind_json(total.stream).c_str());
  // The resident memory before the load, or -1 without --pid or when it could not be read.
  std::printf(R"("first_rss_kib":%lld,"samples":[)", first_rss);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& s = samples[i];
    std::printf(R"(%s{"t_s":%.1f,"rss_kib":%lld,"cpu_pct":%.1f,"requests_per_s":%.1f,"streams_per_s":%.2f,)"
                R"("failures":%llu,"load1":%s})",
                i ? "," : "", s.t_s, s.rss_kib, s.cpu_pct, s.requests_per_s, s.streams_per_s,
                static_cast<unsigned long long>(s.failures), s.load1.c_str());
  }
  std::printf(R"(],"errors":[)");
  for (std::size_t i = 0; i < total.errors.size(); ++i)
    std::printf(R"(%s"%s")", i ? "," : "", json_escape(total.errors[i]).c_str());
  std::printf("]}\n");
  return 0;
}

// Goes to stderr, as the progress lines do, so that stdout carries nothing but the JSON result.
void usage() {
  std::fputs(
      "usage: soak_client --url http://HOST:PORT/PATH --duration-s S\n"
      "         [--rate R --body FILE --expect-body FILE [--connections C]]\n"
      "         [--stream-loops N --stream-body FILE --expect-stream FILE]\n"
      "         [--threads T] [--pid PID] [--sample-s S] [--drain-s S]\n"
      "  --rate           non-streaming requests per second, paced (0: none)\n"
      "  --connections    keep-alive connections for them (default 64)\n"
      "  --stream-loops   streams running at once, each loop starting the next when one ends\n"
      "  --expect-body    the exact body every non-streaming answer must have\n"
      "  --expect-stream  the de-chunked body every stream must have, \"bench_sent_ns\" digits aside\n"
      "  --pid            sample this process's RSS and CPU every --sample-s seconds (default 5)\n"
      "  --drain-s        time allowed after the end for requests in flight (default 30)\n",
      stderr);
}

// Options come as pairs of name and value. An unknown name, a missing value or a value out of
// range gives nullopt, and main then prints the usage.
std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help" || i + 1 >= argc)
      return std::nullopt;
    std::string value = argv[++i];
    // The type of the target field picks the parser, so a port or count cannot overflow unnoticed.
    // The field is written only when the value is valid and not negative.
    auto number = [&](auto& out) {
      using T = std::remove_reference_t<decltype(out)>;
      std::optional<T> n;
      if constexpr (std::is_same_v<T, double>) {
        char* end = nullptr;
        double d = std::strtod(value.c_str(), &end);
        if (end != value.c_str() && *end == '\0')
          n = d;
      } else {
        n = parse_number<T>(value);
      }
      if (!n || *n < 0)
        return false;
      out = *n;
      return true;
    };
    bool ok = true;
    if (arg == "--url") {
      std::string_view v = value;
      if (!v.starts_with("http://"))
        return std::nullopt;
      v.remove_prefix(7);
      std::size_t slash = v.find('/');
      std::string_view authority = v.substr(0, slash);
      o.path = slash == std::string_view::npos ? "/" : std::string(v.substr(slash));
      std::size_t colon = authority.rfind(':');
      if (colon == std::string_view::npos)
        return std::nullopt;
      o.host = std::string(authority.substr(0, colon));
      auto port = parse_number<std::uint16_t>(authority.substr(colon + 1));
      if (!port)
        return std::nullopt;
      o.port = *port;
    } else if (arg == "--body") {
      o.body_file = value;
    } else if (arg == "--stream-body") {
      o.stream_body_file = value;
    } else if (arg == "--expect-body") {
      o.expect_body_file = value;
    } else if (arg == "--expect-stream") {
      o.expect_stream_file = value;
    } else if (arg == "--rate") {
      ok = number(o.rate);
    } else if (arg == "--connections") {
      ok = number(o.connections) && o.connections > 0;
    } else if (arg == "--stream-loops") {
      ok = number(o.stream_loops);
    } else if (arg == "--duration-s") {
      ok = number(o.duration_s) && o.duration_s > 0;
    } else if (arg == "--drain-s") {
      ok = number(o.drain_s);
    } else if (arg == "--threads") {
      ok = number(o.threads) && o.threads > 0 && o.threads <= 64;
    } else if (arg == "--pid") {
      ok = number(o.pid);
    } else if (arg == "--sample-s") {
      ok = number(o.sample_s) && o.sample_s > 0;
    } else {
      return std::nullopt;
    }
    if (!ok)
      return std::nullopt;
  }
  // The port stays 0 unless --url was given, so this also makes --url mandatory. Missing file
  // options are noticed later, when run() cannot open them.
  if (o.port == 0 || (o.rate <= 0 && o.stream_loops == 0))
    return std::nullopt;
  return o;
}

}  // namespace

// Exit status 2 stands for bad arguments or unreadable input files, 1 for an exception that
// reaches this thread.
int main(int argc, char** argv) {
  auto options = parse_args(argc, argv);
  if (!options) {
    usage();
    return 2;
  }
  try {
    return run(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak_client: %s\n", e.what());
    return 1;
  }
}
