/*
 * Tells which API a request body was written for, testing the cheap evidence first: top-level
 * keys, then the blocks inside the messages. The first mark of the Messages API ends the search,
 * and a body with "messages" but no such mark counts as chat.
 */
#include "types/body_dialect.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace wardline::types {
namespace {

bool is_messages_block(const json::Value& block) {
  static constexpr std::array<std::string_view, 5> kOwn = {"tool_use", "tool_result", "document", "thinking",
                                                           "redacted_thinking"};
  const auto* type = block.find("type");
  if (type == nullptr || !type->is_string()) {
    return false;
  }
  const std::string_view name = type->as_string();
  return std::find(kOwn.begin(), kOwn.end(), name) != kOwn.end() ||
         (name == "image" && block.find("source") != nullptr);
}

}  // namespace

BodyDialect body_dialect(const json::Object& body) {
  const auto messages = body.find("messages");
  if (messages == body.end()) {
    return body.contains("input") ? BodyDialect::Responses : BodyDialect::Chat;
  }
  for (const std::string_view key :
       {"system", "stop_sequences", "thinking", "output_config", "output_format", "top_k"}) {
    if (body.contains(key)) {
      return BodyDialect::Messages;
    }
  }
  // Without a list there are no blocks to inspect, so the key tests above were the whole evidence.
  if (!messages->second.is_array()) {
    return BodyDialect::Chat;
  }
  for (const auto& message : messages->second.as_array()) {
    const auto* content = message.find("content");
    // Content given as plain text is no evidence either way; one marked block in one message is
    // enough.
    if (content != nullptr && content->is_array() &&
        std::any_of(content->as_array().begin(), content->as_array().end(), is_messages_block)) {
      return BodyDialect::Messages;
    }
  }
  return BodyDialect::Chat;
}

}  // namespace wardline::types
