/*
 * Translates between the Responses API and chat completions in both directions: a request body
 * becomes a chat request, and a chat answer, whole or streamed, becomes a Response object or its
 * events. On the way in, translate walks the body setting by setting, fills the chat request and
 * reports to a Gate what chat cannot express. On the way out, the whole answer and the stream
 * writer share the same item builders and response_object, which keeps the two shapes alike. The
 * writer keeps its items in items_, with open_ as the position of the one being written. It
 * expects begin first, then the chat deltas, then end or a failure.
 */
#include "types/responses.hpp"

#include <algorithm>
#include <utility>

#include "types/dialect.hpp"

namespace wardline::types {

namespace {

using json::Array;
using json::Object;
using json::Value;

using dialect::Gate;
using dialect::given;
using dialect::member;
using dialect::message;
using dialect::simplified;
using dialect::text_of;
using dialect::text_or;

// The parts of a message item's content list.
bool content_parts(const Array& list, bool assistant, std::vector<ContentPart>& parts, Gate& gate) {
  // Parts are appended in list order, and the first one that cannot be carried over ends the walk.
  // The earlier ones are then still in `parts`; message_item drops them with its local vector.
  for (const auto& part : list) {
    if (!part.is_object()) {
      return gate.block("a content part that is no object");
    }
    const auto& p = part.as_object();
    const std::string_view type = text_or(p, "type");
    // The three text types are taken whatever the role, so an earlier answer's output_text can be
    // replayed as history just like a user's input_text.
    if (type == "input_text" || type == "output_text" || type == "text") {
      const auto* text = text_of(member(p, "text"));
      if (text == nullptr) {
        return gate.block(std::string(type) + " part without text");
      }
      parts.push_back(TextPart{*text});
    } else if (type == "refusal") {
      // A replayed refusal becomes ordinary text, so the local model reads it as something the
      // assistant said.
      const auto* text = text_of(member(p, "refusal"));
      if (text == nullptr) {
        return gate.block("refusal part without text");
      }
      parts.push_back(TextPart{*text});
    } else if (type == "input_image" && !assistant) {
      const auto* url = text_of(given(p, "image_url"));
      if (url == nullptr) {
        // An image by file id lives with the provider.
        return gate.block("input_image by file_id");
      }
      ImagePart image;
      image.image_url.url = *url;
      if (const auto* detail = text_of(given(p, "detail"))) {
        // Chat knows low, high and auto.
        if (*detail == "low" || *detail == "high" || *detail == "auto") {
          // Another detail value is dropped without blocking: the image still goes through, with
          // its detail left unset.
          image.image_url.detail = *detail;
        }
      }
      parts.push_back(std::move(image));
    } else {
      // An assistant's input_image also ends up here, because the image branch excludes that role;
      // the reason then reads "input_image content part".
      return gate.block(type.empty() ? std::string("a content part without type")
                                     : std::string(type) + " content part");
    }
  }
  return true;
}

// Adds one chat message on success and none when it blocks. Plain text content is taken as it is;
// a list goes through content_parts first and is pushed only after all its parts were accepted.
bool message_item(const Object& item, std::vector<ChatMessage>& messages, Gate& gate) {
  const std::string_view role = text_or(item, "role");
  MessageRole chat_role;
  if (role == "user") {
    chat_role = MessageRole::User;
  } else if (role == "assistant") {
    chat_role = MessageRole::Assistant;
  } else if (role == "system") {
    chat_role = MessageRole::System;
  } else if (role == "developer") {
    chat_role = MessageRole::Developer;
  } else {
    return gate.block(role.empty() ? std::string("a message item without role")
                                   : "a message item of role " + std::string(role));
  }
  const Value* content = member(item, "content");
  if (content == nullptr) {
    return gate.block("a message item without content");
  }
  if (content->is_string()) {
    messages.push_back(message(chat_role, content->as_string()));
    return true;
  }
  if (!content->is_array()) {
    return gate.block("message content that is neither text nor list");
  }
  std::vector<ContentPart> parts;
  if (!content_parts(content->as_array(), chat_role == MessageRole::Assistant, parts, gate)) {
    return false;
  }
  if (chat_role != MessageRole::User) {
    // Only user messages carry images; the others are their text.
    std::string text;
    // The texts are joined with nothing between them: "ab" and "cd" become "abcd". An empty list
    // gives a message with empty text.
    for (const auto& part : parts) {
      const auto* part_text = std::get_if<TextPart>(&part);
      // This is reached for system and developer messages; an assistant's image was already
      // blocked in content_parts.
      if (part_text == nullptr) {
        return gate.block("an image in a " + std::string(role) + " message");
      }
      text += part_text->text;
    }
    messages.push_back(message(chat_role, std::move(text)));
    return true;
  }
  messages.push_back(message(chat_role, simplified(std::move(parts))));
  return true;
}

// Responses lists a call as an item of its own, while chat keeps calls inside the assistant
// message that made them. So an assistant message followed by two function_call items becomes one
// chat message with two tool_calls, in item order. The arguments stay the text they came as and
// are not parsed here.
bool function_call_item(const Object& item, std::vector<ChatMessage>& messages, Gate& gate) {
  const auto* call_id = text_of(member(item, "call_id"));
  const auto* name = text_of(member(item, "name"));
  const auto* arguments = text_of(member(item, "arguments"));
  if (call_id == nullptr || name == nullptr || arguments == nullptr) {
    return gate.block("a function_call item without call_id, name or arguments");
  }
  ToolCall call{*call_id, "function", ToolCallFunction{*name, *arguments}};
  // Calls that follow an assistant turn belong to it.
  if (!messages.empty() && messages.back().role == MessageRole::Assistant && !messages.back().tool_call_id) {
    auto& last = messages.back();
    // The call list is created with the first call, so an assistant message without calls keeps it
    // unset.
    if (!last.tool_calls) {
      last.tool_calls.emplace();
    }
    last.tool_calls->push_back(std::move(call));
    return true;
  }
  // With no assistant turn directly before it, as at the start of the input or after a user
  // message, the call gets an assistant message of its own. Further calls then join that one.
  ChatMessage m;
  m.role = MessageRole::Assistant;
  // The content is set and holds null, which differs from leaving the optional empty: this turn
  // has calls but no text.
  m.content.emplace(nullptr);
  m.tool_calls.emplace().push_back(std::move(call));
  messages.push_back(std::move(m));
  return true;
}

// Turns a call's result into a tool message, tied to its call by call_id. The output may be a text
// or a list of input_text parts, which are joined without a separator.
bool function_output_item(const Object& item, std::vector<ChatMessage>& messages, Gate& gate) {
  const auto* call_id = text_of(member(item, "call_id"));
  const Value* output = member(item, "output");
  if (call_id == nullptr || output == nullptr) {
    return gate.block("a function_call_output item without call_id or output");
  }
  std::string text;
  if (output->is_string()) {
    text = output->as_string();
  } else if (output->is_array()) {
    for (const auto& part : output->as_array()) {
      const auto* p = part.is_object() ? &part.as_object() : nullptr;
      const auto* part_text =
          p != nullptr && text_or(*p, "type") == "input_text" ? text_of(member(*p, "text")) : nullptr;
      // One test covers a part that is no object, one of another type and one without text, since
      // all three leave part_text null.
      if (part_text == nullptr) {
        return gate.block("a function_call_output with other than text parts");
      }
      text += *part_text;
    }
  } else {
    return gate.block("a function_call_output whose output is neither text nor list");
  }
  messages.push_back(dialect::tool_message(std::move(text), *call_id));
  return true;
}

// Items are translated in order, because function_call_item looks at the last message to find the
// turn a call belongs to. Reasoning items add no message, so a call after one still joins the
// assistant message before it. The first blocked item ends the walk.
bool input_items(const Array& items, std::vector<ChatMessage>& messages, bool& tool_items, Gate& gate) {
  for (const auto& entry : items) {
    if (!entry.is_object()) {
      return gate.block("an input item that is no object");
    }
    const auto& item = entry.as_object();
    const Value* type_value = member(item, "type");
    const std::string_view type = text_or(item, "type");
    // The type may be left out for a message. Its presence is tested on the value itself, so that
    // an empty type text is not mistaken for a missing one and goes to the last branch.
    if (type_value == nullptr || type == "message") {
      if (!message_item(item, messages, gate)) {
        return false;
      }
    } else if (type == "function_call") {
      // Set before the item is translated, so the request counts as using tools even when the item
      // itself is blocked.
      tool_items = true;
      if (!function_call_item(item, messages, gate)) {
        return false;
      }
    } else if (type == "function_call_output") {
      tool_items = true;
      if (!function_output_item(item, messages, gate)) {
        return false;
      }
    } else if (type == "reasoning") {
      // A remote model's own notes (encrypted or summarised): nothing the
      // local model can read.
      continue;
    } else if (type == "item_reference") {
      return gate.block("an item_reference (stored with the provider)");
    } else {
      return gate.block(type.empty() ? std::string("an input item of unknown type")
                                     : "a " + std::string(type) + " input item");
    }
  }
  return true;
}

// The three text modes have the same names in chat and pass unchanged. A forced function has its
// name at the top level here and inside a nested function object in chat. Other object types are
// blocked.
bool tool_choice(const Value& choice, ChatCompletionRequest& chat, Gate& gate) {
  if (choice.is_string()) {
    const auto& mode = choice.as_string();
    if (mode != "none" && mode != "auto" && mode != "required") {
      return gate.block("tool_choice " + mode);
    }
    chat.tool_choice = mode;
    return true;
  }
  const auto* object = choice.is_object() ? &choice.as_object() : nullptr;
  if (object == nullptr) {
    return gate.block("a tool_choice of unknown shape");
  }
  const std::string_view type = text_or(*object, "type");
  const auto* name = text_of(member(*object, "name"));
  // A function choice without a name is blocked here too, with the same reason text as a foreign
  // type.
  if (type != "function" || name == nullptr) {
    return gate.block("tool_choice of type " + std::string(type));
  }
  chat.tool_choice = ToolChoiceObject{"function", ToolChoiceFunction{*name}};
  return true;
}

// Carries text.format over as chat's "response_format", which travels in `extra`. A missing format
// and the type "text" both mean plain text and leave it unset. Other members of the text setting
// are not read here.
bool text_format(const Value& text, ChatCompletionRequest& chat, Gate& gate) {
  if (!text.is_object()) {
    return gate.block("a text setting that is no object");
  }
  const Value* format = given(text.as_object(), "format");
  if (format == nullptr) {
    return true;
  }
  if (!format->is_object()) {
    return gate.block("a text.format that is no object");
  }
  const auto& f = format->as_object();
  const std::string_view type = text_or(f, "type");
  if (type == "text") {
    return true;
  }
  if (type == "json_object") {
    chat.extra.emplace_back("response_format", Object{{"type", "json_object"}});
    return true;
  }
  if (type != "json_schema") {
    return gate.block("text.format " + std::string(type));
  }
  const auto* name = text_of(member(f, "name"));
  const Value* schema = given(f, "schema");
  if (name == nullptr || schema == nullptr) {
    return gate.block("a json_schema text.format without name or schema");
  }
  // The format is flat in a Responses request, with name and schema beside the type; chat wants
  // them one level down, under "json_schema".
  Object json_schema{{"name", *name}, {"schema", *schema}};
  if (const auto* description = text_of(given(f, "description"))) {
    json_schema.emplace("description", *description);
  }
  // A strict that is no boolean is left out and does not block the request.
  if (const Value* strict = given(f, "strict"); strict != nullptr && strict->is_bool()) {
    json_schema.emplace("strict", *strict);
  }
  chat.extra.emplace_back("response_format",
                          Object{{"type", "json_schema"}, {"json_schema", Value(std::move(json_schema))}});
  return true;
}

// Looks at the settings one after another and does not return when one is blocked, so the later
// ones are still examined. After a block, `out.chat` may be only partly filled. Some steps depend
// on earlier ones: messages are pushed in conversation order, and the tool settings need the tools
// read first.
void translate(const Object& body, bool supports_tools, ChatTranslation& out, Gate& gate) {
  auto& chat = out.chat;
  // What only the provider has: stored state, background runs, stored
  // prompts, data it keeps, its moderation.
  if (given(body, "previous_response_id") != nullptr) {
    gate.block("previous_response_id (the conversation is stored with the provider)");
  }
  if (given(body, "conversation") != nullptr) {
    gate.block("conversation (stored with the provider)");
  }
  // An explicit false asks for nothing special and passes; true and values that are no boolean are
  // blocked.
  if (const Value* background = given(body, "background");
      background != nullptr && !(background->is_bool() && !background->as_bool())) {
    gate.block("background: true (a run kept by the provider)");
  }
  if (given(body, "prompt") != nullptr) {
    gate.block("prompt (a prompt stored with the provider)");
  }
  // An empty list asks for nothing and passes; a list with entries, or a value that is no list, is
  // blocked.
  if (const Value* include = given(body, "include");
      include != nullptr && !(include->is_array() && include->as_array().empty())) {
    gate.block("include (data that only the provider produces or keeps)");
  }
  if (given(body, "moderation") != nullptr) {
    gate.block("moderation (the provider's own)");
  }

  // Pushed before the input is read, so that the instructions come first as the system message.
  if (const Value* instructions = given(body, "instructions")) {
    if (instructions->is_string()) {
      chat.messages.push_back(message(MessageRole::System, instructions->as_string()));
    } else {
      gate.block("instructions that are no text");
    }
  }
  bool tool_items = false;
  if (const Value* input = given(body, "input")) {
    if (input->is_string()) {
      chat.messages.push_back(message(MessageRole::User, input->as_string()));
    } else if (input->is_array()) {
      // The result can be ignored: a blocked item has already been reported to the gate, and the
      // rest of the settings are still to be examined.
      input_items(input->as_array(), chat.messages, tool_items, gate);
    } else {
      gate.block("input that is neither text nor list");
    }
  }

  bool function_tools = false;
  if (const Value* tools = given(body, "tools")) {
    if (!tools->is_array()) {
      gate.block("tools that are no list");
    } else {
      std::vector<Tool> chat_tools;
      for (const auto& tool : tools->as_array()) {
        const auto* t = tool.is_object() ? &tool.as_object() : nullptr;
        const std::string_view type = t != nullptr ? text_or(*t, "type") : std::string_view();
        // A tool that is no object has an empty type, so `t` is not null inside this branch.
        if (type == "function") {
          // Set as soon as a function tool is seen, whether or not its definition can be
          // translated.
          function_tools = true;
          dialect::function_tool(*t, "parameters", chat_tools, gate);
        } else {
          // web_search, file_search, code_interpreter, computer_use, mcp,
          // image_generation, shell, custom tools...: only the provider runs them.
          gate.block(type.empty() ? std::string("a tool without type") : "the built-in tool " + std::string(type));
        }
      }
      // An empty list leaves chat.tools unset, which the parallel_tool_calls step below relies on.
      if (!chat_tools.empty()) {
        chat.tools = std::move(chat_tools);
      }
    }
  }
  if (const Value* choice = given(body, "tool_choice")) {
    tool_choice(*choice, chat, gate);
  }
  // Forwarded only along with tools, so this must run after chat.tools is filled. Without tools,
  // or with a value that is no boolean, the setting is dropped.
  if (const Value* parallel = given(body, "parallel_tool_calls"); parallel != nullptr && chat.tools) {
    if (parallel->is_bool()) {
      chat.extra.emplace_back("parallel_tool_calls", *parallel);
    }
  }
  // Earlier calls or outputs in the input count as tool use even when the request offers no tools.
  // When both are present, the reason below names the offered tools.
  out.uses_tools = function_tools || tool_items;
  if (out.uses_tools && !supports_tools) {
    gate.block(function_tools ? "function tools offered and llm.supports_tools is false"
                              : "function-call items and llm.supports_tools is false");
  }

  dialect::sampling(body, "max_output_tokens", chat, gate);
  if (const Value* text = given(body, "text")) {
    text_format(*text, chat, gate);
  }
  // Instructions alone are enough to pass. An empty input list without instructions, or one with
  // nothing but reasoning items, ends here.
  if (chat.messages.empty()) {
    gate.block("no input");
  }
}

// ---- answers ----

Value usage_value(const std::optional<ChatUsage>& usage) {
  // A chat answer that reported no usage gives null here, not zeros.
  if (!usage) {
    return nullptr;
  }
  return Object{
      {"input_tokens", usage->input},
      {"input_tokens_details", Object{{"cached_tokens", usage->cached}}},
      {"output_tokens", usage->output},
      {"output_tokens_details", Object{{"reasoning_tokens", usage->reasoning}}},
      {"total_tokens", usage->input + usage->output},
  };
}

// The part after "resp_", which the items' ids carry.
std::string_view id_suffix(std::string_view id) { return id.starts_with("resp_") ? id.substr(5) : id; }

// "resp_abc" gives "msg_abc", so a message id can be derived again from the response id without
// being stored.
std::string message_id(const ResponseIdentity& identity) { return "msg_" + std::string(id_suffix(identity.id)); }

// `n` counts the function calls from 0, not the output items: with "resp_abc" the first call is
// "fc_abc_0", even when a message stands before it.
std::string function_item_id(const ResponseIdentity& identity, std::size_t n) {
  return "fc_" + std::string(id_suffix(identity.id)) + "_" + std::to_string(n);
}

Value text_part(std::string_view text) {
  return Object{{"type", "output_text"}, {"text", text}, {"annotations", Array{}}, {"logprobs", Array{}}};
}

Value message_item_value(std::string_view id, std::string_view status, Array content) {
  return Object{
      {"type", "message"}, {"id", id}, {"status", status}, {"role", "assistant"}, {"content", std::move(content)}};
}

// Takes the stream writer's Item so that both answer paths build calls here; for a function item,
// `text` holds the arguments.
Value function_item_value(const ResponsesStreamWriter::Item& item, std::string_view status) {
  return Object{{"type", "function_call"}, {"id", item.id},          {"call_id", item.call_id},
                {"name", item.name},       {"arguments", item.text}, {"status", status}};
}

// The status and incomplete_details a chat finish reason makes.
std::pair<std::string_view, Value> outcome(std::string_view finish_reason) {
  if (finish_reason == "length") {
    return {"incomplete", Object{{"reason", "max_output_tokens"}}};
  }
  if (finish_reason == "content_filter") {
    return {"incomplete", Object{{"reason", "content_filter"}}};
  }
  // The remaining reasons, such as "stop" and "tool_calls", count as completed, and so does an
  // empty one.
  return {"completed", nullptr};
}

// Copies the request's value, or gives the fallback when there is none. The fallback affects what
// the answer reports, not what the model was asked: a request without temperature is answered with
// 1.
Value echoed(const Object& body, std::string_view key, Value fallback) {
  const Value* v = given(body, key);
  return v != nullptr ? *v : std::move(fallback);
}

// A Response object around `output`: the request's settings echoed, no
// stored state (a local answer is not kept anywhere).
Object response_object(const ResponsesRequest& request, const ResponseIdentity& identity, std::string_view status,
                       Array output, const std::optional<ChatUsage>& usage, std::optional<std::int64_t> completed_at,
                       Value incomplete_details = nullptr) {
  const auto& body = request.body;
  // Some members are fixed whatever the request said: "store" is false and the reasoning effort
  // null even when the body set them. "error" starts as null, and failure_event replaces it.
  return Object{
      {"id", identity.id},
      {"object", "response"},
      {"created_at", static_cast<std::int64_t>(identity.created_at)},
      {"status", status},
      {"background", false},
      {"completed_at", completed_at ? Value(*completed_at) : Value(nullptr)},
      {"error", nullptr},
      {"incomplete_details", std::move(incomplete_details)},
      {"instructions", echoed(body, "instructions", nullptr)},
      {"max_output_tokens", echoed(body, "max_output_tokens", nullptr)},
      {"model", identity.model},
      {"output", std::move(output)},
      {"parallel_tool_calls", echoed(body, "parallel_tool_calls", true)},
      {"previous_response_id", nullptr},
      {"reasoning", Object{{"effort", nullptr}, {"summary", nullptr}}},
      {"service_tier", "default"},
      {"store", false},
      {"temperature", echoed(body, "temperature", 1)},
      {"text", echoed(body, "text", Object{{"format", Object{{"type", "text"}}}})},
      {"tool_choice", echoed(body, "tool_choice", "auto")},
      {"tools", echoed(body, "tools", Array{})},
      {"top_p", echoed(body, "top_p", 1)},
      {"truncation", echoed(body, "truncation", "disabled")},
      {"usage", usage_value(usage)},
      {"user", echoed(body, "user", nullptr)},
      {"metadata", echoed(body, "metadata", Object{})},
  };
}

}  // namespace

std::expected<ResponsesRequest, DecodeError> decode_responses_request(std::string_view body) {
  return dialect::decode_request<ResponsesRequest>(body);
}

ChatTranslation to_chat_request(const ResponsesRequest& request, bool supports_tools) {
  return dialect::translated(request, supports_tools, translate);
}

std::optional<TranslatedAnswer> chat_answer_to_response(std::string_view chat_answer, const ResponsesRequest& request,
                                                        const ResponseIdentity& identity, std::int64_t completed_at) {
  const auto answer = dialect::read_chat_answer(chat_answer);
  if (!answer) {
    return std::nullopt;
  }
  Array output;
  // Output gets at least one item: with neither text nor calls, a message with empty text is
  // written. With calls and no text, the message is left out unless there is a refusal. A refusal
  // that comes along with text is dropped in favour of the text.
  const bool has_calls = !answer->calls.empty();
  if (answer->refusal && answer->text.empty()) {
    output.push_back(message_item_value(message_id(identity), "completed",
                                        Array{Object{{"type", "refusal"}, {"refusal", *answer->refusal}}}));
  } else if (!answer->text.empty() || !has_calls) {
    output.push_back(message_item_value(message_id(identity), "completed", Array{text_part(answer->text)}));
  }
  for (std::size_t n = 0; n < answer->calls.size(); ++n) {
    const auto& call = answer->calls[n];
    ResponsesStreamWriter::Item item;
    item.function = true;
    item.id = function_item_id(identity, n);
    // The caller uses call_id to match its function_call_output to the call, so a missing one is
    // made up from the response id and the call's position: "call_abc_1" for the second call of
    // "resp_abc".
    item.call_id = call.id.empty() ? "call_" + std::string(id_suffix(identity.id)) + "_" + std::to_string(n) : call.id;
    item.name = call.name;
    item.text = call.arguments;
    output.push_back(function_item_value(item, "completed"));
  }
  auto [status, details] = outcome(answer->finish_reason);
  auto object =
      response_object(request, identity, status, std::move(output), answer->usage, completed_at, std::move(details));
  return TranslatedAnswer{json::write(Value(std::move(object))), answer->usage};
}

// ---- streams ----

std::string responses_event(std::string_view type, const Value& data) { return sse_event(type, data); }

ResponsesStreamWriter::ResponsesStreamWriter(const ResponsesRequest& request, ResponseIdentity identity,
                                             StreamLimits limits)
    : ChatStreamTranslator(limits), request_(request), identity_(std::move(identity)) {}

// Adds the type and the next sequence number. All the writer's events must go through here, since
// one counter numbers them across their kinds.
void ResponsesStreamWriter::event(std::string_view type, Object fields, std::string& out) {
  fields.insert_or_assign("type", type);
  fields.insert_or_assign("sequence_number", sequence_++);
  out += responses_event(type, Value(std::move(fields)));
}

// Takes a snapshot of the response from the items gathered so far. An item that was not announced
// yet is left out. That can only be the last one, because close_open announces an item before
// another is stored, so places in the output still match the output_index values already sent.
Value ResponsesStreamWriter::response(std::string_view status, std::optional<std::int64_t> completed_at) const {
  Array output;
  for (const auto& item : items_) {
    if (!item.added) {
      continue;
    }
    if (item.function) {
      output.push_back(function_item_value(item, "completed"));
    } else {
      output.push_back(message_item_value(item.id, "completed", Array{text_part(item.text)}));
    }
  }
  Value details = nullptr;
  std::string_view final_status = status;
  // Only a "completed" status is checked against the chat finish reason, which may turn it into
  // "incomplete". The other statuses are kept as passed. The new status is a view of a literal, so
  // it stays valid after this block.
  if (status == "completed") {
    auto [s, d] = outcome(reader_.finish_reason());
    final_status = s;
    details = std::move(d);
  }
  return response_object(request_, identity_, final_status, std::move(output), reader_.usage(), completed_at,
                         std::move(details));
}

// Must run before the first chat bytes are fed, so that both snapshots have empty output and these
// events get the first sequence numbers.
void ResponsesStreamWriter::begin(std::string& out) {
  event("response.created", Object{{"response", response("in_progress", std::nullopt)}}, out);
  event("response.in_progress", Object{{"response", response("in_progress", std::nullopt)}}, out);
}

void ResponsesStreamWriter::open_message(std::string& out) {
  Item item;
  item.id = message_id(identity_);
  // The first message has the plain id; a later one adds the number of items before it. Text, a
  // call and text again give "msg_abc" and then "msg_abc_2", so the ids stay distinct.
  if (std::any_of(items_.begin(), items_.end(), [](const Item& i) { return !i.function; })) {
    item.id += "_" + std::to_string(items_.size());
  }
  item.added = true;
  items_.push_back(std::move(item));
  const auto index = items_.size() - 1;
  open_ = index;
  // Taken from the stored item, after the push that moved the local one away and may have moved
  // the whole vector.
  const auto& id = items_[index].id;
  event("response.output_item.added",
        Object{{"output_index", index}, {"item", message_item_value(id, "in_progress", Array{})}}, out);
  event("response.content_part.added",
        Object{{"output_index", index}, {"item_id", id}, {"content_index", 0}, {"part", text_part("")}}, out);
}

// Announces a function item and then sends the arguments held so far. `item` must be an element of
// items_, not a copy, because its index is worked out from its address.
void ResponsesStreamWriter::add_function(Item& item, std::string& out) {
  item.added = true;
  const auto index = static_cast<std::size_t>(&item - items_.data());
  // The announcement shows empty arguments, so a copy is cleared for it. The item keeps its text
  // for the delta that follows and for the closing events.
  Item shown = item;
  shown.text.clear();
  event("response.output_item.added",
        Object{{"output_index", index}, {"item", function_item_value(shown, "in_progress")}}, out);
  if (!item.text.empty()) {
    event("response.function_call_arguments.delta",
          Object{{"output_index", index}, {"item_id", item.id}, {"delta", item.text}}, out);
  }
}

// Ends the open item with its done events and leaves nothing open; without an open item it does
// nothing. The callers use it before starting another item and at the end of the stream.
void ResponsesStreamWriter::close_open(std::string& out) {
  if (!open_) {
    return;
  }
  const auto index = *open_;
  open_.reset();
  auto& item = items_[index];
  // A call whose name never came is still waiting here. It is announced now, with an empty name,
  // so that its done events do not refer to an item the client has not seen.
  if (item.function && !item.added) {
    add_function(item, out);
  }
  item.done = true;
  if (item.function) {
    event("response.function_call_arguments.done",
          Object{{"output_index", index}, {"item_id", item.id}, {"name", item.name}, {"arguments", item.text}}, out);
    event("response.output_item.done",
          Object{{"output_index", index}, {"item", function_item_value(item, "completed")}}, out);
    return;
  }
  // Text closes from the inside out: the text, then its content part, then the item, with the full
  // text repeated in all three.
  event("response.output_text.done",
        Object{{"output_index", index},
               {"item_id", item.id},
               {"content_index", 0},
               {"text", item.text},
               {"logprobs", Array{}}},
        out);
  event("response.content_part.done",
        Object{{"output_index", index}, {"item_id", item.id}, {"content_index", 0}, {"part", text_part(item.text)}},
        out);
  event(
      "response.output_item.done",
      Object{{"output_index", index}, {"item", message_item_value(item.id, "completed", Array{text_part(item.text)})}},
      out);
}

// Text goes to the open message. When nothing is open, or a function call is, a new message is
// started, so text after a call becomes a separate output item.
void ResponsesStreamWriter::text_delta(std::string_view text, std::string& out) {
  if (!open_ || items_[*open_].function) {
    close_open(out);
    open_message(out);
  }
  auto& item = items_[*open_];
  // The text is gathered as well as passed on, since the done events and the final response repeat
  // it in full.
  item.text += text;
  event(
      "response.output_text.delta",
      Object{
          {"output_index", *open_}, {"item_id", item.id}, {"content_index", 0}, {"delta", text}, {"logprobs", Array{}}},
      out);
}

// The chat index tells which call a piece belongs to; a different index, or an open message,
// closes the open item and starts a new call. Until a name is known the item is stored but not
// announced.
void ResponsesStreamWriter::tool_call_delta(const ToolCallDelta& call, std::string& out) {
  if (!open_ || !items_[*open_].function || items_[*open_].chat_index != call.index) {
    close_open(out);
    Item item;
    item.function = true;
    item.chat_index = call.index;
    std::size_t calls_before = 0;
    // Counts the function items alone, which gives the same numbering as a whole answer: after one
    // message the first call has output_index 1 but the id "fc_abc_0".
    for (const auto& i : items_) {
      calls_before += i.function ? 1 : 0;
    }
    item.id = function_item_id(identity_, calls_before);
    item.call_id = std::string(call.id);
    if (item.call_id.empty()) {
      item.call_id = "call_" + std::string(id_suffix(identity_.id)) + "_" + std::to_string(calls_before);
    }
    // The ids are counted before the item is stored. If that fails the item is dropped, and
    // nothing is left open since close_open already ran.
    if (!take_output(item.id.size() + item.call_id.size(), out)) {
      return;
    }
    items_.push_back(std::move(item));
    open_ = items_.size() - 1;
  }
  auto& item = items_[*open_];
  // The name is fixed once the item is announced, because the client has already been shown it.
  if (!item.added) {
    item.name += call.name;
  }
  if (!call.arguments.empty()) {
    item.text += call.arguments;
    if (item.added) {
      event("response.function_call_arguments.delta",
            Object{{"output_index", *open_}, {"item_id", item.id}, {"delta", call.arguments}}, out);
    }
  }
  // A delta with the name "f" and arguments "{}" stores the arguments above without an event;
  // add_function then announces the item and sends "{}" as its first delta.
  if (!item.added && !item.name.empty()) {
    add_function(item, out);
  }
}

void ResponsesStreamWriter::end(std::string& out, std::int64_t completed_at) {
  if (!read_to_end(out)) {
    return;
  }
  // Must come before the final snapshot: it announces a call still waiting for its name, which
  // response would otherwise leave out.
  close_open(out);
  finished_ = true;
  auto final_response = response("completed", completed_at);
  // Read back from the object because the finish reason may have changed it: after "length" it is
  // "incomplete" and the event is response.incomplete. It is a copy, since the object is moved
  // into the event below.
  const auto status = final_response.as_object().at("status").as_string();
  event(status == "completed" ? "response.completed" : "response.incomplete",
        Object{{"response", std::move(final_response)}}, out);
}

// The status "failed" bypasses the finish reason, and completed_at stays null. The open item gets
// no done events; the snapshot still lists the items announced so far.
void ResponsesStreamWriter::failure_event(std::string_view message, std::string& out) {
  auto failed = response("failed", std::nullopt);
  failed.as_object().insert_or_assign("error", Object{{"code", "server_error"}, {"message", message}});
  event("response.failed", Object{{"response", std::move(failed)}}, out);
}

}  // namespace wardline::types
