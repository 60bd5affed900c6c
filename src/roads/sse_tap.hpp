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
#include "roads/exchange.hpp"
#include "sse/scanner.hpp"
#include "views/metrics.hpp"
#include "views/stats.hpp"

namespace wardline::server {

// Takes the usage-only event ("choices" empty, with "usage") out of a stream
// whose client did not ask for it: code written for the provider reads
// choices[0] of every chunk. Events are held until the blank line that ends
// them (a client acts on an event only then) and pass whole, byte for byte,
// unless one of their data lines is a usage-only report: that line goes, and
// when the event has no other data line, the whole event goes with it (its
// "event:", "id:" and other fields and its blank line). An event longer than
// the scanner's longest line is not held further: it passes as it comes.
class UsageEventFilter {
 public:
  // Appends to `out` what of `chunk` may go on now.
  void feed(std::string_view chunk, std::string& out);
  // Appends what is held when the stream ends, or when it breaks.
  void finish(std::string& out);
  // Whether bytes are held back.
  bool holding() const { return !held_.empty() || !partial_.empty(); }

  // Whether a complete line (its line feed included or not) is the data line
  // of a usage-only event.
  static bool is_usage_only_line(std::string_view line);

 private:
  void line(std::string_view text, std::string& out);
  void release(std::string& out);

  std::string held_;            // complete lines of the current event, as they came
  std::string partial_;         // the current unfinished line, while held
  bool passing_ = false;        // the rest of the current event passes unchecked
  bool line_open_ = false;      // while passing: the current line began in an earlier chunk
  bool dropped_usage_ = false;  // the current event had a usage-only data line
  bool other_data_ = false;     // ... and another data line
};

// Finds the end of a chat stream in its bytes: the blank line that ends the
// event whose data line is "[DONE]", however the lines are split.
class DoneEventWatch {
 public:
  // Whether `chunk` holds that blank line; the bytes after it are not read.
  bool feed(std::string_view chunk);

 private:
  // The start of the current line, as far as it may still read "data: [DONE]".
  std::string line_;
  bool done_event_ = false;
};

// The body of a streaming chat answer: hands every upstream chunk on
// unchanged while counting bytes and adding reported usage to the exchange's
// outcome; with `hide_usage_event`, through a UsageEventFilter. The stream
// ends with the event "data: [DONE]": an upstream that keeps its body open
// after it is no longer read, and the client gets a whole answer.
class SseTapStream final : public http::BodyStream {
 public:
  // `timer` ends with the stream (when its end or break is read, or when it
  // is dropped); its outcome gets the stream's tokens, size and end. `model`
  // names the stream in the log. `first` are bytes of `inner` already read,
  // handed on before the rest (`first_ended`: there is no rest).
  SseTapStream(std::unique_ptr<client::ResponseBody> inner, std::shared_ptr<Metrics> metrics, std::string model,
               bool hide_usage_event, std::unique_ptr<ExchangeTimer> timer, std::string first = {},
               bool first_ended = false);
  SseTapStream(const SseTapStream&) = delete;
  SseTapStream& operator=(const SseTapStream&) = delete;
  ~SseTapStream() override;

  boost::asio::awaitable<http::StreamItem> next() override;

 private:
  void add_usage(const sse::UsageScanner::Usage& usage);
  // The stream ended or broke: its outcome, with its size, goes to the views.
  void finish();

  std::unique_ptr<client::ResponseBody> inner_;
  std::shared_ptr<Metrics> metrics_;
  std::unique_ptr<ExchangeTimer> timer_;
  std::string model_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t bytes_ = 0;
  sse::UsageScanner scanner_;
  std::optional<UsageEventFilter> filter_;
  DoneEventWatch done_;
  std::string first_;   // read before the stream began, not handed on yet
  bool ended_ = false;  // the upstream body ended, or its last event came; held bytes went out last
  // The upstream broke off after held bytes that went out first: the break comes next.
  std::optional<std::string> failure_;
};

}  // namespace wardline::server
