#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"
#include "http/message.hpp"
#include "server/metrics.hpp"
#include "server/stats.hpp"
#include "server/status_board.hpp"
#include "sse/scanner.hpp"

namespace wardline::server {

// Takes the usage-only event ("choices" empty, with "usage") out of a stream
// whose client did not ask for it: code written for the provider reads
// choices[0] of every chunk. That event's data line and the blank line after
// it are removed; every other byte passes as it came, and only an unfinished
// line that may turn out to be such a data line is held.
class UsageEventFilter {
 public:
  // Appends to `out` what of `chunk` may go on now.
  void feed(std::string_view chunk, std::string& out);
  // Appends what is held when the stream ends.
  void finish(std::string& out);

  // Whether a complete line (its line feed included or not) is the data line
  // of a usage-only event.
  static bool is_usage_only_line(std::string_view line);

 private:
  void line(std::string_view text, std::string& out);

  std::string held_;
  bool passing_ = false;     // the rest of the current line passes unchecked
  bool drop_blank_ = false;  // a usage line was dropped: the blank line ending its event goes too
};

// The body of a streaming chat answer: hands every upstream chunk on
// unchanged while counting bytes and adding reported usage to the counters;
// with `hide_usage_event`, through a UsageEventFilter.
class SseTapStream final : public http::BodyStream {
 public:
  struct Options {
    bool local = false;             // usage goes to the local model's side
    bool hide_usage_event = false;  // through a UsageEventFilter
  };

  // `timer`, when given, ends with the stream; the stream's life, tokens,
  // size and a mid-stream failure go to the status board of `note`.
  SseTapStream(std::unique_ptr<client::ResponseBody> inner, std::shared_ptr<Stats> stats,
               std::shared_ptr<Metrics> metrics, std::string model, Options options,
               std::unique_ptr<ExchangeTimer> timer = nullptr, StreamNote note = {});
  SseTapStream(const SseTapStream&) = delete;
  SseTapStream& operator=(const SseTapStream&) = delete;
  ~SseTapStream() override;

  boost::asio::awaitable<http::StreamItem> next() override;

 private:
  void add_usage(const sse::UsageScanner::Usage& usage);

  std::unique_ptr<client::ResponseBody> inner_;
  std::shared_ptr<Stats> stats_;
  std::shared_ptr<Metrics> metrics_;
  std::unique_ptr<ExchangeTimer> timer_;
  StreamNote note_;
  std::string model_;
  bool local_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t bytes_ = 0;
  sse::UsageScanner scanner_;
  std::optional<UsageEventFilter> filter_;
  bool ended_ = false;  // the upstream body ended; held bytes went out last
};

}  // namespace wardline::server
