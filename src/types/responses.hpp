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

// A Responses API request (POST /v1/responses) as wardline reads it: the
// model and stream flag it routes by, and the whole body, which the
// translation to chat reads and a Response object echoes (instructions,
// tools, temperature, ...).
struct ResponsesRequest {
  std::string model;
  bool stream = false;
  json::Object body;
};

// A JSON object whose "model", when present, is a text and whose "stream",
// when present, is a boolean or null. Anything else in it is read by the
// translation, which sends what it does not understand remote.
std::expected<ResponsesRequest, DecodeError> decode_responses_request(std::string_view body);

// A Responses request as a chat-completions request for the local model:
// "instructions" as the first system message; "input" as a user message (a
// text) or its items as messages (message items with their input_text,
// output_text, refusal and input_image parts; function_call items as an
// assistant turn's tool calls; function_call_output items as tool messages;
// reasoning items left out); function tools and "tool_choice";
// "max_output_tokens" as "max_tokens"; "temperature", "top_p",
// "parallel_tool_calls" (with tools); "text.format" json_schema or
// json_object as "response_format". It is blocked by what needs state or
// tools only the provider has (previous_response_id, conversation,
// background, a stored prompt, include, moderation, built-in tools, item
// references, provider-side items), function tools or function-call items
// while the local model serves no tools, and what has no chat form (files,
// audio, images by file id).
ChatTranslation to_chat_request(const ResponsesRequest& request, bool supports_tools);

// Who a Response object says it is: "resp_..." id (its items' ids are made
// from it), creation time in Unix seconds and the model that answered.
struct ResponseIdentity {
  std::string id;
  std::int64_t created_at = 0;
  std::string model;
};

// A whole chat completion turned into a Response object: the assistant's
// text as an output message with one output_text part (a refusal as a
// refusal part), each tool call as a function_call item, "usage" with
// input_tokens and output_tokens, "status" completed (incomplete when the
// answer stopped at its length limit or a content filter), the request's
// settings echoed. Nullopt when the body is no chat completion.
std::optional<TranslatedAnswer> chat_answer_to_response(std::string_view chat_answer, const ResponsesRequest& request,
                                                        const ResponseIdentity& identity, std::int64_t completed_at);

// Turns a chat-completions event stream into the Responses event sequence as
// the bytes arrive: response.created and response.in_progress first; for
// text, response.output_item.added, response.content_part.added and a
// response.output_text.delta per chat delta, closed by output_text.done,
// content_part.done and output_item.done; for each tool call an
// output_item.added function_call item, function_call_arguments.delta
// events, function_call_arguments.done and output_item.done; at the end
// response.completed (response.incomplete at a length limit or content
// filter) with the whole output and usage. Every event is written as
// "event: TYPE\ndata: JSON\n\n" with its sequence_number, counted from 0.
// What it holds is bounded by its limits (StreamLimits).
class ResponsesStreamWriter : private ChatStreamTranslator {
 public:
  ResponsesStreamWriter(const ResponsesRequest& request, ResponseIdentity identity, StreamLimits limits = {});

  // response.created and response.in_progress.
  void begin(std::string& out);
  // Chat stream bytes, in pieces of any size; appends the events they
  // complete. An event or output past the limits, or an error the local
  // server sends in its stream, writes response.failed. Bytes after the chat stream's end (chat_done) are not read.
  using ChatStreamTranslator::feed;
  // The chat stream ended (its "[DONE]" may have ended it already): closes
  // what is open and writes the final event, once.
  void end(std::string& out, std::int64_t completed_at);
  // The chat stream broke off or reported an error: response.failed, once,
  // instead of the final event.
  using ChatStreamTranslator::fail;

  // The chat stream said it is over: "[DONE]" came, a chunk with a finish
  // reason and the usage report that follows it, or an error. Nothing is
  // left to wait for.
  using ChatStreamTranslator::chat_done;
  using ChatStreamTranslator::finished;
  // The response ended in response.failed; `failure()` says why.
  using ChatStreamTranslator::failed;
  using ChatStreamTranslator::failure;
  using ChatStreamTranslator::usage;
  // An error event the local server sent inside its stream, when it sent one.
  using ChatStreamTranslator::error;
  // Bytes held between calls: the chat event being read and the output text.
  std::size_t held_bytes() const { return reader_.held_bytes() + output_bytes_; }

  struct Item {
    bool function = false;
    std::string id;
    std::string text;  // message: its text; function call: its arguments
    std::string call_id;
    std::string name;
    bool added = false;  // output_item.added was written
    bool done = false;
    int chat_index = -1;  // the chat tool call's index
  };

 private:
  void text_delta(std::string_view text, std::string& out) override;
  void tool_call_delta(const ToolCallDelta& call, std::string& out) override;
  void failure_event(std::string_view message, std::string& out) override;
  void event(std::string_view type, json::Object fields, std::string& out);
  void open_message(std::string& out);
  void add_function(Item& item, std::string& out);
  void close_open(std::string& out);
  json::Value response(std::string_view status, std::optional<std::int64_t> completed_at) const;

  const ResponsesRequest& request_;
  ResponseIdentity identity_;
  std::vector<Item> items_;
  std::optional<std::size_t> open_;  // the item that deltas go to
  std::uint64_t sequence_ = 0;
};

// The SSE bytes of one Responses event.
std::string responses_event(std::string_view type, const json::Value& data);

}  // namespace wardline::types
