#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "types/chat.hpp"
#include "types/chat_codec.hpp"
#include "types/chat_stream.hpp"
#include "types/translation.hpp"

namespace wardline::types {

// A Messages API request (POST /v1/messages) as wardline reads it: the model
// and stream flag it routes by, and the whole body, which the translation to
// chat reads.
struct MessagesRequest {
  std::string model;
  bool stream = false;
  json::Object body;
};

// A JSON object whose "model", when present, is a text and whose "stream",
// when present, is a boolean or null. Anything else in it is read by the
// translation, which sends what it does not understand remote.
std::expected<MessagesRequest, DecodeError> decode_messages_request(std::string_view body);

// A Messages request as a chat-completions request for the local model:
// "system" (a text or text blocks) as the first system message; each message
// with its content (a text, or blocks): text blocks as text, image blocks
// (base64 or URL sources) as image_url parts, an assistant's tool_use blocks
// as its tool calls (the input as JSON arguments), a user's tool_result
// blocks as tool messages ahead of the rest of that user turn, thinking and
// redacted_thinking blocks left out; custom tools as function tools and
// "tool_choice" (auto, any as "required", tool as the function, none) with
// "disable_parallel_tool_use" as "parallel_tool_calls": false;
// "max_tokens", "temperature", "top_p", "stop_sequences" as "stop";
// "output_config.format" (or the older "output_format") json_schema as
// "response_format". "metadata", "service_tier", "top_k",
// "output_config.effort", "cache_control" anywhere, "context_management"
// and "thinking" without tools are hints a local answer ignores.
// It is blocked by: "thinking" enabled (or adaptive) on a request that offers
// tools; server and Anthropic-defined tools (a tool with a "type" other than
// "custom"); "mcp_servers", "container"; document,
// search_result, server_tool_use and *_tool_result blocks of provider tools,
// images by file id, citations; tool_use or tool_result blocks while the
// local model serves no tools (`supports_tools`); and any key or block the
// translation does not read. Offered tools alone do not block it: the
// router's gates decide those.
ChatTranslation to_chat_request(const MessagesRequest& request, bool supports_tools);

// Who a local Messages answer says it is: a "msg_..." id and the model that
// answered. Tool calls get "toolu_..." ids made from the message id.
struct MessageIdentity {
  std::string id;
  std::string model;
};

// A whole chat completion turned into a Message object: "content" blocks (the
// assistant's text as one text block, each tool call as a tool_use block
// with its arguments parsed as the input), "stop_reason" (stop: end_turn,
// length: max_tokens, tool_calls: tool_use, content_filter: refusal),
// "stop_sequence" null, "usage" with input_tokens, output_tokens,
// cache_read_input_tokens (the chat answer's cached prompt tokens) and
// cache_creation_input_tokens 0. Nullopt when the body is no chat completion
// or a tool call's arguments are no JSON object.
std::optional<TranslatedAnswer> chat_answer_to_message(std::string_view chat_answer, const MessagesRequest& request,
                                                       const MessageIdentity& identity);

// Turns a chat-completions event stream into the Messages event sequence as
// the bytes arrive: message_start (an empty message with zero usage) first;
// for text a content_block_start text block and a content_block_delta
// text_delta per chat delta; for each tool call a content_block_start
// tool_use block (id, name, empty input) and input_json_delta deltas with the
// arguments as they come; content_block_stop when a block ends; at the end
// message_delta (stop_reason, stop_sequence null, usage with input_tokens and
// output_tokens) and message_stop. Every event is written as
// "event: TYPE\ndata: JSON\n\n". A failure writes one "error" event
// ({"type":"error","error":{"type":"api_error","message":...}}) instead of
// the end. What it holds is bounded by its limits.
class MessagesStreamWriter : private ChatStreamTranslator {
 public:
  MessagesStreamWriter(const MessagesRequest& request, MessageIdentity identity, StreamLimits limits = {});

  // message_start.
  void begin(std::string& out);
  // Chat stream bytes, in pieces of any size; appends the events they
  // complete. An event or output past the limits, or an error the local
  // server sends in its stream, writes the error event. Bytes after the chat stream's end (chat_done) are not read.
  using ChatStreamTranslator::feed;
  // The chat stream ended (its "[DONE]" may have ended it already): closes
  // the open block and writes message_delta and message_stop, once.
  void end(std::string& out);
  // The chat stream broke off or reported an error: the error event, once,
  // instead of the end.
  using ChatStreamTranslator::fail;

  // The chat stream said it is over: "[DONE]" came, or a chunk with a finish
  // reason and the usage report that follows it.
  using ChatStreamTranslator::chat_done;
  using ChatStreamTranslator::finished;
  // The stream ended in the error event; `failure()` says why.
  using ChatStreamTranslator::failed;
  using ChatStreamTranslator::failure;
  using ChatStreamTranslator::usage;
  // An error event the local server sent inside its stream, when it sent one.
  using ChatStreamTranslator::error;
  // Whether any content (text or a tool call) has been written yet.
  bool content_sent() const;
  // Bytes held between calls: the chat event being read and the output.
  std::size_t held_bytes() const;

 private:
  enum class Block : std::uint8_t { None, Text, Tool };

  void text_delta(std::string_view text, std::string& out) override;
  void tool_call_delta(const ToolCallDelta& call, std::string& out) override;
  void failure_event(std::string_view message, std::string& out) override;
  void start_block(json::Object block, std::string& out);
  void start_tool(std::string& out);
  void close_open(std::string& out);

  const MessagesRequest& request_;
  MessageIdentity identity_;
  Block open_ = Block::None;
  std::size_t blocks_ = 0;  // content blocks started
  // The open tool call: its chat index, and what is held of it until its
  // name comes and its block can start.
  int chat_index_ = -1;
  bool started_ = false;
  std::string id_;
  std::string name_;
  std::string arguments_;
  std::size_t calls_ = 0;  // tool calls seen

 public:
  ~MessagesStreamWriter() override;
  MessagesStreamWriter(const MessagesStreamWriter&) = delete;
  MessagesStreamWriter& operator=(const MessagesStreamWriter&) = delete;
};

// The SSE bytes of one Messages event: "event: TYPE\ndata: JSON\n\n".
std::string messages_event(std::string_view type, const json::Value& data);

}  // namespace wardline::types
