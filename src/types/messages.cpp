/*
 * Translates Messages requests into chat requests, and chat answers back into Messages ones.
 * translate() walks a request body, fills the chat request and notes in a Gate what chat cannot
 * express; it carries on after a block, so the result is meant for use only when no reason was
 * noted. Answers go back either whole, through chat_answer_to_message(), or as events from
 * MessagesStreamWriter, and both share the helpers for ids, stop reasons and usage. The writer is
 * called as begin(), feed(), end(), and keeps at most one content block open, numbering blocks in
 * the order they start.
 */
#include "types/messages.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "json/reader.hpp"
#include "types/chat_stream.hpp"
#include "types/dialect.hpp"
#include "types/message_text.hpp"

namespace wardline::types {

namespace {

using dialect::Gate;
using dialect::given;
using dialect::member;
using dialect::message;
using dialect::simplified;
using dialect::text_of;
using dialect::text_or;
using json::Array;
using json::Object;
using json::Value;

// Blocks on a key the translation does not read (null counts as absent):
// what it asks for might change the answer.
bool known_keys(const Object& object, std::initializer_list<std::string_view> keys, std::string_view what, Gate& gate) {
  // A listed key is one that is tolerated, not necessarily used: "cache_control" is listed by the
  // block readers and then ignored. Code that reads a new key also needs that key in its caller's
  // list, or the request blocks here first.
  for (const auto& [key, value] : object) {
    if (!value.is_null() && std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return gate.block(std::string(what) + " with \"" + key + "\", which the translation does not read");
    }
  }
  return true;
}

// Why a block of `type` has no chat form.
std::string unread_block(std::string_view type, std::string_view where) {
  // Callers also pass an empty type for an entry that is no object. The test has to precede
  // front(), which needs at least one character.
  if (type.empty()) {
    return "a content block without type";
  }
  // Picks the article by the first letter: "image" gives "an image block", "document" gives "a
  // document block".
  std::string out = std::string_view("aeiou").find(type.front()) != std::string_view::npos ? "an " : "a ";
  out += type;
  out += " block";
  // The suffixes begin with an underscore, so "web_search_tool_result" gets this note while a
  // plain "tool_result" in the wrong place does not.
  if (type == "server_tool_use" || type.ends_with("_tool_use") || type.ends_with("_tool_result")) {
    out += " (a provider tool's)";
  }
  if (!where.empty()) {
    out += " in ";
    out += where;
  }
  return out;
}

// A text block's text; nullptr (and blocked) when it has none or cites
// sources, which chat cannot carry.
const std::string* text_block(const Object& block, Gate& gate) {
  if (!known_keys(block, {"type", "text", "cache_control", "citations"}, "a text block", gate)) {
    return nullptr;
  }
  // "citations" is in the list above so that it gets this more exact reason; a null one passes
  // both tests.
  if (given(block, "citations") != nullptr) {
    gate.block("a text block with citations");
    return nullptr;
  }
  // The returned pointer refers into the request body, so it must not outlive `block`.
  const auto* text = text_of(member(block, "text"));
  if (text == nullptr) {
    gate.block("a text block without text");
  }
  return text;
}

// Both accepted source types end up as one URL in an ImagePart, and `parts` grows only when the
// whole block could be read.
bool image_block(const Object& block, std::vector<ContentPart>& parts, Gate& gate) {
  if (!known_keys(block, {"type", "source", "cache_control"}, "an image block", gate)) {
    return false;
  }
  const Value* source_value = member(block, "source");
  if (source_value == nullptr || !source_value->is_object()) {
    return gate.block("an image block without source");
  }
  const auto& source = source_value->as_object();
  const std::string_view type = text_or(source, "type");
  ImagePart image;
  if (type == "base64") {
    const auto* media_type = text_of(member(source, "media_type"));
    const auto* data = text_of(member(source, "data"));
    if (media_type == nullptr || data == nullptr ||
        !known_keys(source, {"type", "media_type", "data"}, "an image source", gate)) {
      // When an unread key is the cause, known_keys() has already noted its own reason, and the
      // gate keeps that one over this text.
      return gate.block("a base64 image without media_type or data");
    }
    // Chat takes inline images as a data URL: media_type "image/png" with data "QUJD" becomes
    // "data:image/png;base64,QUJD".
    image.image_url.url = "data:" + *media_type + ";base64," + *data;
  } else if (type == "url") {
    const auto* url = text_of(member(source, "url"));
    if (url == nullptr || !known_keys(source, {"type", "url"}, "an image source", gate)) {
      return gate.block("a url image without url");
    }
    image.image_url.url = *url;
  } else if (type == "file") {
    // A file id names an upload kept by the provider.
    return gate.block("an image by file id");
  } else {
    return gate.block("an image source of type " + std::string(type));
  }
  parts.push_back(std::move(image));
  return true;
}

// A tool_result block as a tool message. Chat has no error flag: a failed
// call's text, which says what went wrong, is all the model gets.
bool tool_result_block(const Object& block, std::vector<ChatMessage>& messages, Gate& gate) {
  if (!known_keys(block, {"type", "tool_use_id", "content", "is_error", "cache_control"}, "a tool_result block",
                  gate)) {
    return false;
  }
  const auto* id = text_of(member(block, "tool_use_id"));
  if (id == nullptr) {
    return gate.block("a tool_result block without tool_use_id");
  }
  // Stays empty when the content is absent or null; the tool message is still sent, so the call
  // does not lose its result.
  std::string text;
  if (const Value* content = given(block, "content")) {
    if (content->is_string()) {
      text = content->as_string();
    } else if (content->is_array()) {
      for (const auto& entry : content->as_array()) {
        const auto* b = entry.is_object() ? &entry.as_object() : nullptr;
        // An entry that is no object gets an empty type and so returns below, which is why `b` can
        // be dereferenced after that test.
        const std::string_view type = b != nullptr ? text_or(*b, "type") : std::string_view();
        if (type != "text") {
          // An image included: a chat tool message carries text only.
          return gate.block(unread_block(type, "a tool_result"));
        }
        const auto* part = text_block(*b, gate);
        if (part == nullptr) {
          return false;
        }
        // The line feed depends on text gathered so far, so empty parts at the start leave no
        // blank lines.
        if (!text.empty()) {
          text += '\n';
        }
        text += *part;
      }
    } else {
      return gate.block("a tool_result whose content is neither text nor list");
    }
  }
  messages.push_back(dialect::tool_message(std::move(text), *id));
  return true;
}

bool tool_use_block(const Object& block, std::vector<ToolCall>& calls, Gate& gate) {
  if (!known_keys(block, {"type", "id", "name", "input", "cache_control", "caller"}, "a tool_use block", gate)) {
    return false;
  }
  // A call made by a provider-run tool (code execution) rather than the model.
  if (const Value* caller = given(block, "caller");
      caller != nullptr && !(caller->is_object() && text_or(caller->as_object(), "type") == "direct")) {
    return gate.block("a tool_use block called by a provider tool");
  }
  const auto* id = text_of(member(block, "id"));
  const auto* name = text_of(member(block, "name"));
  if (id == nullptr || name == nullptr) {
    return gate.block("a tool_use block without id or name");
  }
  // Chat carries arguments as JSON text, so the input object is written out again; a missing or
  // null input becomes "{}".
  const Value* input = given(block, "input");
  calls.push_back(ToolCall{*id, "function", ToolCallFunction{*name, input != nullptr ? json::write(*input) : "{}"}});
  return true;
}

// A message's content blocks: a user's text and images, with its tool
// results as tool messages; an assistant's text and tool calls.
bool turn(const Array& blocks, MessageRole role, std::vector<ChatMessage>& messages, bool& tool_blocks, Gate& gate) {
  // The blocks are sorted into three lists first and sent on after the loop. That allows the
  // reordering below, and a block that cannot be read leaves `messages` untouched.
  const bool user = role == MessageRole::User;
  std::vector<ContentPart> parts;
  std::vector<ChatMessage> results;
  std::vector<ToolCall> calls;
  for (const auto& entry : blocks) {
    if (!entry.is_object()) {
      return gate.block("a content block that is no object");
    }
    const auto& block = entry.as_object();
    // A type is accepted only from the role that may send it: an image from the assistant or a
    // tool_use from the user falls through to the last branch and blocks.
    const std::string_view type = text_or(block, "type");
    bool read = true;
    if (type == "text") {
      const auto* text = text_block(block, gate);
      read = text != nullptr;
      if (read) {
        parts.push_back(TextPart{*text});
      }
    } else if (type == "image" && user) {
      read = image_block(block, parts, gate);
    } else if (type == "tool_result" && user) {
      // Recorded even when the request offers no tools, so that translate() can still see that the
      // history needs tool support.
      tool_blocks = true;
      read = tool_result_block(block, results, gate);
    } else if (type == "tool_use" && !user) {
      tool_blocks = true;
      read = tool_use_block(block, calls, gate);
    } else if (type != "thinking" && type != "redacted_thinking") {
      // Thinking is a remote model's reasoning, signed for the provider:
      // nothing the local model needs to read.
      return gate.block(unread_block(type, user ? "a user message" : "an assistant message"));
    }
    if (!read) {
      return false;
    }
  }
  if (user) {
    // Chat wants a call's result right after the call, so the results go
    // before what the user said alongside them.
    for (auto& result : results) {
      messages.push_back(std::move(result));
    }
    // A turn of tool results alone adds no user message. A turn that yielded neither results nor
    // parts still adds an empty one, so it keeps its place in the conversation.
    if (!parts.empty() || results.empty()) {
      messages.push_back(message(MessageRole::User, simplified(std::move(parts))));
    }
    return true;
  }
  ChatMessage m;
  m.role = MessageRole::Assistant;
  // An assistant's text parts are joined by line feeds into one text. A turn without text or
  // calls, for example one of thinking alone, gets the empty text.
  if (!parts.empty() || calls.empty()) {
    m.content = text_content(MessageContent(std::move(parts)));
  } else {
    // With calls and no text, the content is present but null, which differs from an empty text.
    m.content.emplace(nullptr);
  }
  if (!calls.empty()) {
    m.tool_calls = std::move(calls);
  }
  messages.push_back(std::move(m));
  return true;
}

// Turns are appended in order, and one turn may become several messages. Reading stops at the
// first turn that fails, with the earlier ones already in the list.
bool conversation(const Value& list, std::vector<ChatMessage>& messages, bool& tool_blocks, Gate& gate) {
  if (!list.is_array() || list.as_array().empty()) {
    return gate.block("no messages");
  }
  for (const auto& entry : list.as_array()) {
    if (!entry.is_object()) {
      return gate.block("a message that is no object");
    }
    const auto& m = entry.as_object();
    if (!known_keys(m, {"role", "content"}, "a message", gate)) {
      return false;
    }
    const std::string_view role = text_or(m, "role");
    if (role != "user" && role != "assistant") {
      return gate.block(role.empty() ? std::string("a message without role")
                                     : "a message of role " + std::string(role));
    }
    const Value* content = member(m, "content");
    if (content == nullptr) {
      return gate.block("a message without content");
    }
    const auto chat_role = role == "user" ? MessageRole::User : MessageRole::Assistant;
    if (content->is_string()) {
      messages.push_back(message(chat_role, content->as_string()));
    } else if (!content->is_array()) {
      return gate.block("message content that is neither text nor list");
    } else if (!turn(content->as_array(), chat_role, messages, tool_blocks, gate)) {
      return false;
    }
  }
  return true;
}

// "system": a text, or text blocks joined as paragraphs.
bool system_prompt(const Value& system, std::vector<ChatMessage>& messages, Gate& gate) {
  std::string text;
  if (system.is_string()) {
    text = system.as_string();
  } else if (system.is_array()) {
    for (const auto& entry : system.as_array()) {
      const auto* block = entry.is_object() ? &entry.as_object() : nullptr;
      if (block == nullptr || text_or(*block, "type") != "text") {
        return gate.block("a system block that is no text block");
      }
      const auto* part = text_block(*block, gate);
      if (part == nullptr) {
        return false;
      }
      // Empty blocks add no paragraph break: "A", "" and "B" give "A", one blank line and "B".
      if (!text.empty() && !part->empty()) {
        text += "\n\n";
      }
      text += *part;
    }
  } else {
    return gate.block("a system prompt that is neither text nor list");
  }
  // An empty prompt adds no system message at all.
  if (!text.empty()) {
    messages.push_back(message(MessageRole::System, std::move(text)));
  }
  return true;
}

bool tools_offered(const Value& tools, ChatCompletionRequest& chat, Gate& gate) {
  if (!tools.is_array()) {
    return gate.block("tools that are no list");
  }
  std::vector<Tool> chat_tools;
  for (const auto& entry : tools.as_array()) {
    if (!entry.is_object()) {
      return gate.block("a tool that is no object");
    }
    const auto& tool = entry.as_object();
    // The type is optional: absent, null and "custom" all mean a tool the client defines itself.
    const Value* type = given(tool, "type");
    if (type != nullptr && !(type->is_string() && type->as_string() == "custom")) {
      // web_search, code_execution, bash, text_editor, computer, memory...:
      // tools the provider runs or defines.
      return gate.block("the provider tool " + std::string(text_of(type) != nullptr ? *text_of(type) : "?"));
    }
    if (!known_keys(tool,
                    {"type", "name", "description", "input_schema", "cache_control", "strict", "eager_input_streaming"},
                    "a tool", gate) ||
        !dialect::function_tool(tool, "input_schema", chat_tools, gate)) {
      return false;
    }
  }
  // An empty list leaves chat.tools unset, and so does a blocked one, which returns earlier. Later
  // steps test chat.tools to learn whether tools are offered.
  if (!chat_tools.empty()) {
    chat.tools = std::move(chat_tools);
  }
  return true;
}

bool tool_choice(const Value& choice, ChatCompletionRequest& chat, Gate& gate) {
  const auto* object = choice.is_object() ? &choice.as_object() : nullptr;
  if (object == nullptr || !known_keys(*object, {"type", "name", "disable_parallel_tool_use"}, "a tool_choice", gate)) {
    // For an unread key the gate already holds the reason from known_keys(), so this text shows up
    // only when the value is no object.
    return gate.block("a tool_choice of unknown shape");
  }
  const std::string_view type = text_or(*object, "type");
  if (type == "auto" || type == "none") {
    chat.tool_choice = std::string(type);
  } else if (type == "any") {
    // Chat's word for having to call some tool is "required"; "auto" and "none" are spelled alike
    // in both dialects.
    chat.tool_choice = std::string("required");
  } else if (type == "tool") {
    const auto* name = text_of(member(*object, "name"));
    if (name == nullptr) {
      return gate.block("a tool_choice of type tool without name");
    }
    chat.tool_choice = ToolChoiceObject{"function", ToolChoiceFunction{*name}};
  } else {
    return gate.block("tool_choice of type " + std::string(type));
  }
  // The sense flips: disable_parallel_tool_use true becomes parallel_tool_calls false. It is sent
  // only along with tools, so chat.tools must have been filled before this runs.
  if (const Value* single = given(*object, "disable_parallel_tool_use");
      single != nullptr && single->is_bool() && single->as_bool() && chat.tools) {
    chat.extra.emplace_back("parallel_tool_calls", false);
  }
  return true;
}

// Whether "thinking" asks for it (enabled or adaptive).
bool thinking_wanted(const Value& thinking, Gate& gate) {
  // False stands both for thinking that is switched off and for a setting that was refused; the
  // gate tells the two apart. "budget_tokens" and "display" are accepted but not read.
  const auto* object = thinking.is_object() ? &thinking.as_object() : nullptr;
  if (object == nullptr || !known_keys(*object, {"type", "budget_tokens", "display"}, "thinking", gate)) {
    gate.block("a thinking setting of unknown shape");
    return false;
  }
  const std::string_view type = text_or(*object, "type");
  if (type == "enabled" || type == "adaptive") {
    return true;
  }
  if (type != "disabled") {
    gate.block("thinking of type " + std::string(type));
  }
  return false;
}

// A structured-output format: {"type":"json_schema","schema":{...}}.
bool output_format(const Value& format, ChatCompletionRequest& chat, Gate& gate) {
  const auto* f = format.is_object() ? &format.as_object() : nullptr;
  if (f == nullptr || !known_keys(*f, {"type", "schema"}, "an output format", gate)) {
    return gate.block("an output format of unknown shape");
  }
  const Value* schema = given(*f, "schema");
  if (text_or(*f, "type") != "json_schema" || schema == nullptr) {
    return gate.block("an output format other than json_schema with a schema");
  }
  // Chat nests the schema one level deeper and under a name. The Messages format accepted here has
  // no name key, so a fixed one is filled in.
  chat.extra.emplace_back("response_format", Object{{"type", "json_schema"},
                                                    {"json_schema", Object{{"name", "output"}, {"schema", *schema}}}});
  return true;
}

// The steps report to the gate and the next one runs regardless. As the gate keeps the first
// reason, the order of the steps decides which one is given.
void translate(const Object& body, bool supports_tools, ChatTranslation& out, Gate& gate) {
  auto& chat = out.chat;
  // What only the provider has: its MCP connections and code containers.
  // Its context editing (clearing old thinking or tool results) only makes a
  // conversation shorter; the local model gets it whole, within its budget.
  if (const Value* servers = given(body, "mcp_servers");
      servers != nullptr && !(servers->is_array() && servers->as_array().empty())) {
    gate.block("mcp_servers (connections the provider makes)");
  }
  if (given(body, "container") != nullptr) {
    gate.block("container (a code container kept by the provider)");
  }
  // "mcp_servers" and "container" are listed because the tests above have judged them. "top_k",
  // "metadata" and "service_tier" are accepted too, but have no effect on the chat request.
  known_keys(body, {"model",        "messages",      "system",         "max_tokens",    "temperature",
                    "top_p",        "top_k",         "stop_sequences", "stream",        "metadata",
                    "tools",        "tool_choice",   "thinking",       "output_config", "output_format",
                    "service_tier", "cache_control", "mcp_servers",    "container",     "context_management"},
             "a request", gate);

  // Read before the conversation because both append to the same list, and the system message has
  // to come first.
  if (const Value* system = given(body, "system")) {
    system_prompt(*system, chat.messages, gate);
  }
  bool tool_blocks = false;
  if (const Value* messages = given(body, "messages")) {
    conversation(*messages, chat.messages, tool_blocks, gate);
  } else {
    gate.block("no messages");
  }

  if (const Value* tools = given(body, "tools")) {
    tools_offered(*tools, chat, gate);
  }
  if (const Value* choice = given(body, "tool_choice")) {
    tool_choice(*choice, chat, gate);
  }
  // True for tools offered now as well as for tool blocks left in the history. Without
  // supports_tools, only the history blocks at this point; offered tools are just reported through
  // this flag.
  out.uses_tools = chat.tools.has_value() || tool_blocks;
  if (tool_blocks && !supports_tools) {
    gate.block("tool_use or tool_result blocks and llm.supports_tools is false");
  }
  // A thinking turn that calls tools must hand its signed thinking back
  // with the results; a local answer has none to give.
  if (const Value* thinking = given(body, "thinking"); thinking != nullptr && thinking_wanted(*thinking, gate)) {
    // Without tools the request passes, and the thinking setting leaves no trace in the chat
    // request. The test relies on tools_offered() having run.
    if (chat.tools) {
      gate.block("thinking on a request that offers tools");
    }
  }

  dialect::sampling(body, "max_tokens", chat, gate);
  if (const Value* stops = given(body, "stop_sequences")) {
    std::vector<std::string> stop;
    if (stops->is_array()) {
      for (const auto& s : stops->as_array()) {
        if (!s.is_string()) {
          gate.block("a stop sequence that is no text");
          break;
        }
        stop.push_back(s.as_string());
      }
    } else {
      gate.block("stop_sequences that are no list");
    }
    // An empty list leaves chat.stop unset.
    if (!stop.empty()) {
      chat.stop = std::move(stop);
    }
  }
  const Value* format = nullptr;
  if (const Value* config = given(body, "output_config")) {
    if (!config->is_object() || !known_keys(config->as_object(), {"effort", "format"}, "output_config", gate)) {
      gate.block("an output_config of unknown shape");
    } else {
      format = given(config->as_object(), "format");
    }
  }
  // The format inside "output_config" wins; the top-level "output_format" is read when the former
  // is missing, for example when the config holds just an "effort".
  if (format == nullptr) {
    format = given(body, "output_format");
  }
  if (format != nullptr) {
    output_format(*format, chat, gate);
  }
}

// ---- answers ----

// The part after "msg_", which the tool_use ids carry.
std::string_view id_suffix(std::string_view id) { return id.starts_with("msg_") ? id.substr(4) : id; }

// A chat call's id when it is already a Messages one, else one made from
// the message id and the call's place.
std::string tool_use_id(const MessageIdentity& identity, std::string_view chat_id, std::size_t n) {
  if (chat_id.starts_with("toolu_")) {
    return std::string(chat_id);
  }
  // For message id "msg_ab" the call at place 2 gets "toolu_ab_2"; the place keeps the ids of one
  // message apart.
  return "toolu_" + std::string(id_suffix(identity.id)) + "_" + std::to_string(n);
}

// Chat counts cached tokens inside the prompt; Messages counts them apart.
Object usage_value(const std::optional<ChatUsage>& usage) {
  // With 100 prompt tokens of which 30 are cached, input_tokens is 70 and cache_read_input_tokens
  // 30. The minimum keeps the unsigned subtraction from wrapping if more cached than prompt tokens
  // are reported: 120 of 100 gives 0 and 100.
  const std::uint64_t cached = usage ? std::min(usage->cached, usage->input) : 0;
  return Object{
      {"input_tokens", usage ? usage->input - cached : 0},
      {"output_tokens", usage ? usage->output : 0},
      {"cache_creation_input_tokens", 0},
      {"cache_read_input_tokens", cached},
  };
}

// A turn that called tools ends in tool_use, whatever finish reason the local
// server gave, unless it was cut at its length.
std::string_view stop_reason(std::string_view finish_reason, bool called) {
  if (finish_reason == "length") {
    return "max_tokens";
  }
  // Tested before the content filter, so a turn with calls reads "tool_use" even when its finish
  // reason is "stop" or "content_filter".
  if (called || finish_reason == "tool_calls" || finish_reason == "function_call") {
    return "tool_use";
  }
  if (finish_reason == "content_filter") {
    return "refusal";
  }
  // Covers "stop", an empty reason and names not listed above.
  return "end_turn";
}

// The same frame serves a whole answer and the message_start event, where the content is still
// empty and the stop reason null.
Object message_object(const MessageIdentity& identity, Array content, Value stop, Object usage) {
  return Object{
      {"id", identity.id},
      {"type", "message"},
      {"role", "assistant"},
      {"model", identity.model},
      {"content", std::move(content)},
      {"stop_reason", std::move(stop)},
      {"stop_sequence", nullptr},
      {"usage", std::move(usage)},
  };
}

Object text_block_value(std::string_view text) { return Object{{"type", "text"}, {"text", text}}; }

Object tool_use_value(std::string_view id, std::string_view name, Value input) {
  return Object{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

// A call's arguments as its input: a JSON object; none at all as the empty one.
std::optional<Value> call_input(std::string_view arguments) {
  if (arguments.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Value(Object{});
  }
  auto input = json::parse(arguments);
  // Broken JSON and other values such as [1] are refused, since a tool_use input has to be an
  // object.
  if (!input || !input->is_object()) {
    return std::nullopt;
  }
  return std::move(*input);
}

void write_event(std::string_view type, Object fields, std::string& out) {
  // The type is put into the JSON as well, so the event line and the data agree whatever `fields`
  // held before.
  fields.insert_or_assign("type", type);
  out += sse_event(type, Value(std::move(fields)));
}

}  // namespace

std::expected<MessagesRequest, DecodeError> decode_messages_request(std::string_view body) {
  return dialect::decode_request<MessagesRequest>(body);
}

ChatTranslation to_chat_request(const MessagesRequest& request, bool supports_tools) {
  return dialect::translated(request, supports_tools, translate);
}

std::optional<TranslatedAnswer> chat_answer_to_message(std::string_view chat_answer, const MessagesRequest&,
                                                       const MessageIdentity& identity) {
  const auto answer = dialect::read_chat_answer(chat_answer);
  if (!answer) {
    return std::nullopt;
  }
  Array content;
  // A refusal is what the model said instead of an answer.
  const std::string& text = answer->text.empty() && answer->refusal ? *answer->refusal : answer->text;
  // Without text there is no text block, so an answer made of calls alone starts with its first
  // tool_use.
  if (!text.empty()) {
    content.push_back(text_block_value(text));
  }
  for (std::size_t n = 0; n < answer->calls.size(); ++n) {
    const auto& call = answer->calls[n];
    auto input = call_input(call.arguments);
    // One call with unreadable arguments gives up the whole answer, as a message without that call
    // would misstate what the model did.
    if (!input) {
      return std::nullopt;
    }
    content.push_back(tool_use_value(tool_use_id(identity, call.id, n), call.name, std::move(*input)));
  }
  auto object = message_object(identity, std::move(content), stop_reason(answer->finish_reason, !answer->calls.empty()),
                               usage_value(answer->usage));
  // The usage returned beside the JSON keeps chat's way of counting, with cached tokens inside the
  // input.
  return TranslatedAnswer{json::write(Value(std::move(object))), answer->usage};
}

// ---- streams ----

std::string messages_event(std::string_view type, const Value& data) { return sse_event(type, data); }

MessagesStreamWriter::MessagesStreamWriter(const MessagesRequest& request, MessageIdentity identity,
                                           StreamLimits limits)
    : ChatStreamTranslator(limits), request_(request), identity_(std::move(identity)) {}

MessagesStreamWriter::~MessagesStreamWriter() = default;

void MessagesStreamWriter::begin(std::string& out) {
  // The token counts are not known yet, so zeros stand here and the message_delta event written by
  // end() carries the reported ones.
  write_event("message_start",
              Object{{"message",
                      message_object(identity_, Array{}, nullptr, Object{{"input_tokens", 0}, {"output_tokens", 0}})}},
              out);
}

void MessagesStreamWriter::start_block(Object block, std::string& out) {
  // blocks_ is the index of the next block, and after the increment the open block is blocks_ - 1:
  // the first block starts with index 0, and its deltas and stop are written while blocks_ is 1.
  write_event("content_block_start", Object{{"index", blocks_}, {"content_block", std::move(block)}}, out);
  ++blocks_;
}

void MessagesStreamWriter::start_tool(std::string& out) {
  started_ = true;
  // The block starts with an empty input; arguments held back until now follow as one
  // input_json_delta.
  start_block(tool_use_value(id_, name_, Object{}), out);
  if (!arguments_.empty()) {
    write_event(
        "content_block_delta",
        Object{{"index", blocks_ - 1}, {"delta", Object{{"type", "input_json_delta"}, {"partial_json", arguments_}}}},
        out);
  }
  // Later argument pieces are written straight through, so the held ones are dropped and no longer
  // count in held_bytes().
  id_.clear();
  name_.clear();
  arguments_.clear();
}

void MessagesStreamWriter::close_open(std::string& out) {
  if (open_ == Block::None) {
    return;
  }
  // A call whose name never came has written no start event yet. It is started now, with an empty
  // name, because the stop below would otherwise carry the index of an earlier block.
  if (open_ == Block::Tool && !started_) {
    start_tool(out);
  }
  open_ = Block::None;
  write_event("content_block_stop", Object{{"index", blocks_ - 1}}, out);
}

void MessagesStreamWriter::text_delta(std::string_view text, std::string& out) {
  // Text deltas in a row share one block. Text after a tool call closes that call and opens a new
  // block with the next index.
  if (open_ != Block::Text) {
    close_open(out);
    open_ = Block::Text;
    start_block(text_block_value(""), out);
  }
  write_event("content_block_delta",
              Object{{"index", blocks_ - 1}, {"delta", Object{{"type", "text_delta"}, {"text", text}}}}, out);
}

void MessagesStreamWriter::tool_call_delta(const ToolCallDelta& call, std::string& out) {
  // A changed chat index means another call, even when a tool block is already open.
  if (open_ != Block::Tool || chat_index_ != call.index) {
    close_open(out);
    open_ = Block::Tool;
    chat_index_ = call.index;
    started_ = false;
    // The id is settled by the first piece of a call, so an id arriving in a later piece is not
    // used. calls_ counts from 0, which gives generated ids the same numbering as in a whole
    // answer, and end() uses it to tell whether tools were called.
    id_ = tool_use_id(identity_, call.id, calls_++);
    // A generated id is output that the chat stream did not contain, so it is counted here. False
    // means the stream has just failed, and nothing may follow the failure event.
    if (!take_output(id_.size(), out)) {
      return;
    }
  }
  // The start event has to carry the name, so pieces are held until one arrives: arguments "{"
  // without a name write nothing, then the name "f" writes the start followed by a delta with "{".
  if (!started_) {
    name_ += call.name;
    arguments_ += call.arguments;
    if (!name_.empty()) {
      start_tool(out);
    }
  } else if (!call.arguments.empty()) {
    write_event("content_block_delta",
                Object{{"index", blocks_ - 1},
                       {"delta", Object{{"type", "input_json_delta"}, {"partial_json", call.arguments}}}},
                out);
  }
}

void MessagesStreamWriter::end(std::string& out) {
  // Reading the remainder may still add text or calls, so it has to happen before the open block
  // is closed and the stop reason is chosen.
  if (!read_to_end(out)) {
    return;
  }
  close_open(out);
  finished_ = true;
  // Used when the chat stream reported no usage; otherwise the full set of counts replaces it,
  // cached tokens split off.
  Object usage{{"output_tokens", 0}};
  if (const auto& counts = reader_.usage()) {
    usage = usage_value(counts);
  }
  write_event("message_delta",
              Object{{"delta", Object{{"stop_reason", stop_reason(reader_.finish_reason(), calls_ > 0)},
                                      {"stop_sequence", nullptr}}},
                     {"usage", std::move(usage)}},
              out);
  write_event("message_stop", Object{}, out);
}

void MessagesStreamWriter::failure_event(std::string_view message, std::string& out) {
  // Writes the error alone: an open block gets no stop event, and neither message_delta nor
  // message_stop is written here.
  write_event("error", Object{{"error", Object{{"type", "api_error"}, {"message", message}}}}, out);
}

// Counts started blocks, so neither message_start nor a tool call still waiting for its name makes
// this true.
bool MessagesStreamWriter::content_sent() const { return blocks_ > 0; }

std::size_t MessagesStreamWriter::held_bytes() const {
  // Adds the pieces of a tool call waiting for its name to the event the reader is still
  // gathering.
  return reader_.held_bytes() + id_.size() + name_.size() + arguments_.size();
}

}  // namespace wardline::types
