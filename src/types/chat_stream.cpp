/*
 * Turns the bytes of a local model's server-sent event stream into translated output, whatever way
 * the bytes are cut into pieces. The reader gathers bytes into lines, lines into an event, and a
 * blank line dispatches the event, which yields a delta, usage, a finish reason, an error or the
 * end mark. The translator pulls one delta at a time, charges its text against an output limit and
 * passes it to the text and tool call hooks. Call feed for each piece of input, then read_to_end
 * once when the input ends.
 */
#include "types/chat_stream.hpp"

#include <utility>

#include "json/reader.hpp"
#include "types/dialect.hpp"

namespace wardline::types {

using dialect::given;
using dialect::member;
using dialect::text_of;
using json::Value;

namespace {

std::string error_message(const Value* error) {
  if (error != nullptr && error->is_object()) {
    if (const auto* text = text_of(member(error->as_object(), "message"))) {
      return *text;
    }
  } else if (error != nullptr && error->is_string()) {
    return error->as_string();
  }
  return "the local model reported an error";
}

}  // namespace

// The type is copied verbatim, so it must hold no line break: one would end the event line early.
std::string sse_event(std::string_view type, const Value& data) {
  std::string out;
  out.reserve(256);
  out += "event: ";
  out += type;
  out += "\ndata: ";
  json::write_to(out, data);
  out += "\n\n";
  return out;
}

ChatStreamReader::Step ChatStreamReader::next(std::string_view& bytes) {
  while (!bytes.empty() && !done()) {
    const auto newline = bytes.find('\n');
    const std::size_t length = newline == std::string_view::npos ? bytes.size() : newline;
    // Counted the same whatever the chunking: the event's complete lines,
    // then the current line as far as it came.
    if (event_bytes_ + line_.size() + length > max_event_bytes_) {
      return Step::TooLong;
    }
    if (newline == std::string_view::npos) {
      line_.append(bytes);
      bytes = {};
      break;
    }
    event_bytes_ += line_.size() + newline + 1;
    const auto text = bytes.substr(0, newline);
    bytes.remove_prefix(newline + 1);
    bool delta = false;
    if (line_.empty()) {
      delta = line(text);
    } else {
      line_.append(text);
      std::string whole;
      // The swap leaves line_ empty for the next line while the joined text stays alive in whole
      // during the call.
      whole.swap(line_);
      delta = line(whole);
    }
    if (delta) {
      return Step::Delta;
    }
  }
  return Step::More;
}

// Handles input that stops without a final newline or blank line: the leftover text is read as a
// line, then the pending event is dispatched. True means a delta is ready.
bool ChatStreamReader::finish() {
  std::string rest;
  rest.swap(line_);
  if (done()) {
    return false;
  }
  if (!rest.empty() && line(rest)) {
    return true;
  }
  return dispatch();
}

bool ChatStreamReader::line(std::string_view text) {
  if (text.ends_with('\r')) {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    return dispatch();
  }
  const bool data = text.starts_with("data:");
  if (!data && !text.starts_with("event:")) {
    return false;
  }
  text.remove_prefix(data ? 5 : 6);
  // Only one space is dropped, so "data:  x" gives " x".
  if (text.starts_with(' ')) {
    text.remove_prefix(1);
  }
  if (!data) {
    event_.assign(text);
    return false;
  }
  // The flag, not data_.empty(), decides: an empty first data line still counts, so "data:" then
  // "data: x" gives "\nx".
  if (has_data_) {
    data_ += '\n';
  }
  data_.append(text);
  has_data_ = true;
  return false;
}

bool ChatStreamReader::dispatch() {
  event_bytes_ = 0;
  std::string type;
  // Cleared even when the event has no data, so its type can't carry over to the next event.
  type.swap(event_);
  if (!has_data_) {
    return false;
  }
  std::string data;
  data.swap(data_);
  has_data_ = false;
  if (data == "[DONE]") {
    done_ = true;
    return false;
  }
  auto value = json::parse(data);
  if (type == "error") {
    if (!value) {
      error_ = std::move(data);
    } else if (value->is_object() && given(value->as_object(), "error") != nullptr) {
      error_ = error_message(given(value->as_object(), "error"));
    } else {
      error_ = error_message(&*value);
    }
    return false;
  }
  if (!value || !value->is_object()) {
    return false;
  }
  chunk_ = std::move(*value);
  return chunk(*chunk_);
}

bool ChatStreamReader::chunk(const Value& value) {
  const auto& c = value.as_object();
  if (const Value* error = given(c, "error"); error != nullptr && member(c, "choices") == nullptr) {
    error_ = error_message(error);
    return false;
  }
  // Read before the choices are checked, because a chunk with usage and an empty choices array
  // must still be recorded.
  if (auto usage = dialect::chat_usage(member(c, "usage"))) {
    usage_ = usage;
  }
  const Value* choices = member(c, "choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty() ||
      !choices->as_array().front().is_object()) {
    return false;
  }
  const auto& choice = choices->as_array().front().as_object();
  if (const auto* reason = text_of(given(choice, "finish_reason"))) {
    finish_reason_ = *reason;
  }
  // Points into chunk_, so the delta must be used before the next chunk replaces it.
  delta_ = member(choice, "delta");
  return delta_ != nullptr && delta_->is_object();
}

void ChatStreamTranslator::feed(std::string_view bytes, std::string& out) {
  while (!finished_) {
    const auto step = reader_.next(bytes);
    if (step == ChatStreamReader::Step::More) {
      break;
    }
    if (step == ChatStreamReader::Step::TooLong) {
      fail("The local model's stream sent an event longer than " + std::to_string(limits_.max_event_bytes) + " bytes",
           out);
      return;
    }
    delta(reader_.delta(), out);
  }
  if (reader_.error()) {
    fail(*reader_.error(), out);
  }
}

void ChatStreamTranslator::delta(const json::Object& delta, std::string& out) {
  if (const auto* content = text_of(given(delta, "content")); content != nullptr && !content->empty()) {
    if (!take_output(content->size(), out)) {
      return;
    }
    text_delta(*content, out);
  }
  const Value* calls = given(delta, "tool_calls");
  if (calls == nullptr || !calls->is_array()) {
    return;
  }
  for (const auto& call : calls->as_array()) {
    if (finished_) {
      return;
    }
    if (!call.is_object()) {
      continue;
    }
    const auto& c = call.as_object();
    ToolCallDelta piece;
    piece.index = static_cast<int>(dialect::count_of(member(c, "index")).value_or(0));
    piece.id = dialect::text_or(c, "id");
    if (const Value* function = member(c, "function"); function != nullptr && function->is_object()) {
      piece.name = dialect::text_or(function->as_object(), "name");
      piece.arguments = dialect::text_or(function->as_object(), "arguments");
    }
    // Name and arguments share one total with the text: at 90 of 100 bytes, a 4-byte name with 8
    // bytes of arguments makes 102 and fails before being emitted.
    if (!take_output(piece.name.size() + piece.arguments.size(), out)) {
      return;
    }
    tool_call_delta(piece, out);
  }
}

// True means the stream ended without failure and finished_ is still unset.
bool ChatStreamTranslator::read_to_end(std::string& out) {
  if (finished_) {
    return false;
  }
  if (reader_.finish()) {
    delta(reader_.delta(), out);
  }
  if (reader_.error()) {
    fail(*reader_.error(), out);
  }
  return !finished_;
}

bool ChatStreamTranslator::take_output(std::size_t n, std::string& out) {
  if (output_bytes_ + n > limits_.max_output_bytes) {
    fail("The local model's answer is longer than " + std::to_string(limits_.max_output_bytes) + " bytes", out);
    return false;
  }
  output_bytes_ += n;
  return true;
}

void ChatStreamTranslator::fail(std::string_view message, std::string& out) {
  // Only the first failure is kept and emitted, so callers may report an error again without harm.
  if (finished_) {
    return;
  }
  finished_ = true;
  failure_ = std::string(message);
  failure_event(message, out);
}

}  // namespace wardline::types
