#include "types/dialect.hpp"

#include <cmath>
#include <utility>

#include "json/reader.hpp"

namespace wardline::types::dialect {

using json::Object;
using json::Value;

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

bool float_setting(const Object& body, std::string_view key, std::optional<float>& out, Gate& gate) {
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

std::expected<RequestHead, DecodeError> decode_request_head(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) {
    return std::unexpected(DecodeError{DecodeError::Kind::Syntax, parsed.error().message});
  }
  if (!parsed->is_object()) {
    return std::unexpected(DecodeError{DecodeError::Kind::Data, "expected a JSON object"});
  }
  RequestHead head;
  head.body = std::move(parsed->as_object());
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
