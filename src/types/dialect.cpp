/*
 * Holds the JSON readers and chat builders that the dialect translations share. On the request
 * side decode_request_head() parses a body and hands its object on; function_tool() and sampling()
 * then copy settings out of such an object into chat records and report what they cannot read to
 * the caller's Gate. On the answer side read_chat_answer() picks the first choice out of a whole
 * completion and gets its token counts from chat_usage(). No state is kept between calls:
 * everything travels in arguments and return values.
 */
#include "types/dialect.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "json/reader.hpp"

namespace wardline::types::dialect {

using json::Object;
using json::Value;

// The value's variant holds a number as uint64, int64 or double, so each is tried in turn and
// widened to double; integers above 2^53 may lose their last digits. A text such as "0.5" is not
// converted.
std::optional<double> number_of(const Value& v) {
  const auto& s = v.storage();
  if (const auto* u = std::get_if<std::uint64_t>(&s)) {
    return static_cast<double>(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&s)) {
    return static_cast<double>(*i);
  }
  if (const auto* d = std::get_if<double>(&s)) {
    return *d;
  }
  return std::nullopt;
}

// A number stored as int64 or double gives nullopt too, whatever its value. Null pointers are
// accepted so that callers can pass the result of member() straight in.
std::optional<std::uint64_t> count_of(const Value* v) {
  if (v == nullptr) {
    return std::nullopt;
  }
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) {
    return *u;
  }
  return std::nullopt;
}

ChatMessage message(MessageRole role, MessageContent content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

ChatMessage tool_message(std::string text, std::string call_id) {
  ChatMessage m = message(MessageRole::Tool, std::move(text));
  m.tool_call_id = std::move(call_id);
  return m;
}

MessageContent simplified(std::vector<ContentPart> parts) {
  if (parts.size() == 1) {
    if (auto* text = std::get_if<TextPart>(&parts.front())) {
      return std::move(text->text);
    }
  }
  if (parts.empty()) {
    return std::string();
  }
  // A single part of another kind, such as an image, stays a list as well.
  return parts;
}

// The name is the one required key. The tool is appended last, so a blocked call leaves `tools` as
// it was.
bool function_tool(const Object& tool, std::string_view schema_key, std::vector<Tool>& tools, Gate& gate) {
  const auto* name = text_of(member(tool, "name"));
  if (name == nullptr) {
    return gate.block("a tool without name");
  }
  ToolFunction function;
  function.name = *name;
  if (const auto* description = text_of(given(tool, "description"))) {
    function.description = *description;
  }
  if (const Value* parameters = given(tool, schema_key)) {
    function.parameters = *parameters;
  }
  // A "strict" that is no boolean is dropped without blocking the request.
  if (const Value* strict = given(tool, "strict"); strict != nullptr && strict->is_bool()) {
    function.extra.emplace_back("strict", *strict);
  }
  tools.push_back(Tool{"function", std::move(function)});
  return true;
}

namespace {

// A float setting (temperature, top_p).
bool float_setting(const Object& body, std::string_view key, std::optional<float>& out, Gate& gate) {
  // An absent or null key is no error: `out` stays unset and the request goes on without the
  // setting.
  const Value* v = given(body, key);
  if (v == nullptr) {
    return true;
  }
  const auto n = number_of(*v);
  if (!n || !std::isfinite(*n)) {
    return gate.block(std::string(key) + " that is no number");
  }
  out = static_cast<float>(*n);
  return true;
}

}  // namespace

// Each setting is checked on its own and nothing is returned, so a caller learns of a refusal from
// the gate alone.
void sampling(const Object& body, std::string_view max_key, ChatCompletionRequest& chat, Gate& gate) {
  if (const Value* max = given(body, max_key)) {
    const auto n = count_of(max);
    // The chat field takes 32 bits: 4294967295 passes, while 4294967296 blocks here, as the cast
    // below would turn it into 0.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) {
      gate.block(std::string(max_key) + " out of range");
    } else {
      chat.max_tokens = static_cast<std::uint32_t>(*n);
    }
  }
  float_setting(body, "temperature", chat.temperature, gate);
  float_setting(body, "top_p", chat.top_p, gate);
}

std::expected<RequestHead, DecodeError> decode_request_head(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) {
    return std::unexpected(DecodeError{DecodeError::Kind::Syntax, parsed.error().message});
  }
  if (!parsed->is_object()) {
    return std::unexpected(DecodeError{DecodeError::Kind::Data, "expected a JSON object"});
  }
  RequestHead head;
  // The object is moved out of the parse result, so the keys below have to be read from head.body.
  head.body = std::move(parsed->as_object());
  // member() lets an explicit null through to the string check, which refuses it; "stream" below
  // uses given(), so a null there leaves the default false.
  if (const Value* model = member(head.body, "model")) {
    if (!model->is_string()) {
      return std::unexpected(DecodeError{DecodeError::Kind::Data, "model: expected a string"});
    }
    head.model = model->as_string();
  }
  if (const Value* stream = given(head.body, "stream")) {
    if (!stream->is_bool()) {
      return std::unexpected(DecodeError{DecodeError::Kind::Data, "stream: expected a boolean"});
    }
    head.stream = stream->as_bool();
  }
  return head;
}

std::optional<ChatUsage> chat_usage(const Value* usage) {
  if (usage == nullptr || !usage->is_object()) {
    return std::nullopt;
  }
  const auto& u = usage->as_object();
  const auto input = count_of(member(u, "prompt_tokens"));
  const auto output = count_of(member(u, "completion_tokens"));
  // One count is enough: a usage with just "prompt_tokens": 12 gives input 12 and output 0.
  if (!input && !output) {
    return std::nullopt;
  }
  ChatUsage out{input.value_or(0), output.value_or(0)};
  if (const Value* details = given(u, "prompt_tokens_details"); details != nullptr && details->is_object()) {
    out.cached = count_of(member(details->as_object(), "cached_tokens")).value_or(0);
  }
  if (const Value* details = given(u, "completion_tokens_details"); details != nullptr && details->is_object()) {
    out.reasoning = count_of(member(details->as_object(), "reasoning_tokens")).value_or(0);
  }
  return out;
}

std::optional<ChatAnswer> read_chat_answer(std::string_view body) {
  const auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const auto& answer = parsed->as_object();
  const Value* choices = member(answer, "choices");
  // The order of these tests matters: front() needs a list that is known to have an entry.
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty() ||
      !choices->as_array().front().is_object()) {
    return std::nullopt;
  }
  const auto& choice = choices->as_array().front().as_object();
  const Value* message_value = member(choice, "message");
  if (message_value == nullptr || !message_value->is_object()) {
    return std::nullopt;
  }
  const auto& m = message_value->as_object();
  ChatAnswer out;
  if (const Value* content = given(m, "content")) {
    if (content->is_string()) {
      out.text = content->as_string();
    } else if (content->is_array()) {
      // Parts are joined with nothing between them, and a part without a "text" string adds
      // nothing.
      for (const auto& part : content->as_array()) {
        if (part.is_object()) {
          out.text += text_or(part.as_object(), "text");
        }
      }
    }
  }
  if (const auto* refusal = text_of(given(m, "refusal"))) {
    out.refusal = *refusal;
  }
  if (const Value* calls = given(m, "tool_calls"); calls != nullptr && calls->is_array()) {
    // Entries without a function object are skipped and do not fail the answer. A missing id, name
    // or arguments becomes an empty text, which users of AnswerCall have to expect.
    for (const auto& call : calls->as_array()) {
      if (!call.is_object()) {
        continue;
      }
      const auto& c = call.as_object();
      const Value* function = member(c, "function");
      if (function == nullptr || !function->is_object()) {
        continue;
      }
      const auto& f = function->as_object();
      out.calls.push_back(AnswerCall{std::string(text_or(c, "id")), std::string(text_or(f, "name")),
                                     std::string(text_or(f, "arguments"))});
    }
  }
  out.finish_reason = std::string(text_or(choice, "finish_reason"));
  out.usage = chat_usage(member(answer, "usage"));
  return out;
}

}  // namespace wardline::types::dialect
