/*
 * Turns a chat request body into a ChatCompletionRequest and back. Decoding pulls from one Reader
 * in a single pass: the record walks match keys against a field table and call a lambda with the
 * field's index. A false return travels up the calls, and the walks add their key or index to the
 * failure's path on the way. Values that may take several shapes are judged apart from syntax,
 * through a separate `ok` flag. Keys outside the tables go to Extra and are written behind the
 * named ones, so they survive the round trip. Encoding appends to one string that is reserved from
 * an estimate.
 */
#include "types/chat_codec.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "json/reader.hpp"

namespace wardline::types {

namespace {

using json::Reader;
using json::Syntax;

constexpr std::string_view kContentMismatch = "data did not match any variant of untagged enum MessageContent";
constexpr std::string_view kToolChoiceMismatch = "data did not match any variant of untagged enum ToolChoice";

std::string missing_field(std::string_view name) {
  std::string out = "missing field `";
  out += name;
  out += '`';
  return out;
}

std::string duplicate_field(std::string_view name) {
  std::string out = "duplicate field `";
  out += name;
  out += '`';
  return out;
}

// Called with 3, "Tool" and 2, this gives "invalid length 3, expected struct Tool with 2
// elements".
std::string invalid_length(std::size_t length, std::string_view record, std::size_t fields) {
  std::string out = "invalid length ";
  out += std::to_string(length);
  out += ", expected struct ";
  out += record;
  out += " with ";
  out += std::to_string(fields);
  out += fields == 1 ? " element" : " elements";
  return out;
}

// Takes an int because the reader's peeked value may also be kEnd, which is no character.
bool is_digit_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// The nearest 32-bit float; magnitudes beyond its range become infinite.
float to_f32(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and 2^128: from there on, rounding
  // to nearest gives infinity.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;
  // Converting a double beyond the float range is undefined in C++, so these values are settled by
  // hand. 3.4028235e38 lies just above the largest float but below the halfway point and becomes
  // that largest float; 1e39 becomes infinity.
  if (std::fabs(d) > kMax) {
    const float big =
        std::fabs(d) >= kOverflow ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    return d < 0 ? -big : big;
  }
  return static_cast<float>(d);
}

// Collects the keys a record does not name: input order, a repeated key keeps
// its first place and takes the later value. An index takes over once there
// are many, so a body full of keys cannot make this quadratic.
class ExtraBuilder {
 public:
  explicit ExtraBuilder(Extra& extra) : extra_(extra) {}

  void put(std::string key, json::Value value) {
    // An empty index means that there are still fewer than 16 entries, where a linear search is
    // used. This holds because the index is built at the moment the size reaches 16, so the Extra
    // passed in must start out shorter than that.
    if (index_.empty()) {
      for (auto& entry : extra_) {
        if (entry.first == key) {
          entry.second = std::move(value);
          return;
        }
      }
      extra_.emplace_back(std::move(key), std::move(value));
      if (extra_.size() == kIndexFrom) {
        for (std::size_t i = 0; i < extra_.size(); ++i) {
          index_.emplace(extra_[i].first, i);
        }
      }
      return;
    }
    // extra_.size() is the position the new entry is about to get, so the append below has to
    // follow without another change to the list. The index stores its own copy of the key, which
    // leaves `key` free to be moved.
    const auto [it, inserted] = index_.try_emplace(key, extra_.size());
    if (!inserted) {
      extra_[it->second].second = std::move(value);
      return;
    }
    extra_.emplace_back(std::move(key), std::move(value));
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  // Refers to the caller's list, which has to outlive the builder and must not be changed
  // elsewhere meanwhile, or the stored positions go stale.
  Extra& extra_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Decodes the records from a pull reader. Every function returns false after
// the reader recorded the failure; callers add their key or index to its path.
class Decoder {
 public:
  explicit Decoder(Reader& reader) : r_(reader) {}

  bool request(ChatCompletionRequest& out);

 private:
  bool string(std::string& out);
  bool boolean(bool& out);
  bool f32(float& out);
  bool u32(std::uint32_t& out);
  template <class T, class F>
  bool optional(std::optional<T>& out, F&& inner);
  template <class T, class F>
  bool list(std::vector<T>& out, F&& element);

  // The walks every object and list takes; `open` is '{' or '['.
  bool start(int open, std::string_view expected);
  template <class F>
  bool members(F&& member);
  template <class F>
  bool elements(F&& element, std::size_t& count);

  template <std::size_t N, class F>
  bool object_record(std::string_view name, const std::array<std::string_view, N>& fields, std::uint32_t required,
                     Extra& extra, F&& field);
  template <std::size_t N, class F>
  bool record(std::string_view name, const std::array<std::string_view, N>& fields, std::uint32_t required,
              Extra& extra, F&& field);
  bool extra_entry(ExtraBuilder& extra, std::string_view key);

  bool message(ChatMessage& out);
  bool role(MessageRole& out);
  bool tool(Tool& out);
  bool tool_function(ToolFunction& out);
  bool tool_call(ToolCall& out);
  bool tool_call_function(ToolCallFunction& out);
  bool stream_options(StreamOptions& out);
  bool stop(Stop& out);

  // Untagged values: the whole value is read with full checks; `ok` then
  // tells whether it fits. A misfit is only reported after the value.
  bool content(MessageContent& out, bool& ok);
  bool content_part(ContentPart& out, bool& ok);
  bool tool_choice(ToolChoice& out, bool& ok);
  bool soft_string(std::string& out, bool& ok);

  // Borrowed from the caller; all nested calls advance this one reader, so each must consume
  // exactly its own value.
  Reader& r_;
};

bool Decoder::string(std::string& out) {
  if (!start('"', "a string")) {
    return false;
  }
  std::string_view text;
  if (!r_.read_string(text)) {
    return false;
  }
  // The view may point into a buffer that the reader reuses, so the text is copied before the next
  // read.
  out.assign(text);
  return true;
}

bool Decoder::boolean(bool& out) {
  const int c = r_.skip_whitespace();
  if (c == Reader::kEnd) {
    return r_.fail_peek(Syntax::EofWhileParsingValue);
  }
  // The first letter picks the literal and the reader checks the rest. `out` is set before that
  // check, so its value counts only when the call returns true.
  if (c == 't') {
    r_.advance();
    out = true;
    return r_.read_literal("rue");
  }
  if (c == 'f') {
    r_.advance();
    out = false;
    return r_.read_literal("alse");
  }
  return r_.fail_invalid_type("a boolean");
}

bool Decoder::f32(float& out) {
  const int c = r_.skip_whitespace();
  if (c == Reader::kEnd) {
    return r_.fail_peek(Syntax::EofWhileParsingValue);
  }
  if (!is_digit_start(c)) {
    return r_.fail_invalid_type("f32");
  }
  json::Number n;
  if (!r_.read_number(n)) {
    return false;
  }
  // Integers go straight to float and are rounded once; a detour through double could round twice
  // and end on a neighbouring float.
  switch (n.kind) {
    case json::Number::Kind::Unsigned:
      out = static_cast<float>(n.u);
      break;
    case json::Number::Kind::Signed:
      out = static_cast<float>(n.i);
      break;
    case json::Number::Kind::Float:
      out = to_f32(n.f);
      break;
  }
  return true;
}

bool Decoder::u32(std::uint32_t& out) {
  const int c = r_.skip_whitespace();
  if (c == Reader::kEnd) {
    return r_.fail_peek(Syntax::EofWhileParsingValue);
  }
  if (!is_digit_start(c)) {
    return r_.fail_invalid_type("u32");
  }
  json::Number n;
  if (!r_.read_number(n)) {
    return false;
  }
  // An unsigned number up to 4294967295 is taken. One more, 4294967296, is the right type but out
  // of range, so it is reported as an invalid value, while a number of kind Float is reported as
  // an invalid type.
  if (n.kind == json::Number::Kind::Unsigned && n.u <= std::numeric_limits<std::uint32_t>::max()) {
    out = static_cast<std::uint32_t>(n.u);
    return true;
  }
  if (n.kind == json::Number::Kind::Float) {
    return r_.fail_data("invalid type: " + json::describe_number(n) + ", expected u32");
  }
  return r_.fail_data("invalid value: " + json::describe_number(n) + ", expected u32");
}

template <class T, class F>
bool Decoder::optional(std::optional<T>& out, F&& inner) {
  // In JSON nothing but null starts with 'n', so one character decides. Null leaves the field
  // empty, just like an absent key, and encoding then omits it.
  if (r_.skip_whitespace() == 'n') {
    r_.advance();
    out.reset();
    return r_.read_literal("ull");
  }
  // The value is built in place. After a failure the optional stays engaged with a partial value,
  // which does no harm because decode_chat_request discards the whole request.
  return inner(out.emplace());
}

// Steps into the value that must open with `open` ('{', '[' or '"'), or
// reports what stands there instead.
bool Decoder::start(int open, std::string_view expected) {
  const int c = r_.skip_whitespace();
  if (c == Reader::kEnd) {
    return r_.fail_peek(Syntax::EofWhileParsingValue);
  }
  if (c != open) {
    return r_.fail_invalid_type(expected);
  }
  // A string only has its opening quote consumed. Objects and lists go through enter(), and
  // members() or elements() must answer that with close() at the end.
  if (open == '"') {
    r_.advance();
    return true;
  }
  return r_.enter();
}

// Calls `member(key)` for each key of the object just entered; it reads the
// colon and the value and adds its key to the path of a failure. The key
// stays valid while it runs.
template <class F>
bool Decoder::members(F&& member) {
  bool first = true;
  for (;;) {
    bool has = false;
    if (!r_.next_key(first, has)) {
      return false;
    }
    if (!has) {
      break;
    }
    std::string_view key;
    if (!r_.read_key(key)) {
      return false;
    }
    // An unescaped key points into the body; an escaped one into a buffer
    // that the value may reuse.
    std::string owned;
    // The copy lives in this loop round, which is why the key is valid during member() and not
    // beyond it; a callee that keeps the key has to copy it.
    if (!r_.last_borrowed()) {
      owned.assign(key);
      key = owned;
    }
    if (!member(key)) {
      return false;
    }
  }
  r_.close();
  return true;
}

// Calls `element(i)` for each element of the list just entered, with the
// index added to the path of a failure; `count` ends as the list's length.
template <class F>
bool Decoder::elements(F&& element, std::size_t& count) {
  bool first = true;
  // `count` is both the index of the current element and, when the loop breaks, the length: it
  // goes up only after an element was read in full.
  for (count = 0;; ++count) {
    bool has = false;
    if (!r_.next_element(first, has)) {
      r_.push_index(count);
      return false;
    }
    if (!has) {
      break;
    }
    if (!element(count)) {
      r_.push_index(count);
      return false;
    }
  }
  r_.close();
  return true;
}

template <class T, class F>
bool Decoder::list(std::vector<T>& out, F&& element) {
  std::size_t count = 0;
  // The element is appended first and filled through a reference. That reference is good for this
  // one call, since the next append may move the vector's storage.
  return start('[', "a sequence") && elements([&](std::size_t) { return element(out.emplace_back()); }, count);
}

// A record given as an object: a key of `fields` once each (bit i of
// `required` set when fields[i] must be there), the others into `extra`.
template <std::size_t N, class F>
bool Decoder::object_record(std::string_view name, const std::array<std::string_view, N>& fields,
                            std::uint32_t required, Extra& extra, F&& field) {
  if (!start('{', "struct " + std::string(name))) {
    return false;
  }
  ExtraBuilder others(extra);
  // One bit per table entry, so a table can hold at most 32 fields; the largest one here has 10.
  std::uint32_t seen = 0;
  const bool read = members([&](std::string_view key) {
    std::size_t i = 0;
    while (i < N && fields[i] != key) {
      ++i;
    }
    if (i == N) {
      return extra_entry(others, key);
    }
    // A repeated named key is an error, unlike a repeated unnamed key, where the later value wins.
    if ((seen & (1u << i)) != 0) {
      return r_.fail_data_in_object(duplicate_field(fields[i]));
    }
    seen |= 1u << i;
    if (r_.object_colon() && field(i)) {
      return true;
    }
    // Reached when either the colon or the value failed. The path gets its parts from the inside
    // out as the calls return.
    r_.push_key(fields[i]);
    return false;
  });
  if (!read) {
    return false;
  }
  // Missing keys can be known only at the end of the object, and the first one in table order is
  // reported. For the request, {"model":"m"} leaves `seen` at 0b01 against 0b11, which gives
  // "missing field `messages`".
  for (std::size_t i = 0; i < N; ++i) {
    if ((required & (1u << i)) != 0 && (seen & (1u << i)) == 0) {
      return r_.fail_data(missing_field(fields[i]));
    }
  }
  return true;
}

// A nested record: an object, or a list of exactly its field values in table
// order.
template <std::size_t N, class F>
bool Decoder::record(std::string_view name, const std::array<std::string_view, N>& fields, std::uint32_t required,
                     Extra& extra, F&& field) {
  // The list form goes by position: ["function", {"name":"f"}] is a Tool with its type and
  // function. `required` plays no part there, because the length check demands every position; an
  // optional field may still be null. Both forms call the same `field` with the same index.
  if (r_.skip_whitespace() != '[') {
    return object_record(name, fields, required, extra, field);
  }
  if (!r_.enter()) {
    return false;
  }
  // A longer list is read to its end to report its length.
  std::size_t length = 0;
  const bool read = elements([&](std::size_t i) { return i < N ? field(i) : r_.skip_ignored(); }, length);
  if (read && length != N) {
    return r_.fail_data(invalid_length(length, name, N));
  }
  return read;
}

bool Decoder::extra_entry(ExtraBuilder& extra, std::string_view key) {
  // The copy serves two ends: it names the key in a failure's path, or moves into the builder on
  // success.
  std::string name(key);
  json::Value value;
  if (!r_.object_colon() || !r_.parse_value(value)) {
    r_.push_key(name);
    return false;
  }
  extra.put(std::move(name), std::move(value));
  return true;
}

bool Decoder::request(ChatCompletionRequest& out) {
  static constexpr std::array<std::string_view, 10> kFields{"model",       "messages", "temperature",    "top_p",
                                                            "max_tokens",  "stream",   "stream_options", "tools",
                                                            "tool_choice", "stop"};
  // 0b11 makes the first two table entries, "model" and "messages", mandatory. The case numbers
  // below are positions in kFields, so table and switch must be changed together; a field out of
  // step would be decoded into the wrong member.
  return object_record("ChatCompletionRequest", kFields, 0b11, out.extra, [&](std::size_t i) {
    switch (i) {
      case 0:
        return string(out.model);
      case 1:
        return list(out.messages, [this](ChatMessage& m) { return message(m); });
      case 2:
        return optional(out.temperature, [this](float& v) { return f32(v); });
      case 3:
        return optional(out.top_p, [this](float& v) { return f32(v); });
      case 4:
        return optional(out.max_tokens, [this](std::uint32_t& v) { return u32(v); });
      case 5:
        return optional(out.stream, [this](bool& v) { return boolean(v); });
      case 6:
        return optional(out.stream_options, [this](StreamOptions& v) { return stream_options(v); });
      case 7:
        return optional(out.tools,
                        [this](std::vector<Tool>& v) { return list(v, [this](Tool& t) { return tool(t); }); });
      case 8:
        return optional(out.tool_choice, [this](ToolChoice& v) {
          bool fits = false;
          // Two kinds of failure meet here. A false from tool_choice() was already recorded by the
          // reader; a true with `fits` unset means well-formed JSON of the wrong shape, which is
          // reported now.
          return tool_choice(v, fits) && (fits || r_.fail_data_in_object(std::string(kToolChoiceMismatch)));
        });
      default:
        return optional(out.stop, [this](Stop& v) { return stop(v); });
    }
  });
}

bool Decoder::message(ChatMessage& out) {
  static constexpr std::array<std::string_view, 5> kFields{"role", "content", "name", "tool_call_id", "tool_calls"};
  // Only "role" is mandatory. A message without "content" decodes with the optional empty, which
  // the encoder keeps apart from an explicit null.
  return object_record("ChatMessage", kFields, 0b1, out.extra, [&](std::size_t i) {
    switch (i) {
      case 0:
        return role(out.role);
      case 1: {
        // Null is a content of its own here (forwarded as null), not an absent one.
        if (r_.skip_whitespace() == 'n') {
          r_.advance();
          out.content.emplace(nullptr);
          return r_.read_literal("ull");
        }
        bool fits = false;
        return content(out.content.emplace(), fits) && (fits || r_.fail_data_in_object(std::string(kContentMismatch)));
      }
      case 2:
        return optional(out.name, [this](std::string& v) { return string(v); });
      case 3:
        return optional(out.tool_call_id, [this](std::string& v) { return string(v); });
      default:
        return optional(out.tool_calls, [this](std::vector<ToolCall>& v) {
          return list(v, [this](ToolCall& t) { return tool_call(t); });
        });
    }
  });
}

bool Decoder::role(MessageRole& out) {
  const int c = r_.skip_whitespace();
  if (c == Reader::kEnd) {
    return r_.fail_peek(Syntax::EofWhileParsingValue);
  }
  if (c != '"') {
    // The role is read as an enumeration name: anything but a string is
    // refused by the JSON reader itself.
    return r_.fail_peek(Syntax::ExpectedSomeValue);
  }
  r_.advance();
  std::string_view text;
  if (!r_.read_string(text)) {
    return false;
  }
  // The position in this table is cast to the enum, so the order must equal that of MessageRole.
  // kRoleNames, used for writing, depends on the same order.
  static constexpr std::array<std::string_view, 5> kNames{"system", "user", "assistant", "tool", "developer"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (text == kNames[i]) {
      out = static_cast<MessageRole>(i);
      return true;
    }
  }
  std::string message = "unknown variant `";
  message += text;
  message += "`, expected one of `system`, `user`, `assistant`, `tool`, `developer`";
  return r_.fail_data(std::move(message));
}

bool Decoder::tool(Tool& out) {
  static constexpr std::array<std::string_view, 2> kFields{"type", "function"};
  // "type" is mandatory while "function" may be absent or null, so tools of other kinds pass and
  // keep their own keys in `extra`.
  return record("Tool", kFields, 0b01, out.extra, [&](std::size_t i) {
    return i == 0 ? string(out.type) : optional(out.function, [this](ToolFunction& f) { return tool_function(f); });
  });
}

bool Decoder::tool_function(ToolFunction& out) {
  static constexpr std::array<std::string_view, 3> kFields{"name", "description", "parameters"};
  return record("ToolFunction", kFields, 0b001, out.extra, [&](std::size_t i) {
    switch (i) {
      case 0:
        return string(out.name);
      case 1:
        return optional(out.description, [this](std::string& v) { return string(v); });
      default:
        // A null is caught by optional() before parse_value runs, so "parameters": null counts as
        // absent and is not sent on.
        return optional(out.parameters, [this](json::Value& v) { return r_.parse_value(v); });
    }
  });
}

bool Decoder::tool_call(ToolCall& out) {
  static constexpr std::array<std::string_view, 3> kFields{"id", "type", "function"};
  // "id" and "type" are mandatory, "function" is not: 0b011 covers the first two entries.
  return record("ToolCall", kFields, 0b011, out.extra, [&](std::size_t i) {
    switch (i) {
      case 0:
        return string(out.id);
      case 1:
        return string(out.type);
      default:
        return optional(out.function, [this](ToolCallFunction& f) { return tool_call_function(f); });
    }
  });
}

bool Decoder::tool_call_function(ToolCallFunction& out) {
  static constexpr std::array<std::string_view, 2> kFields{"name", "arguments"};
  return record("ToolCallFunction", kFields, 0b11, out.extra,
                [&](std::size_t i) { return i == 0 ? string(out.name) : string(out.arguments); });
}

bool Decoder::stream_options(StreamOptions& out) {
  static constexpr std::array<std::string_view, 1> kFields{"include_usage"};
  // No bit is required, so {} is accepted and leaves include_usage empty. The list form has one
  // position, as in [true].
  return record("StreamOptions", kFields, 0, out.extra,
                [&](std::size_t) { return optional(out.include_usage, [this](bool& v) { return boolean(v); }); });
}

bool Decoder::stop(Stop& out) {
  // Null never gets this far, because the caller's optional() takes it first. The emplace calls
  // switch the variant to the form found, which is also the form written back.
  const int c = r_.skip_whitespace();
  if (c == '"') {
    return string(out.emplace<std::string>());
  }
  if (c == '[') {
    return list(out.emplace<std::vector<std::string>>(), [this](std::string& s) { return string(s); });
  }
  if (c == Reader::kEnd) {
    return r_.fail_peek(Syntax::EofWhileParsingValue);
  }
  return r_.fail_invalid_type("a string or a sequence");
}

// ---- untagged values ----

bool Decoder::soft_string(std::string& out, bool& ok) {
  // The return value and `ok` answer different questions: false means the input is broken and
  // reading must stop, `ok` tells whether the value had the right type. A misfit is still
  // consumed, so the reader stands behind it and the surrounding object can be read on.
  if (r_.skip_whitespace() != '"') {
    ok = false;
    return r_.skip_value();
  }
  r_.advance();
  std::string_view text;
  if (!r_.read_string(text)) {
    return false;
  }
  out.assign(text);
  ok = true;
  return true;
}

bool Decoder::content(MessageContent& out, bool& ok) {
  const int c = r_.skip_whitespace();
  if (c == '"') {
    return soft_string(out.emplace<std::string>(), ok);
  }
  ok = false;
  // Numbers, booleans and objects are consumed as misfits. Null would count as one too, but
  // message() handles it before calling here.
  if (c != '[') {
    return r_.skip_value();
  }
  if (!r_.enter()) {
    return false;
  }
  auto& parts = out.emplace<std::vector<ContentPart>>();
  ok = true;
  std::size_t count = 0;
  return elements(
      [&](std::size_t) {
        bool part_ok = false;
        // After the first misfit the remaining elements are only skipped, so a syntax error
        // further on is still found and takes precedence over the shape error. The list built so
        // far is of no use then, and the caller rejects it through `ok`.
        const bool read = ok ? content_part(parts.emplace_back(), part_ok) : r_.skip_value();
        ok = ok && part_ok;
        return read;
      },
      count);
}

// The text of a JSON string value.
bool take_string(json::Value& value, std::string& out) {
  if (!value.is_string()) {
    return false;
  }
  // The text is moved out, so `value` must not be used for its content afterwards.
  out = std::move(std::get<std::string>(value.storage()));
  return true;
}

bool take_optional_string(json::Value& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  return take_string(value, out.emplace());
}

// A record read from a free value: an object whose keys in `fields` go to
// `take(i, value)` (the first key required) and whose other keys are kept in
// `extra`, or a list of exactly its field values.
template <std::size_t N, class Take>
bool take_record(json::Value& value, const std::array<std::string_view, N>& fields, Extra& extra, Take&& take) {
  // The list form needs no check for the first key, since a list of the right length has a value
  // at each position.
  if (value.is_array()) {
    auto& items = value.as_array();
    if (items.size() != N) {
      return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!take(i, items[i])) {
        return false;
      }
    }
    return true;
  }
  if (!value.is_object()) {
    return false;
  }
  bool has_first = false;
  for (auto& [key, v] : value.as_object()) {
    const auto named = std::find(fields.begin(), fields.end(), key);
    if (named == fields.end()) {
      extra.emplace_back(key, std::move(v));
    } else if (!take(static_cast<std::size_t>(named - fields.begin()), v)) {
      return false;
    } else {
      // Noted wherever the key stands, so the order of keys does not matter; an object without its
      // first key fails after the loop.
      has_first = has_first || named == fields.begin();
    }
  }
  return has_first;
}

// "image_url" of an image part: a text "url" and an optional text "detail".
bool take_image_url(json::Value& value, ImageUrl& out) {
  static constexpr std::array<std::string_view, 2> kFields{"url", "detail"};
  return take_record(value, kFields, out.extra, [&](std::size_t i, json::Value& v) {
    return i == 0 ? take_string(v, out.url) : take_optional_string(v, out.detail);
  });
}

// A part is an object whose "type" (once, anywhere) selects the kind. Text
// and image parts need their own key once with a fitting value; a part of any
// other kind is held whole. Every other key is kept.
bool Decoder::content_part(ContentPart& out, bool& ok) {
  ok = false;
  if (r_.skip_whitespace() != '{') {
    return r_.skip_value();
  }
  if (!r_.enter()) {
    return false;
  }
  // "type" may come after the keys it gives meaning to, so nothing is decided during the walk. The
  // three counters detect missing and repeated keys, and the values wait in `text` and `image`
  // until the kind is known.
  int tags = 0;
  int texts = 0;
  int images = 0;
  std::string kind;
  bool kind_is_string = false;
  json::Value text;
  json::Value image;
  Extra extra;
  ExtraBuilder others(extra);
  const bool read = members([&](std::string_view key) {
    std::string_view name;
    bool good = true;
    if (key == "type") {
      ++tags;
      name = "type";
      good = r_.object_colon() && soft_string(kind, kind_is_string);
    } else if (key == "text" || key == "image_url") {
      name = key == "text" ? "text" : "image_url";
      ++(key == "text" ? texts : images);
      good = r_.object_colon() && r_.parse_value(key == "text" ? text : image);
    } else {
      return extra_entry(others, key);
    }
    // The unnamed keys returned above, where extra_entry() adds its own key to the path; pushing
    // here for them too would name the key twice.
    if (!good) {
      r_.push_key(name);
    }
    return good;
  });
  if (!read) {
    return false;
  }
  // Returning true with `ok` still false says that the JSON was sound but is no valid part. The
  // same pattern follows for a text or image part whose own key is missing or has an unfitting
  // value.
  if (tags != 1 || !kind_is_string || texts > 1 || images > 1) {
    return true;
  }
  if (kind == "text") {
    std::string words;
    if (texts == 1 && take_string(text, words)) {
      // In a text part "image_url" has no meaning of its own, so it is kept like an unnamed key
      // and written back. The image branch does the same with a stray "text".
      if (images == 1) {
        extra.emplace_back("image_url", std::move(image));
      }
      out = TextPart{std::move(words), std::move(extra)};
      ok = true;
    }
    return true;
  }
  if (kind == "image_url") {
    ImageUrl url;
    // take_image_url wants an object with a text "url", or the list [url, detail]; a bare text in
    // "image_url" makes the part a misfit.
    if (images == 1 && take_image_url(image, url)) {
      if (texts == 1) {
        extra.emplace_back("text", std::move(text));
      }
      out = ImagePart{std::move(url), std::move(extra)};
      ok = true;
    }
    return true;
  }
  // The walk took three keys apart, so they are put back together with the rest.
  // {"type":"file","file":{...}} ends up as one object with both keys. The entries in `extra`
  // can't clash with the three, because those were diverted before extra_entry().
  json::Object whole;
  whole.emplace("type", std::move(kind));
  if (texts == 1) {
    whole.emplace("text", std::move(text));
  }
  if (images == 1) {
    whole.emplace("image_url", std::move(image));
  }
  for (auto& [k, v] : extra) {
    whole.insert_or_assign(std::move(k), std::move(v));
  }
  out = OtherPart{json::Value(std::move(whole))};
  ok = true;
  return true;
}

bool take_tool_choice_function(json::Value& value, std::optional<ToolChoiceFunction>& out) {
  static constexpr std::array<std::string_view, 1> kFields{"name"};
  if (value.is_null()) {
    out.reset();
    return true;
  }
  // Engaged before the check, so a function that does not fit leaves a partial value behind;
  // take_record's false then makes the whole choice a misfit.
  auto& function = out.emplace();
  return take_record(value, kFields, function.extra,
                     [&](std::size_t, json::Value& v) { return take_string(v, function.name); });
}

// A tool choice is a mode word, or an object with a text "type" (or the list
// [type, function]); a "function" it carries needs a text "name".
bool Decoder::tool_choice(ToolChoice& out, bool& ok) {
  static constexpr std::array<std::string_view, 2> kFields{"type", "function"};
  ok = false;
  // A text is a mode such as "auto". Anything else is parsed whole and judged afterwards:
  // {"type":"function","function":{"name":"f"}} fits, while 42 parses but is neither object nor
  // list, so `ok` ends false and the call still returns true.
  if (r_.skip_whitespace() == '"') {
    return soft_string(out.emplace<std::string>(), ok);
  }
  json::Value value;
  if (!r_.parse_value(value)) {
    return false;
  }
  auto& object = out.emplace<ToolChoiceObject>();
  ok = take_record(value, kFields, object.extra, [&](std::size_t i, json::Value& v) {
    return i == 0 ? take_string(v, object.type) : take_tool_choice_function(v, object.function);
  });
  return true;
}

// ---- encoding ----

constexpr std::string_view kRoleNames[] = {"system", "user", "assistant", "tool", "developer"};

using Names = std::initializer_list<std::string_view>;

bool named(Names names, std::string_view key) {
  for (const auto name : names) {
    if (name == key) {
      return true;
    }
  }
  return false;
}

// Appends the text as it stands, without escaping, so callers may pass only ready JSON fragments.
// Text from a request goes through json::write_string.
void put_key(std::string& out, std::string_view quoted_key_colon) { out += quoted_key_colon; }

// The keys a record does not name, after its named ones. `first` tells
// whether nothing has been written into the object yet.
void write_extra(std::string& out, const Extra& extra, Names names, bool first = false) {
  for (const auto& [key, value] : extra) {
    // A named key is written from its field only, never twice.
    if (named(names, key)) {
      continue;
    }
    // A comma goes before each entry except the first in its object. Callers that have written a
    // named key leave `first` at false, so even the first extra gets one.
    if (!first) {
      out += ',';
    }
    first = false;
    json::write_string(out, key);
    out += ':';
    json::write_to(out, value);
  }
}

void write_image_url(std::string& out, const ImageUrl& image) {
  put_key(out, R"({"url":)");
  json::write_string(out, image.url);
  if (image.detail) {
    put_key(out, R"(,"detail":)");
    json::write_string(out, *image.detail);
  }
  write_extra(out, image.extra, {"url", "detail"});
  out += '}';
}

void write_content(std::string& out, const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) {
    json::write_string(out, *text);
    return;
  }
  if (std::holds_alternative<std::nullptr_t>(content)) {
    // This null was sent by the client and is repeated; an absent content never reaches this
    // function.
    out += "null";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& part : std::get<std::vector<ContentPart>>(content)) {
    if (!first) {
      out += ',';
    }
    first = false;
    // The "type" key is not stored in the part; it is rebuilt from the variant that holds it, and
    // so it is listed among the names that write_extra must leave out.
    if (const auto* text = std::get_if<TextPart>(&part)) {
      put_key(out, R"({"type":"text","text":)");
      json::write_string(out, text->text);
      write_extra(out, text->extra, {"type", "text"});
      out += '}';
    } else if (const auto* image = std::get_if<ImagePart>(&part)) {
      put_key(out, R"({"type":"image_url","image_url":)");
      write_image_url(out, image->image_url);
      write_extra(out, image->extra, {"type", "image_url"});
      out += '}';
    } else {
      json::write_to(out, std::get<OtherPart>(part).part);
    }
  }
  out += ']';
}

void write_tool_call(std::string& out, const ToolCall& call) {
  put_key(out, R"({"id":)");
  json::write_string(out, call.id);
  put_key(out, R"(,"type":)");
  json::write_string(out, call.type);
  if (call.function) {
    put_key(out, R"(,"function":{"name":)");
    json::write_string(out, call.function->name);
    put_key(out, R"(,"arguments":)");
    json::write_string(out, call.function->arguments);
    write_extra(out, call.function->extra, {"name", "arguments"});
    out += '}';
  }
  write_extra(out, call.extra, {"id", "type", "function"});
  out += '}';
}

void write_message(std::string& out, const ChatMessage& m) {
  put_key(out, R"({"role":")");
  // Written without escaping, as the names in the table are plain words. The enum value is the
  // index.
  out += kRoleNames[static_cast<std::size_t>(m.role)];
  out += '"';
  if (m.content) {
    put_key(out, R"(,"content":)");
    write_content(out, *m.content);
  }
  if (m.name) {
    put_key(out, R"(,"name":)");
    json::write_string(out, *m.name);
  }
  if (m.tool_call_id) {
    put_key(out, R"(,"tool_call_id":)");
    json::write_string(out, *m.tool_call_id);
  }
  // An empty list is still written as [], which keeps it distinct from an absent "tool_calls".
  if (m.tool_calls) {
    put_key(out, R"(,"tool_calls":[)");
    bool first = true;
    for (const auto& call : *m.tool_calls) {
      if (!first) {
        out += ',';
      }
      first = false;
      write_tool_call(out, call);
    }
    out += ']';
  }
  write_extra(out, m.extra, {"role", "content", "name", "tool_call_id", "tool_calls"});
  out += '}';
}

void write_tool(std::string& out, const Tool& t) {
  put_key(out, R"({"type":)");
  json::write_string(out, t.type);
  if (t.function) {
    const auto& f = *t.function;
    put_key(out, R"(,"function":{"name":)");
    json::write_string(out, f.name);
    if (f.description) {
      put_key(out, R"(,"description":)");
      json::write_string(out, *f.description);
    }
    if (f.parameters) {
      put_key(out, R"(,"parameters":)");
      json::write_to(out, *f.parameters);
    }
    // These are the keys of the inner function object. The tool's own extras follow once that
    // object is closed; mixing up the two calls would move keys to another level.
    write_extra(out, f.extra, {"name", "description", "parameters"});
    out += '}';
  }
  write_extra(out, t.extra, {"type", "function"});
  out += '}';
}

void write_tool_choice(std::string& out, const ToolChoice& choice) {
  if (const auto* mode = std::get_if<std::string>(&choice)) {
    json::write_string(out, *mode);
    return;
  }
  const auto& object = std::get<ToolChoiceObject>(choice);
  put_key(out, R"({"type":)");
  json::write_string(out, object.type);
  if (object.function) {
    put_key(out, R"(,"function":{"name":)");
    json::write_string(out, object.function->name);
    write_extra(out, object.function->extra, {"name"});
    out += '}';
  }
  write_extra(out, object.extra, {"type", "function"});
  out += '}';
}

void write_stream_options(std::string& out, const StreamOptions& options) {
  out += '{';
  if (options.include_usage) {
    put_key(out, *options.include_usage ? R"("include_usage":true)" : R"("include_usage":false)");
  }
  // The one caller that may start with nothing written: without include_usage the object is still
  // "{", and a leading comma would make the JSON invalid.
  write_extra(out, options.extra, {"include_usage"}, !options.include_usage);
  out += '}';
}

void write_stop(std::string& out, const Stop& stop) {
  if (const auto* text = std::get_if<std::string>(&stop)) {
    json::write_string(out, *text);
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& s : std::get<std::vector<std::string>>(stop)) {
    if (!first) {
      out += ',';
    }
    first = false;
    json::write_string(out, s);
  }
  out += ']';
}

// A flat guess per entry; the values are not measured, since walking them would cost about as much
// as writing them.
std::size_t extra_size(const Extra& extra) { return 64 * extra.size(); }

std::size_t content_size(const std::optional<MessageContent>& content) {
  if (!content) {
    return 0;
  }
  if (const auto* text = std::get_if<std::string>(&*content)) {
    return text->size();
  }
  const auto* parts = std::get_if<std::vector<ContentPart>>(&*content);
  if (parts == nullptr) {
    // Four characters, the length of the word null.
    return 4;
  }
  std::size_t n = 0;
  for (const auto& part : *parts) {
    n += 32;
    if (const auto* text = std::get_if<TextPart>(&part)) {
      n += text->text.size() + extra_size(text->extra);
    } else if (const auto* image = std::get_if<ImagePart>(&part)) {
      n += image->image_url.url.size() + 32 + extra_size(image->extra);
    } else {
      // Parts of other kinds get a flat amount. One with a large payload exceeds it, and the
      // string then simply grows while it is written.
      n += 256;
    }
  }
  return n;
}

// A size that the encoded request usually fits, so the output grows at most
// once or twice.
std::size_t estimate_size(const ChatCompletionRequest& r) {
  std::size_t n = 256 + r.model.size() + extra_size(r.extra);
  for (const auto& m : r.messages) {
    n += 48 + content_size(m.content) + extra_size(m.extra);
    if (m.tool_calls) {
      for (const auto& call : *m.tool_calls) {
        n += 64 + call.id.size();
        if (call.function) {
          n += call.function->name.size() + call.function->arguments.size();
        }
      }
    }
  }
  if (r.tools) {
    n += 512 * r.tools->size();
  }
  // The added sixteenth leaves room for escapes, which lengthen the text. For model "m" and one
  // message "hello", 257 plus 53 gives 310, and 19 more make 329 bytes.
  return n + n / 16;
}

}  // namespace

std::expected<ChatCompletionRequest, DecodeError> decode_chat_request(std::string_view body) {
  Reader reader(body);
  ChatCompletionRequest request;
  if (Decoder(reader).request(request)) {
    // The body must end after the object, apart from whitespace; `{...} x` is refused even though
    // the request itself was read.
    if (reader.skip_whitespace() == Reader::kEnd) {
      return request;
    }
    reader.fail_peek(Syntax::TrailingCharacters);
  }
  // The reader's `data` flag separates well-formed JSON that does not fit the records from broken
  // JSON. Both ways of failing above have recorded a failure by now, so the text is available.
  return std::unexpected(
      DecodeError{reader.failure().data ? DecodeError::Kind::Data : DecodeError::Kind::Syntax, reader.failure_text()});
}

// Appends to `out` without clearing it, so a caller may have written something before. The named
// keys come in a fixed order whatever order the client used, and empty optionals are left out.
void encode_chat_request_to(std::string& out, const ChatCompletionRequest& r) {
  put_key(out, R"({"model":)");
  json::write_string(out, r.model);
  put_key(out, R"(,"messages":[)");
  bool first = true;
  for (const auto& m : r.messages) {
    if (!first) {
      out += ',';
    }
    first = false;
    write_message(out, m);
  }
  out += ']';
  if (r.temperature) {
    put_key(out, R"(,"temperature":)");
    json::write_f32(out, *r.temperature);
  }
  if (r.top_p) {
    put_key(out, R"(,"top_p":)");
    json::write_f32(out, *r.top_p);
  }
  if (r.max_tokens) {
    put_key(out, R"(,"max_tokens":)");
    out += std::to_string(*r.max_tokens);
  }
  if (r.stream) {
    put_key(out, *r.stream ? R"(,"stream":true)" : R"(,"stream":false)");
  }
  if (r.stream_options) {
    put_key(out, R"(,"stream_options":)");
    write_stream_options(out, *r.stream_options);
  }
  if (r.tools) {
    put_key(out, R"(,"tools":[)");
    bool first_tool = true;
    for (const auto& t : *r.tools) {
      if (!first_tool) {
        out += ',';
      }
      first_tool = false;
      write_tool(out, t);
    }
    out += ']';
  }
  if (r.tool_choice) {
    put_key(out, R"(,"tool_choice":)");
    write_tool_choice(out, *r.tool_choice);
  }
  if (r.stop) {
    put_key(out, R"(,"stop":)");
    write_stop(out, *r.stop);
  }
  // The list repeats the keys written above. A new field of the request belongs in the decoder's
  // table and switch, in a write step here, and in this list, or a key of the same name in `extra`
  // would be written twice.
  write_extra(out, r.extra,
              {"model", "messages", "temperature", "top_p", "max_tokens", "stream", "stream_options", "tools",
               "tool_choice", "stop"});
  out += '}';
}

std::string encode_chat_request(const ChatCompletionRequest& request) {
  std::string out;
  // Reserving up front spares large requests repeated copying while the text grows; a wrong
  // estimate costs time or memory but does not change the output.
  out.reserve(estimate_size(request));
  encode_chat_request_to(out, request);
  return out;
}

}  // namespace wardline::types
