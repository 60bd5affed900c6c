#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace wardline::types {

// Keys a record does not name, in input order; a repeated key keeps its first
// place and its last value.
using Extra = std::vector<std::pair<std::string, json::Value>>;

// Developer messages are the system messages of newer clients (reasoning
// models); the local roads send them as system messages.
enum class MessageRole : std::uint8_t { System, User, Assistant, Tool, Developer };

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  Extra extra = {};
  bool operator==(const ImageUrl&) const = default;
};

struct TextPart {
  std::string text;
  Extra extra = {};
  bool operator==(const TextPart&) const = default;
};

struct ImagePart {
  ImageUrl image_url;
  Extra extra = {};
  bool operator==(const ImagePart&) const = default;
};

// A part of any other kind (audio, file, ...), held whole and forwarded as it
// came; it adds no text.
struct OtherPart {
  json::Value part;  // an object
  bool operator==(const OtherPart&) const = default;
};

using ContentPart = std::variant<TextPart, ImagePart, OtherPart>;

// A text, a list of parts, or JSON null (an assistant turn that only calls
// tools).
using MessageContent = std::variant<std::string, std::vector<ContentPart>, std::nullptr_t>;

struct ToolCallFunction {
  std::string name;
  std::string arguments;
  Extra extra = {};
  bool operator==(const ToolCallFunction&) const = default;
};

// A call of any "type"; only a "function" it carries is read.
struct ToolCall {
  std::string id;
  std::string type;
  std::optional<ToolCallFunction> function;
  Extra extra = {};
  bool operator==(const ToolCall&) const = default;
};

struct ToolFunction {
  std::string name;
  std::optional<std::string> description;
  std::optional<json::Value> parameters;
  Extra extra = {};  // "strict" and whatever else the client sent
  bool operator==(const ToolFunction&) const = default;
};

// A tool of any "type"; only a "function" it carries is read.
struct Tool {
  std::string type;
  std::optional<ToolFunction> function;
  Extra extra = {};
  bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
  std::string name;
  Extra extra = {};
  bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
  std::string type;
  std::optional<ToolChoiceFunction> function;
  Extra extra = {};
  bool operator==(const ToolChoiceObject&) const = default;
};

using ToolChoice = std::variant<std::string, ToolChoiceObject>;

struct StreamOptions {
  std::optional<bool> include_usage;
  Extra extra = {};
  bool operator==(const StreamOptions&) const = default;
};

// "stop": one text or a list of texts, forwarded in the form it came.
using Stop = std::variant<std::string, std::vector<std::string>>;

struct ChatMessage {
  MessageRole role = MessageRole::User;
  // Absent when the client sent no "content".
  std::optional<MessageContent> content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  Extra extra = {};
  bool operator==(const ChatMessage&) const = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<Stop> stop;
  Extra extra = {};
  bool operator==(const ChatCompletionRequest&) const = default;
};

}  // namespace wardline::types
