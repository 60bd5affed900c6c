#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "types/translation.hpp"

namespace wardline::types {

// The SSE bytes of one event: "event: TYPE\ndata: JSON\n\n".
std::string sse_event(std::string_view type, const json::Value& data);

// Reads a chat-completions event stream as its bytes arrive, in pieces of any
// size: gathers each event's data lines and notes what the chunks say about
// the stream (its end, finish reason, usage, an error). The event being read
// is bounded.
class ChatStreamReader {
 public:
  explicit ChatStreamReader(std::size_t max_event_bytes) : max_event_bytes_(max_event_bytes) {}

  enum class Step : std::uint8_t {
    More,     // the bytes are used up, or the stream is done
    Delta,    // a chunk whose first choice has a delta: `delta()`
    TooLong,  // the event being read passed the limit
  };

  // Reads from `bytes` up to the next delta and drops what it read. Nothing
  // is read once the stream is done.
  Step next(std::string_view& bytes);
  // The stream ended: reads an event its end cut short of the blank line;
  // true when that gave a delta.
  bool finish();

  // The delta of the last Delta step (valid until the next call).
  const json::Object& delta() const { return delta_->as_object(); }
  // "[DONE]" came, a finish reason with the usage report, or an error.
  bool done() const { return done_ || error_.has_value() || (!finish_reason_.empty() && usage_.has_value()); }
  const std::string& finish_reason() const { return finish_reason_; }
  const std::optional<ChatUsage>& usage() const { return usage_; }
  // The message of an error the server sent inside its stream: a chunk with
  // an "error" and no choices, or an "error" event.
  const std::optional<std::string>& error() const { return error_; }
  // The event being read.
  std::size_t held_bytes() const { return line_.size() + data_.size() + event_.size(); }

 private:
  bool line(std::string_view text);
  bool dispatch();
  bool chunk(const json::Value& value);

  std::size_t max_event_bytes_;
  std::string line_;             // the current unfinished line
  std::string data_;             // data lines of the current event
  std::string event_;            // the current event's type
  std::size_t event_bytes_ = 0;  // bytes of the current event's complete lines
  bool has_data_ = false;
  bool done_ = false;  // "[DONE]" came
  std::string finish_reason_;
  std::optional<ChatUsage> usage_;
  std::optional<std::string> error_;
  std::optional<json::Value> chunk_;
  const json::Value* delta_ = nullptr;
};

// What the writers that turn a chat stream into another dialect's events
// share: they read the chat stream within their limits, hand each delta to
// `text_delta()` and `tool_call_delta()`, and end once, in their final events or in the one failure event
// `failure_event()` writes.
class ChatStreamTranslator {
 public:
  ChatStreamTranslator(const ChatStreamTranslator&) = delete;
  ChatStreamTranslator& operator=(const ChatStreamTranslator&) = delete;

  // Chat stream bytes, in pieces of any size. An event or output past the
  // limits, or an error the server sends in its stream, fails the stream.
  void feed(std::string_view bytes, std::string& out);
  // The failure event, once, instead of the end.
  void fail(std::string_view message, std::string& out);

  bool chat_done() const { return reader_.done(); }
  bool finished() const { return finished_; }
  bool failed() const { return failure_.has_value(); }
  const std::optional<std::string>& failure() const { return failure_; }
  const std::optional<ChatUsage>& usage() const { return reader_.usage(); }
  const std::optional<std::string>& error() const { return reader_.error(); }

 protected:
  explicit ChatStreamTranslator(StreamLimits limits) : limits_(limits), reader_(limits.max_event_bytes) {}
  virtual ~ChatStreamTranslator() = default;

  // Reads what the chat stream's end cut short of its blank line. False when
  // nothing more may be written: the stream ended already or failed now.
  bool read_to_end(std::string& out);
  // Counts `n` more bytes of output; false (and the failure) past the limit.
  bool take_output(std::size_t n, std::string& out);

  // A piece of a tool call: its chat index, and its id, name and arguments
  // as far as this delta gives them (empty when it does not).
  struct ToolCallDelta {
    int index = 0;
    std::string_view id;
    std::string_view name;
    std::string_view arguments;
  };

  // The pieces of a delta, in order, their name and text counted as output.
  virtual void text_delta(std::string_view text, std::string& out) = 0;
  virtual void tool_call_delta(const ToolCallDelta& call, std::string& out) = 0;
  virtual void failure_event(std::string_view message, std::string& out) = 0;

  StreamLimits limits_;
  ChatStreamReader reader_;
  std::size_t output_bytes_ = 0;
  bool finished_ = false;
  std::optional<std::string> failure_;

 private:
  void delta(const json::Object& delta, std::string& out);
};

}  // namespace wardline::types
