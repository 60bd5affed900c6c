#include "types/chat_codec.hpp"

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

bool is_digit_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// The nearest 32-bit float; magnitudes beyond its range become infinite.
float to_f32(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and 2^128: from there on, rounding
  // to nearest gives infinity.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;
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
    const auto [it, inserted] = index_.try_emplace(key, extra_.size());
    if (!inserted) {
      extra_[it->second].second = std::move(value);
      return;
    }
    extra_.emplace_back(std::move(key), std::move(value));
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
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
  static bool image_url(json::Value value, ImageUrl& out);
  bool tool_choice(ToolChoice& out, bool& ok);
  bool tool_choice_function(ToolChoiceFunction& out, bool& ok);
  bool optional_tool_choice_function(std::optional<ToolChoiceFunction>& out, bool& ok);
  bool soft_string(std::string& out, bool& ok);

  Reader& r_;
};

bool Decoder::string(std::string& out) {
  const int c = r_.skip_whitespace();
  if (c == Reader::kEnd) {
    return r_.fail_peek(Syntax::EofWhileParsingValue);
  }
  if (c != '"') {
    return r_.fail_invalid_type("a string");
  }
  r_.advance();
  std::string_view text;
  if (!r_.read_string(text)) {
    return false;
  }
  out.assign(text);
  return true;
}

bool Decoder::boolean(bool& out) {
  const int c = r_.skip_whitespace();
  if (c == Reader::kEnd) {
    return r_.fail_peek(Syntax::EofWhileParsingValue);
  }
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
  if (r_.skip_whitespace() == 'n') {
    r_.advance();
    out.reset();
    return r_.read_literal("ull");
  }
  return inner(out.emplace());
}

template <class T, class F>
bool Decoder::list(std::vector<T>& out, F&& element) {
  const int c = r_.skip_whitespace();
  if (c == Reader::kEnd) {
    return r_.fail_peek(Syntax::EofWhileParsingValue);
  }
  if (c != '[') {
    return r_.fail_invalid_type("a sequence");
  }
  if (!r_.enter()) {
    return false;
  }
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    bool has = false;
    if (!r_.next_element(first, has)) {
      r_.push_index(i);
      return false;
    }
    if (!has) {
      break;
    }
    if (!element(out.emplace_back())) {
      r_.push_index(i);
      return false;
    }
  }
  r_.close();
  return true;
}

// A nested record, given as an object or as a list of its field values in
// table order. `required` has bit i set when fields[i] must be present; keys
// it does not name go to `extra`.
template <std::size_t N, class F>
bool Decoder::record(std::string_view name, const std::array<std::string_view, N>& fields, std::uint32_t required,
                     Extra& extra, F&& field) {
  const int c = r_.skip_whitespace();
  if (c == Reader::kEnd) {
    return r_.fail_peek(Syntax::EofWhileParsingValue);
  }
  if (c == '[') {
    if (!r_.enter()) {
      return false;
    }
    bool first = true;
    bool has = false;
    for (std::size_t i = 0; i < N; ++i) {
      if (!r_.next_element(first, has)) {
        r_.push_index(i);
        return false;
      }
      if (!has) {
        r_.close();
        return r_.fail_data(invalid_length(i, name, N));
      }
      if (!field(i)) {
        r_.push_index(i);
        return false;
      }
    }
    // A longer list is read to its end to report its length.
    std::size_t length = N;
    for (;; ++length) {
      if (!r_.next_element(first, has)) {
        r_.push_index(length);
        return false;
      }
      if (!has) {
        break;
      }
      if (!r_.skip_ignored()) {
        r_.push_index(length);
        return false;
      }
    }
    r_.close();
    if (length != N) {
      return r_.fail_data(invalid_length(length, name, N));
    }
    return true;
  }
  if (c != '{') {
    std::string expected = "struct ";
    expected += name;
    return r_.fail_invalid_type(expected);
  }
  if (!r_.enter()) {
    return false;
  }
  ExtraBuilder others(extra);
  std::uint32_t seen = 0;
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
    std::size_t i = 0;
    while (i < N && fields[i] != key) {
      ++i;
    }
    if (i == N) {
      if (!extra_entry(others, key)) {
        return false;
      }
      continue;
    }
    if ((seen & (1u << i)) != 0) {
      return r_.fail_data_in_object(duplicate_field(fields[i]));
    }
    seen |= 1u << i;
    if (!r_.object_colon() || !field(i)) {
      r_.push_key(fields[i]);
      return false;
    }
  }
  r_.close();
  for (std::size_t i = 0; i < N; ++i) {
    if ((required & (1u << i)) != 0 && (seen & (1u << i)) == 0) {
      return r_.fail_data(missing_field(fields[i]));
    }
  }
  return true;
}

bool Decoder::extra_entry(ExtraBuilder& extra, std::string_view key) {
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
  enum Field : std::uint32_t {
    kModel = 1u << 0,
    kMessages = 1u << 1,
    kTemperature = 1u << 2,
    kTopP = 1u << 3,
    kMaxTokens = 1u << 4,
    kStream = 1u << 5,
    kStreamOptions = 1u << 6,
    kTools = 1u << 7,
    kToolChoice = 1u << 8,
    kStop = 1u << 9,
  };
  const int c = r_.skip_whitespace();
  if (c == Reader::kEnd) {
    return r_.fail_peek(Syntax::EofWhileParsingValue);
  }
  if (c != '{') {
    return r_.fail_invalid_type("struct ChatCompletionRequest");
  }
  if (!r_.enter()) {
    return false;
  }
  ExtraBuilder extra(out.extra);
  std::uint32_t seen = 0;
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
    std::uint32_t field = 0;
    std::string_view name;
    if (key == "model") {
      field = kModel;
      name = "model";
    } else if (key == "messages") {
      field = kMessages;
      name = "messages";
    } else if (key == "temperature") {
      field = kTemperature;
      name = "temperature";
    } else if (key == "top_p") {
      field = kTopP;
      name = "top_p";
    } else if (key == "max_tokens") {
      field = kMaxTokens;
      name = "max_tokens";
    } else if (key == "stream") {
      field = kStream;
      name = "stream";
    } else if (key == "stream_options") {
      field = kStreamOptions;
      name = "stream_options";
    } else if (key == "tools") {
      field = kTools;
      name = "tools";
    } else if (key == "tool_choice") {
      field = kToolChoice;
      name = "tool_choice";
    } else if (key == "stop") {
      field = kStop;
      name = "stop";
    } else {
      if (!extra_entry(extra, key)) {
        return false;
      }
      continue;
    }
    if ((seen & field) != 0) {
      return r_.fail_data_in_object(duplicate_field(name));
    }
    seen |= field;
    bool ok = r_.object_colon();
    if (ok) {
      switch (field) {
        case kModel:
          ok = string(out.model);
          break;
        case kMessages:
          ok = list(out.messages, [this](ChatMessage& m) { return message(m); });
          break;
        case kTemperature:
          ok = optional(out.temperature, [this](float& v) { return f32(v); });
          break;
        case kTopP:
          ok = optional(out.top_p, [this](float& v) { return f32(v); });
          break;
        case kMaxTokens:
          ok = optional(out.max_tokens, [this](std::uint32_t& v) { return u32(v); });
          break;
        case kStream:
          ok = optional(out.stream, [this](bool& v) { return boolean(v); });
          break;
        case kStreamOptions:
          ok = optional(out.stream_options, [this](StreamOptions& v) { return stream_options(v); });
          break;
        case kTools:
          ok = optional(out.tools,
                        [this](std::vector<Tool>& v) { return list(v, [this](Tool& t) { return tool(t); }); });
          break;
        case kToolChoice:
          ok = optional(out.tool_choice, [this](ToolChoice& v) {
            bool fits = false;
            if (!tool_choice(v, fits)) {
              return false;
            }
            return fits || r_.fail_data_in_object(std::string(kToolChoiceMismatch));
          });
          break;
        case kStop:
          ok = optional(out.stop, [this](Stop& v) { return stop(v); });
          break;
        default:
          break;
      }
    }
    if (!ok) {
      r_.push_key(name);
      return false;
    }
  }
  r_.close();
  if ((seen & kModel) == 0) {
    return r_.fail_data(missing_field("model"));
  }
  if ((seen & kMessages) == 0) {
    return r_.fail_data(missing_field("messages"));
  }
  return true;
}

bool Decoder::message(ChatMessage& out) {
  enum Field : std::uint32_t {
    kRole = 1u << 0,
    kContent = 1u << 1,
    kName = 1u << 2,
    kToolCallId = 1u << 3,
    kToolCalls = 1u << 4,
  };
  const int c = r_.skip_whitespace();
  if (c == Reader::kEnd) {
    return r_.fail_peek(Syntax::EofWhileParsingValue);
  }
  if (c != '{') {
    return r_.fail_invalid_type("struct ChatMessage");
  }
  if (!r_.enter()) {
    return false;
  }
  ExtraBuilder extra(out.extra);
  std::uint32_t seen = 0;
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
    std::uint32_t field = 0;
    std::string_view name;
    if (key == "role") {
      field = kRole;
      name = "role";
    } else if (key == "content") {
      field = kContent;
      name = "content";
    } else if (key == "name") {
      field = kName;
      name = "name";
    } else if (key == "tool_call_id") {
      field = kToolCallId;
      name = "tool_call_id";
    } else if (key == "tool_calls") {
      field = kToolCalls;
      name = "tool_calls";
    } else {
      if (!extra_entry(extra, key)) {
        return false;
      }
      continue;
    }
    if ((seen & field) != 0) {
      return r_.fail_data_in_object(duplicate_field(name));
    }
    seen |= field;
    bool ok = r_.object_colon();
    if (ok) {
      switch (field) {
        case kRole:
          ok = role(out.role);
          break;
        case kContent: {
          if (r_.skip_whitespace() == 'n') {
            r_.advance();
            out.content.emplace(nullptr);
            ok = r_.read_literal("ull");
            break;
          }
          bool fits = false;
          ok = content(out.content.emplace(), fits) && (fits || r_.fail_data_in_object(std::string(kContentMismatch)));
          break;
        }
        case kName:
          ok = optional(out.name, [this](std::string& v) { return string(v); });
          break;
        case kToolCallId:
          ok = optional(out.tool_call_id, [this](std::string& v) { return string(v); });
          break;
        case kToolCalls:
          ok = optional(out.tool_calls, [this](std::vector<ToolCall>& v) {
            return list(v, [this](ToolCall& t) { return tool_call(t); });
          });
          break;
        default:
          break;
      }
    }
    if (!ok) {
      r_.push_key(name);
      return false;
    }
  }
  r_.close();
  if ((seen & kRole) == 0) {
    return r_.fail_data(missing_field("role"));
  }
  return true;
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
  if (text == "system") {
    out = MessageRole::System;
  } else if (text == "user") {
    out = MessageRole::User;
  } else if (text == "assistant") {
    out = MessageRole::Assistant;
  } else if (text == "tool") {
    out = MessageRole::Tool;
  } else if (text == "developer") {
    out = MessageRole::Developer;
  } else {
    std::string message = "unknown variant `";
    message += text;
    message += "`, expected one of `system`, `user`, `assistant`, `tool`, `developer`";
    return r_.fail_data(std::move(message));
  }
  return true;
}

bool Decoder::tool(Tool& out) {
  static constexpr std::array<std::string_view, 2> kFields{"type", "function"};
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
        return optional(out.parameters, [this](json::Value& v) { return r_.parse_value(v); });
    }
  });
}

bool Decoder::tool_call(ToolCall& out) {
  static constexpr std::array<std::string_view, 3> kFields{"id", "type", "function"};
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
  return record("StreamOptions", kFields, 0, out.extra,
                [&](std::size_t) { return optional(out.include_usage, [this](bool& v) { return boolean(v); }); });
}

bool Decoder::stop(Stop& out) {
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
  if (c != '[') {
    ok = false;
    return r_.skip_value();
  }
  if (!r_.enter()) {
    return false;
  }
  auto& parts = out.emplace<std::vector<ContentPart>>();
  ok = true;
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    bool has = false;
    if (!r_.next_element(first, has)) {
      r_.push_index(i);
      return false;
    }
    if (!has) {
      break;
    }
    bool part_ok = false;
    if (!(ok ? content_part(parts.emplace_back(), part_ok) : r_.skip_value())) {
      r_.push_index(i);
      return false;
    }
    ok = ok && part_ok;
  }
  r_.close();
  return true;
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
  int tags = 0;
  int texts = 0;
  int images = 0;
  std::string kind;
  bool kind_is_string = false;
  json::Value text;
  json::Value image;
  Extra extra;
  ExtraBuilder others(extra);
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
    bool good = true;
    if (key == "type") {
      ++tags;
      good = r_.object_colon() && soft_string(kind, kind_is_string);
      key = "type";
    } else if (key == "text") {
      ++texts;
      good = r_.object_colon() && r_.parse_value(text);
      key = "text";
    } else if (key == "image_url") {
      ++images;
      good = r_.object_colon() && r_.parse_value(image);
      key = "image_url";
    } else {
      if (!extra_entry(others, key)) {
        return false;
      }
      continue;
    }
    if (!good) {
      r_.push_key(key);
      return false;
    }
  }
  r_.close();
  if (tags != 1 || !kind_is_string || texts > 1 || images > 1) {
    return true;
  }
  if (kind == "text") {
    if (texts == 1 && text.is_string()) {
      if (images == 1) {
        extra.emplace_back("image_url", std::move(image));
      }
      out = TextPart{std::move(std::get<std::string>(text.storage())), std::move(extra)};
      ok = true;
    }
    return true;
  }
  if (kind == "image_url") {
    ImageUrl url;
    if (images == 1 && image_url(std::move(image), url)) {
      if (texts == 1) {
        extra.emplace_back("text", std::move(text));
      }
      out = ImagePart{std::move(url), std::move(extra)};
      ok = true;
    }
    return true;
  }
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

// "image_url" of an image part: an object with a text "url" and an optional
// text "detail" (other keys kept), or the list [url, detail].
bool Decoder::image_url(json::Value value, ImageUrl& out) {
  const auto detail_of = [&out](json::Value& v) {
    if (v.is_null()) {
      out.detail.reset();
      return true;
    }
    if (!v.is_string()) {
      return false;
    }
    out.detail = std::move(std::get<std::string>(v.storage()));
    return true;
  };
  if (value.is_array()) {
    auto& items = value.as_array();
    if (items.size() != 2 || !items[0].is_string()) {
      return false;
    }
    out.url = std::move(std::get<std::string>(items[0].storage()));
    return detail_of(items[1]);
  }
  if (!value.is_object()) {
    return false;
  }
  bool has_url = false;
  for (auto& [key, v] : value.as_object()) {
    if (key == "url") {
      if (!v.is_string()) {
        return false;
      }
      out.url = std::move(std::get<std::string>(v.storage()));
      has_url = true;
    } else if (key == "detail") {
      if (!detail_of(v)) {
        return false;
      }
    } else {
      out.extra.emplace_back(key, std::move(v));
    }
  }
  return has_url;
}

// A tool choice is a mode word or an object with a text "type"; a "function"
// it carries needs a text "name". Other keys are kept.
bool Decoder::tool_choice(ToolChoice& out, bool& ok) {
  ok = false;
  const int c = r_.skip_whitespace();
  if (c == '"') {
    return soft_string(out.emplace<std::string>(), ok);
  }
  auto& object = out.emplace<ToolChoiceObject>();
  if (c == '[') {
    if (!r_.enter()) {
      return false;
    }
    bool first = true;
    bool type_ok = false;
    bool function_ok = false;
    std::size_t length = 0;
    for (;; ++length) {
      bool has = false;
      if (!r_.next_element(first, has)) {
        r_.push_index(length);
        return false;
      }
      if (!has) {
        break;
      }
      const bool good = length == 0   ? soft_string(object.type, type_ok)
                        : length == 1 ? optional_tool_choice_function(object.function, function_ok)
                                      : r_.skip_value();
      if (!good) {
        r_.push_index(length);
        return false;
      }
    }
    r_.close();
    ok = length == 2 && type_ok && function_ok;
    return true;
  }
  if (c != '{') {
    return r_.skip_value();
  }
  if (!r_.enter()) {
    return false;
  }
  ExtraBuilder others(object.extra);
  int types = 0;
  int functions = 0;
  bool type_ok = false;
  bool function_ok = true;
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
    bool good = true;
    if (key == "type") {
      ++types;
      good = r_.object_colon() && soft_string(object.type, type_ok);
      key = "type";
    } else if (key == "function") {
      ++functions;
      good = r_.object_colon() && optional_tool_choice_function(object.function, function_ok);
      key = "function";
    } else {
      if (!extra_entry(others, key)) {
        return false;
      }
      continue;
    }
    if (!good) {
      r_.push_key(key);
      return false;
    }
  }
  r_.close();
  ok = types == 1 && type_ok && functions <= 1 && function_ok;
  return true;
}

bool Decoder::optional_tool_choice_function(std::optional<ToolChoiceFunction>& out, bool& ok) {
  if (r_.skip_whitespace() == 'n') {
    r_.advance();
    out.reset();
    ok = true;
    return r_.read_literal("ull");
  }
  return tool_choice_function(out.emplace(), ok);
}

bool Decoder::tool_choice_function(ToolChoiceFunction& out, bool& ok) {
  ok = false;
  const int c = r_.skip_whitespace();
  if (c == '[') {
    if (!r_.enter()) {
      return false;
    }
    bool first = true;
    bool name_ok = false;
    std::size_t length = 0;
    for (;; ++length) {
      bool has = false;
      if (!r_.next_element(first, has)) {
        r_.push_index(length);
        return false;
      }
      if (!has) {
        break;
      }
      if (!(length == 0 ? soft_string(out.name, name_ok) : r_.skip_value())) {
        r_.push_index(length);
        return false;
      }
    }
    r_.close();
    ok = length == 1 && name_ok;
    return true;
  }
  if (c != '{') {
    return r_.skip_value();
  }
  if (!r_.enter()) {
    return false;
  }
  ExtraBuilder others(out.extra);
  int names = 0;
  bool name_ok = false;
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
    if (key == "name") {
      ++names;
      if (!r_.object_colon() || !soft_string(out.name, name_ok)) {
        r_.push_key("name");
        return false;
      }
      continue;
    }
    if (!extra_entry(others, key)) {
      return false;
    }
  }
  r_.close();
  ok = names == 1 && name_ok;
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

void put_key(std::string& out, std::string_view quoted_key_colon) { out += quoted_key_colon; }

// The keys a record does not name, after its named ones. `first` tells
// whether nothing has been written into the object yet.
void write_extra(std::string& out, const Extra& extra, Names names, bool first = false) {
  for (const auto& [key, value] : extra) {
    // A named key is written from its field only, never twice.
    if (named(names, key)) {
      continue;
    }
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
  return n + n / 16;
}

}  // namespace

std::expected<ChatCompletionRequest, DecodeError> decode_chat_request(std::string_view body) {
  Reader reader(body);
  ChatCompletionRequest request;
  if (Decoder(reader).request(request)) {
    if (reader.skip_whitespace() == Reader::kEnd) {
      return request;
    }
    reader.fail_peek(Syntax::TrailingCharacters);
  }
  return std::unexpected(
      DecodeError{reader.failure().data ? DecodeError::Kind::Data : DecodeError::Kind::Syntax, reader.failure_text()});
}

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
  write_extra(out, r.extra,
              {"model", "messages", "temperature", "top_p", "max_tokens", "stream", "stream_options", "tools",
               "tool_choice", "stop"});
  out += '}';
}

std::string encode_chat_request(const ChatCompletionRequest& request) {
  std::string out;
  out.reserve(estimate_size(request));
  encode_chat_request_to(out, request);
  return out;
}

}  // namespace wardline::types
