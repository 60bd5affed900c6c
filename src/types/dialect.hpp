#pragma once

// What the translations of the other dialects (Responses, Messages) to and
// from chat share: reading their JSON bodies, collecting why a request stays
// remote, and reading a whole chat answer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "types/chat.hpp"
#include "types/chat_codec.hpp"
#include "types/translation.hpp"

namespace wardline::types::dialect {

inline const json::Value* member(const json::Object& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

// Present and not null.
inline const json::Value* given(const json::Object& object, std::string_view key) {
  const json::Value* v = member(object, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

inline const std::string* text_of(const json::Value* v) {
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

inline std::string_view text_or(const json::Object& object, std::string_view key, std::string_view fallback = {}) {
  const auto* text = text_of(member(object, key));
  return text != nullptr ? std::string_view(*text) : fallback;
}

std::optional<double> number_of(const json::Value& v);
// A non-negative integer.
std::optional<std::uint64_t> count_of(const json::Value* v);

// Collects the first reason a request must stay remote.
class Gate {
 public:
  bool open() const { return reason_.empty(); }
  // Always false, for `return gate.block(...)`.
  bool block(std::string reason) {
    if (reason_.empty()) {
      reason_ = std::move(reason);
    }
    return false;
  }
  std::string take() { return std::move(reason_); }

 private:
  std::string reason_;
};

ChatMessage message(MessageRole role, MessageContent content);

// A call's result.
ChatMessage tool_message(std::string text, std::string call_id);

// A content list with a single text part is sent as that text, an empty one
// as the empty text.
MessageContent simplified(std::vector<ContentPart> parts);

// A function tool: its "name", "description", `schema_key` as its
// parameters and "strict".
bool function_tool(const json::Object& tool, std::string_view schema_key, std::vector<Tool>& tools, Gate& gate);

// The output limit (`max_key`) as "max_tokens", "temperature" and "top_p".
void sampling(const json::Object& body, std::string_view max_key, ChatCompletionRequest& chat, Gate& gate);

// The keys every dialect's request is routed by, and the whole body.
struct RequestHead {
  std::string model;
  bool stream = false;
  json::Object body;
};

// A JSON object whose "model", when present, is a text and whose "stream",
// when present, is a boolean or null.
std::expected<RequestHead, DecodeError> decode_request_head(std::string_view body);

// The same, as a dialect's request record (model, stream, body).
template <class Request>
std::expected<Request, DecodeError> decode_request(std::string_view body) {
  auto head = decode_request_head(body);
  if (!head) {
    return std::unexpected(std::move(head.error()));
  }
  return Request{std::move(head->model), head->stream, std::move(head->body)};
}

// A dialect's request as chat: `translate(body, supports_tools, out, gate)`
// fills the chat request and says in `gate` what keeps it remote.
template <class Request, class Translate>
ChatTranslation translated(const Request& request, bool supports_tools, Translate translate) {
  ChatTranslation out;
  out.chat.model = request.model;
  Gate gate;
  translate(request.body, supports_tools, out, gate);
  out.blocked = gate.take();
  return out;
}

// A chat answer's "usage" as counts; nullopt when it reports neither prompt
// nor completion tokens.
std::optional<ChatUsage> chat_usage(const json::Value* usage);

struct AnswerCall {
  std::string id;  // empty when the chat answer gave none
  std::string name;
  std::string arguments;
};

// The first choice of a whole chat completion.
struct ChatAnswer {
  std::string text;  // its text parts joined
  std::optional<std::string> refusal;
  std::vector<AnswerCall> calls;  // function calls only
  std::string finish_reason;
  std::optional<ChatUsage> usage;
};

// Nullopt when the body is no chat completion (no choice with a message).
std::optional<ChatAnswer> read_chat_answer(std::string_view body);

}  // namespace wardline::types::dialect
