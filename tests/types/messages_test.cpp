/*
 * Tests the way from the Messages dialect to the chat dialect and back. A request body is decoded,
 * then translated to a chat body or refused with a reason; a table of bodies covers both outcomes.
 * The chat server's answer comes back either whole, through chat_answer_to_message, or as a
 * stream, through MessagesStreamWriter, whose calls run begin, feed, then end or fail. The stream
 * tests mostly drive the writer with written and replay its events with accumulated, which yields
 * a finished message to compare. Both ways back share one identity, which gives the message id and
 * the model name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.hpp"
#include "types/chat_codec.hpp"
#include "types/dialect_cases.hpp"
#include "types/messages.hpp"

namespace wardline::types {
namespace {

using dialect_test::chunk;
using dialect_test::events_of;
using dialect_test::parsed;

MessagesRequest decoded(std::string_view body) { return dialect_test::decoded_with(decode_messages_request, body); }

// The parts of a request as Claude Code sends them: the system prompt and the
// user's words as text blocks marked for caching, its tools, its metadata.
const std::string kClaudeSystem =
    R"("system":[{"type":"text","text":"x-anthropic-billing-header: cc_version=2.1.0"},)"
    R"({"type":"text","text":"You are Claude Code, Anthropic's official CLI for Claude.","cache_control":{"type":"ephemeral"}},)"
    R"({"type":"text","text":"You are an interactive CLI tool.","cache_control":{"type":"ephemeral"}}])";
// The three system blocks become one system message, joined by blank lines. The literal is raw, so
// \n stays a JSON escape until the bodies are parsed for comparison. The cache marks have no
// counterpart.
const std::string kClaudeSystemChat =
    R"({"role":"system","content":"x-anthropic-billing-header: cc_version=2.1.0\n\n)"
    R"(You are Claude Code, Anthropic's official CLI for Claude.\n\nYou are an interactive CLI tool."})";
const std::string kClaudeTools =
    R"("tools":[{"name":"Bash","description":"Runs a command.","input_schema":{"type":"object",)"
    R"("properties":{"command":{"type":"string"}},"required":["command"],"additionalProperties":false,)"
    R"("$schema":"http://json-schema.org/draft-07/schema#"}},)"
    R"({"name":"Read","description":"Reads a file.","input_schema":{"type":"object","properties":{"file_path":)"
    R"({"type":"string"}}},"cache_control":{"type":"ephemeral"}}])";
// input_schema moves under function as parameters with its keys untouched, "$schema" and
// additionalProperties included, while the cache_control beside it is dropped.
const std::string kClaudeToolsChat =
    R"("tools":[{"type":"function","function":{"name":"Bash","description":"Runs a command.","parameters":)"
    R"({"type":"object","properties":{"command":{"type":"string"}},"required":["command"],)"
    R"("additionalProperties":false,"$schema":"http://json-schema.org/draft-07/schema#"}}},)"
    R"({"type":"function","function":{"name":"Read","description":"Reads a file.","parameters":)"
    R"({"type":"object","properties":{"file_path":{"type":"string"}}}}}])";
// No expected chat body carries this: metadata is dropped and doesn't by itself keep a request
// remote.
const std::string kClaudeMetadata = R"("metadata":{"user_id":"user_4f2a_account_9b1c"})";
// A full tool exchange: question, tool_use, tool_result. It is a bare key with its value, without
// outer braces, so the cases can splice it between other keys. The last character closes the list;
// ClaudeCodeCompact cuts it off to append one more turn.
const std::string kToolLoop =
    R"("messages":[{"role":"user","content":[{"type":"text","text":"<system-reminder>Be careful.</system-reminder>"},)"
    R"({"type":"text","text":"what is in the README?","cache_control":{"type":"ephemeral"}}]},)"
    R"({"role":"assistant","content":[{"type":"text","text":"Reading it."},)"
    R"({"type":"tool_use","id":"toolu_01","name":"Read","input":{"file_path":"/r/README.md"}}]},)"
    R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":"# wardline",)"
    R"("cache_control":{"type":"ephemeral"}}]}])";
// The tool_use input, an object, becomes arguments, a string of JSON, and the tool_result leaves
// the user turn to be a message with role tool, tied to its call by tool_call_id. The two user
// texts stay separate parts, while a turn with a single text block becomes a plain string, as in
// ClaudeCodeTitleRequest. The first 12 characters are the key and the opening bracket, which one
// case skips to put the system message first in the list.
const std::string kToolLoopChat =
    R"("messages":[{"role":"user","content":[{"type":"text","text":"<system-reminder>Be careful.</system-reminder>"},)"
    R"({"type":"text","text":"what is in the README?"}]},)"
    R"({"role":"assistant","content":"Reading it.","tool_calls":[{"id":"toolu_01","type":"function",)"
    R"("function":{"name":"Read","arguments":"{\"file_path\":\"/r/README.md\"}"}}]},)"
    R"({"role":"tool","content":"# wardline","tool_call_id":"toolu_01"}])";

using Case = dialect_test::TranslationCase;

class MessagesToChat : public ::testing::TestWithParam<Case> {};

// A body that can't be decoded fails the test at that step and doesn't pass for a refusal. The
// refusals come from to_chat_request: NoMessages, for example, decodes and is then blocked.
TEST_P(MessagesToChat, BecomesTheChatBodyOrStaysRemote) {
  const auto& c = GetParam();
  // Where a user turn mixes text and tool results, the results come out first, since the chat
  // dialect wants tool messages straight after the assistant's calls: text, toolu_a, toolu_b,
  // toolu_c becomes three tool messages and then the user's text. An is_error mark is dropped but
  // its text kept, and a result without content becomes an empty string.
  dialect_test::expect_translation(to_chat_request(decoded(c.body), c.supports_tools), c);
}

// Settings without a chat counterpart, such as top_k or service_tier, are dropped, while
// container, mcp_servers or inference_geo keeps the request remote, with the key named in the
// reason. Thinking is dropped on a request without tools and blocks one that offers them. Offered
// tools pass without tool support; a history of tool calls doesn't. Several cases are built from
// the strings above, which must stay defined before this table, because these globals are
// initialized in order of definition.
const Case kCases[] = {
    {"TextAndSettings",
     R"({"model":"claude-haiku-4-5","max_tokens":300,"system":"Be brief.","temperature":0.5,"top_p":0.75,)"
     R"("top_k":40,"service_tier":"auto","metadata":{"user_id":"u"},"stop_sequences":["\n\nHuman:","END"],)"
     R"("stream":false,"thinking":{"type":"disabled"},"messages":[{"role":"user","content":"hi"},)"
     R"({"role":"assistant","content":"Hello."},{"role":"user","content":"how do I list hidden files"}]})",
     R"({"model":"claude-haiku-4-5","messages":[{"role":"system","content":"Be brief."},)"
     R"({"role":"user","content":"hi"},{"role":"assistant","content":"Hello."},)"
     R"({"role":"user","content":"how do I list hidden files"}],"temperature":0.5,"top_p":0.75,"max_tokens":300,)"
     R"("stop":["\n\nHuman:","END"]})"},
    {"ClaudeCodeTitleRequest",
     R"({"model":"claude-haiku-4-5","max_tokens":128000,"stream":true,)" + kClaudeMetadata +
         R"(,"system":[{"type":"text","text":"Give this coding conversation a short title.",)"
         R"("cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":[{"type":"text",)"
         R"("text":"fix the flaky login test","cache_control":{"type":"ephemeral"}}]}],)"
         R"("output_config":{"effort":"medium","format":{"type":"json_schema","schema":{"type":"object",)"
         R"("properties":{"title":{"type":"string"}},"required":["title"],"additionalProperties":false}}}})",
     R"({"model":"claude-haiku-4-5","messages":[{"role":"system","content":)"
     R"("Give this coding conversation a short title."},)"
     R"({"role":"user","content":"fix the flaky login test"}],"max_tokens":128000,)"
     R"("response_format":{"type":"json_schema","json_schema":{"name":"output","schema":{"type":"object",)"
     R"("properties":{"title":{"type":"string"}},"required":["title"],"additionalProperties":false}}}})"},
    {"ClaudeCodeToolLoopWithoutThinking",
     R"({"model":"claude-sonnet-4-5","max_tokens":32000,"stream":true,)" + kClaudeSystem + "," + kClaudeTools + "," +
         kClaudeMetadata + "," + kToolLoop + "}",
     R"({"model":"claude-sonnet-4-5","messages":[)" + kClaudeSystemChat + "," + kToolLoopChat.substr(12) +
         R"(,"max_tokens":32000,)" + kClaudeToolsChat + "}"},
    {"OfferedToolsAloneDoNotNeedToolSupport",
     R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"hi"}],)" + kClaudeTools +
         R"(,"tool_choice":{"type":"auto"}})",
     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":10,)" + kClaudeToolsChat +
         R"(,"tool_choice":"auto"})",
     "", false},
    {"ToolResultsGoBeforeTheRestOfTheTurn",
     R"({"model":"m","messages":[{"role":"user","content":"go"},{"role":"assistant","content":[)"
     R"({"type":"thinking","thinking":"hmm","signature":"sig"},{"type":"redacted_thinking","data":"xx"},)"
     R"({"type":"tool_use","id":"toolu_a","name":"f","input":{}},{"type":"tool_use","id":"toolu_b","name":"g",)"
     R"("input":{"n":[1,2]}}]},{"role":"user","content":[{"type":"text","text":"and also"},)"
     R"({"type":"tool_result","tool_use_id":"toolu_a","content":[{"type":"text","text":"one"},)"
     R"({"type":"text","text":"two"}]},{"type":"tool_result","tool_use_id":"toolu_b","is_error":true,)"
     R"("content":"exit 1: no such file"},{"type":"tool_result","tool_use_id":"toolu_c"}]}],)"
     R"("tools":[{"type":"custom","name":"f","input_schema":{"type":"object"},"strict":true}],)"
     R"("tool_choice":{"type":"any","disable_parallel_tool_use":true}})",
     R"({"model":"m","messages":[{"role":"user","content":"go"},{"role":"assistant","content":null,"tool_calls":[)"
     R"({"id":"toolu_a","type":"function","function":{"name":"f","arguments":"{}"}},)"
     R"({"id":"toolu_b","type":"function","function":{"name":"g","arguments":"{\"n\":[1,2]}"}}]},)"
     R"({"role":"tool","content":"one\ntwo","tool_call_id":"toolu_a"},)"
     R"({"role":"tool","content":"exit 1: no such file","tool_call_id":"toolu_b"},)"
     R"({"role":"tool","content":"","tool_call_id":"toolu_c"},{"role":"user","content":"and also"}],)"
     R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"},"strict":true}}],)"
     R"("tool_choice":"required","parallel_tool_calls":false})"},
    {"ToolChoiceByName",
     R"({"model":"m","messages":[{"role":"user","content":"x"}],"tools":[{"name":"f","input_schema":{}}],)"
     R"("tool_choice":{"type":"tool","name":"f"}})",
     R"({"model":"m","messages":[{"role":"user","content":"x"}],"tools":[{"type":"function","function":)"
     R"({"name":"f","parameters":{}}}],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
    {"Images",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"what is this?"},)"
     R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="},)"
     R"("cache_control":{"type":"ephemeral"}},{"type":"image","source":{"type":"url","url":"https://x/y.png"}}]}]})",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"what is this?"},)"
     R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}},)"
     R"({"type":"image_url","image_url":{"url":"https://x/y.png"}}]}]})"},
    {"ThinkingWithoutToolsAndOlderOutputFormat",
     R"({"model":"m","max_tokens":2048,"thinking":{"type":"enabled","budget_tokens":1024},)"
     R"("output_format":{"type":"json_schema","schema":{"type":"object"}},)"
     R"("messages":[{"role":"user","content":[{"type":"text","text":"name three colours","citations":null}]}]})",
     R"({"model":"m","messages":[{"role":"user","content":"name three colours"}],"max_tokens":2048,)"
     R"("response_format":{"type":"json_schema","json_schema":{"name":"output","schema":{"type":"object"}}}})"},

    // What stays remote.
    {"ClaudeCodeAgentTurn",
     R"({"model":"claude-opus-4-6","max_tokens":128000,"stream":true,"thinking":{"type":"adaptive",)"
     R"("display":"updates"},"output_config":{"effort":"medium"},)" +
         kClaudeSystem + "," + kClaudeTools + "," + kClaudeMetadata +
         R"(,"messages":[{"role":"user","content":[{"type":"text","text":"run the tests",)"
         R"("cache_control":{"type":"ephemeral"}}]}]})",
     "", "thinking on a request that offers tools"},
    {"ClaudeCodeCompact",
     R"({"model":"claude-opus-4-6","max_tokens":20000,"stream":true,"thinking":{"type":"adaptive"},)" + kClaudeSystem +
         "," + kClaudeTools + "," + kClaudeMetadata + "," + kToolLoop.substr(0, kToolLoop.size() - 1) +
         R"(,{"role":"user","content":"Your task is to create a detailed summary of the conversation so far."}]})",
     "", "thinking on a request that offers tools"},
    {"ToolHistoryWithoutToolSupport", R"({"model":"m",)" + kToolLoop + "}", "", "llm.supports_tools", false},
    {"ProviderTool",
     R"({"model":"m","messages":[{"role":"user","content":"news?"}],)"
     R"("tools":[{"type":"web_search_20250305","name":"web_search","max_uses":3}]})",
     "", "web_search_20250305"},
    {"McpServers",
     R"({"model":"m","messages":[{"role":"user","content":"x"}],"mcp_servers":[{"type":"url","url":"https://m",)"
     R"("name":"m"}]})",
     "", "mcp_servers"},
    {"Container", R"({"model":"m","messages":[{"role":"user","content":"x"}],"container":"container_1"})", "",
     "container"},
    // Context editing only shortens a conversation: the local model gets it whole.
    {"ContextManagementIsAHint",
     R"({"model":"m","messages":[{"role":"user","content":"x"}],"context_management":{"edits":[{"type":)"
     R"("clear_thinking_20251015"}]}})",
     R"({"model":"m","messages":[{"role":"user","content":"x"}]})"},
    {"Document",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"document","source":{"type":"text",)"
     R"("media_type":"text/plain","data":"x"}}]}]})",
     "", "document"},
    {"SearchResult",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"search_result","source":"s","title":"t",)"
     R"("content":[]}]}]})",
     "", "search_result"},
    {"ServerToolHistory",
     R"({"model":"m","messages":[{"role":"user","content":"news?"},{"role":"assistant","content":[)"
     R"({"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{"query":"news"}},)"
     R"({"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[]}]}]})",
     "", "server_tool_use"},
    {"ImageByFile",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"image","source":{"type":"file",)"
     R"("file_id":"file_1"}}]}]})",
     "", "file id"},
    {"ImageInAToolResult",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1",)"
     R"("content":[{"type":"image","source":{"type":"url","url":"https://x/y.png"}}]}]}]})",
     "", "an image block in a tool_result"},
    {"Citations",
     R"({"model":"m","messages":[{"role":"user","content":"x"},{"role":"assistant","content":[{"type":"text",)"
     R"("text":"It says so.","citations":[{"type":"char_location","cited_text":"so"}]}]}]})",
     "", "citations"},
    {"AKeyNotRead", R"({"model":"m","messages":[{"role":"user","content":"x"}],"inference_geo":"eu"})", "",
     "inference_geo"},
    {"ASystemMessage", R"({"model":"m","messages":[{"role":"system","content":"x"}]})", "", "role system"},
    {"NoMessages", R"({"model":"m","max_tokens":5})", "", "no messages"},
    {"NegativeMaxTokens", R"({"model":"m","max_tokens":-1,"messages":[{"role":"user","content":"x"}]})", "",
     "max_tokens"},
};

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores. The tables further down only use theirs in SCOPED_TRACE and may have spaces.
INSTANTIATE_TEST_SUITE_P(Messages, MessagesToChat, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Offered tools count even when the server lacks tool support, and a history with tool calls
// counts even when no tools are offered.
TEST(MessagesTranslation, SaysWhenItUsesTools) {
  EXPECT_TRUE(to_chat_request(decoded(R"({"model":"m",)" + kToolLoop + "}"), true).uses_tools);
  EXPECT_TRUE(to_chat_request(
                  decoded(R"({"model":"m","messages":[{"role":"user","content":"x"}],)" + kClaudeTools + "}"), false)
                  .uses_tools);
  EXPECT_FALSE(
      to_chat_request(decoded(R"({"model":"m","messages":[{"role":"user","content":"x"}]})"), true).uses_tools);
}

TEST(MessagesDecode, ReadsModelAndStreamAndRefusesOtherShapes) {
  const auto r = decoded(R"({"model":"claude-haiku-4-5","stream":true,"messages":[]})");
  EXPECT_EQ(r.model, "claude-haiku-4-5");
  EXPECT_TRUE(r.stream);
  // Text that isn't JSON is a Syntax error; JSON of the wrong shape is a Data error, whether the
  // root is a list or one field has the wrong type. An empty messages list, as above, still
  // decodes.
  EXPECT_EQ(decode_messages_request("{").error().kind, DecodeError::Kind::Syntax);
  EXPECT_EQ(decode_messages_request("[]").error().kind, DecodeError::Kind::Data);
  EXPECT_EQ(decode_messages_request(R"({"model":1})").error().kind, DecodeError::Kind::Data);
  EXPECT_EQ(decode_messages_request(R"({"stream":"yes"})").error().kind, DecodeError::Kind::Data);
}

// The answer's id and model come from here, not from the chat answer or the request. A tool call
// gets an id made of toolu_, the part after msg_ and its position among the calls, as in
// toolu_abc_0; an id that already starts with toolu_ is kept.
const MessageIdentity kIdentity{"msg_abc", "local-model"};

TEST(MessagesAnswer, AWholeChatAnswerBecomesAMessage) {
  struct Want {
    std::string name;
    std::string chat;
    std::string message;  // empty: no message
  };
  // prompt_tokens includes the cached tokens and input_tokens doesn't: 12 with 8 cached gives
  // input_tokens 4 and cache_read_input_tokens 8. A tool call makes the stop_reason tool_use even
  // when the server says stop. Empty text yields no content block. Empty arguments become {}, but
  // cut-off JSON or a list gives no message at all, as tool input must be an object.
  const Want cases[] = {
      {"text with cached prompt tokens",
       R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
       R"("content":"Use ls -a."},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":4,)"
       R"("prompt_tokens_details":{"cached_tokens":8}}})",
       R"({"id":"msg_abc","type":"message","role":"assistant","model":"local-model",)"
       R"("content":[{"type":"text","text":"Use ls -a."}],"stop_reason":"end_turn","stop_sequence":null,)"
       R"("usage":{"input_tokens":4,"output_tokens":4,"cache_creation_input_tokens":0,"cache_read_input_tokens":8}})"},
      {"text and tool calls",
       R"({"choices":[{"message":{"role":"assistant","content":"Checking.","tool_calls":[)"
       R"({"id":"call_9","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},)"
       R"({"id":"toolu_kept","type":"function","function":{"name":"now","arguments":""}}]},)"
       R"("finish_reason":"tool_calls"}]})",
       R"({"id":"msg_abc","type":"message","role":"assistant","model":"local-model","content":[)"
       R"({"type":"text","text":"Checking."},)"
       R"({"type":"tool_use","id":"toolu_abc_0","name":"get_weather","input":{"city":"Paris"}},)"
       R"({"type":"tool_use","id":"toolu_kept","name":"now","input":{}}],"stop_reason":"tool_use",)"
       R"("stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0,)"
       R"("cache_read_input_tokens":0}})"},
      {"a tool call the server finished with stop",
       R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"stop"}]})",
       R"({"id":"msg_abc","type":"message","role":"assistant","model":"local-model",)"
       R"("content":[{"type":"tool_use","id":"toolu_abc_0","name":"f","input":{}}],"stop_reason":"tool_use",)"
       R"("stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0,)"
       R"("cache_read_input_tokens":0}})"},
      {"cut at its length, empty",
       R"({"choices":[{"message":{"role":"assistant","content":""},"finish_reason":"length"}],)"
       R"("usage":{"prompt_tokens":3,"completion_tokens":0}})",
       R"({"id":"msg_abc","type":"message","role":"assistant","model":"local-model","content":[],)"
       R"("stop_reason":"max_tokens","stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":0,)"
       R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0}})"},
      {"arguments that are no JSON object",
       R"({"choices":[{"message":{"role":"assistant","tool_calls":[{"id":"c","type":"function",)"
       R"("function":{"name":"f","arguments":"{\"city\":"}}]},"finish_reason":"tool_calls"}]})",
       ""},
      {"arguments that are a list",
       R"({"choices":[{"message":{"role":"assistant","tool_calls":[{"id":"c","type":"function",)"
       R"("function":{"name":"f","arguments":"[1]"}}]},"finish_reason":"tool_calls"}]})",
       ""},
      {"an error body", R"({"error":{"message":"model not loaded"}})", ""},
      {"no JSON", "upstream timeout", ""},
  };
  const auto request = decoded(R"({"model":"claude-haiku-4-5","messages":[{"role":"user","content":"x"}]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = chat_answer_to_message(c.chat, request, kIdentity);
    // An error body, text that isn't JSON and unusable arguments give no value, so the caller
    // never gets a partial message from them.
    if (c.message.empty()) {
      EXPECT_FALSE(answer.has_value());
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(parsed(answer->body), parsed(c.message)) << answer->body;
  }
  // The usage beside the body keeps the chat server's counting: input is the full 12 with the
  // cached 8 included, where the body says 4. This relies on the cached case staying first in the
  // table.
  const auto cached = chat_answer_to_message(cases[0].chat, request, kIdentity);
  ASSERT_TRUE(cached && cached->usage);
  EXPECT_EQ(cached->usage->input, 12U);
  EXPECT_EQ(cached->usage->cached, 8U);
}

std::vector<std::string> types_of(const std::vector<std::pair<std::string, json::Value>>& events) {
  std::vector<std::string> out;
  for (const auto& [type, data] : events) {
    out.push_back(type);
  }
  return out;
}

// Builds the final message from the events as a client library does, and
// checks their order on the way: one message, one open block at a time,
// deltas of the open block's kind, tool input that parses when the block stops.
json::Value accumulated(std::string_view sse) {
  // Null until message_start has come, which is how the checks below notice a second start or an
  // early event.
  json::Value message;
  std::optional<std::size_t> open;
  // Pieces of tool input since the block started. A piece such as {"city": isn't JSON on its own,
  // so parsing waits for content_block_stop.
  std::string input;
  bool stopped = false;
  for (auto& [type, data] : events_of(sse)) {
    auto& d = data.as_object();
    EXPECT_FALSE(stopped) << type << " after message_stop";
    if (type == "message_start") {
      EXPECT_TRUE(message.is_null());
      message = d.at("message");
      continue;
    }
    EXPECT_TRUE(message.is_object()) << type << " before message_start";
    // The EXPECT above only records the failure; without this return, as_object would be called on
    // a value that is no object.
    if (!message.is_object()) {
      return message;
    }
    auto& m = message.as_object();
    auto& content = m.at("content").as_array();
    if (type == "content_block_start") {
      EXPECT_FALSE(open.has_value()) << "a block started while another is open";
      // Indexes count up from 0 without gaps: a new block's index is the number of blocks before
      // it.
      EXPECT_EQ(d.at("index"), json::Value(content.size()));
      open = content.size();
      content.push_back(d.at("content_block"));
      input.clear();
    } else if (type == "content_block_delta") {
      EXPECT_TRUE(open && d.at("index") == json::Value(*open));
      // One block is open at a time and it was pushed last, so back() is the block the index
      // names.
      auto& block = content.back().as_object();
      const auto& delta = d.at("delta").as_object();
      if (delta.at("type") == json::Value("text_delta")) {
        EXPECT_EQ(block.at("type"), json::Value("text"));
        block.at("text") = json::Value(block.at("text").as_string() + delta.at("text").as_string());
      } else {
        EXPECT_EQ(delta.at("type"), json::Value("input_json_delta"));
        EXPECT_EQ(block.at("type"), json::Value("tool_use"));
        input += delta.at("partial_json").as_string();
      }
    } else if (type == "content_block_stop") {
      EXPECT_TRUE(open && d.at("index") == json::Value(*open));
      auto& block = content.back().as_object();
      if (block.at("type") == json::Value("tool_use")) {
        // No pieces at all stand for an input without keys; parsing an empty string would fail.
        block.at("input") = input.empty() ? json::Value(json::Object{}) : parsed(input);
      }
      open.reset();
    } else if (type == "message_delta") {
      EXPECT_FALSE(open.has_value()) << "message_delta with a block open";
      // The stop_reason is known only at the end, so it arrives here and replaces or adds to what
      // message_start gave.
      for (const auto& [key, value] : d.at("delta").as_object()) {
        m.insert_or_assign(key, value);
      }
      // Merged key by key, because this event can bring counts that message_start lacks: the cache
      // counts come only here. Replacing the whole object could lose a count given at the start.
      for (const auto& [key, value] : d.at("usage").as_object()) {
        m.at("usage").as_object().insert_or_assign(key, value);
      }
    } else if (type == "message_stop") {
      stopped = true;
    } else {
      // An error event after message_start lands here too, so this function suits only streams
      // that end well.
      ADD_FAILURE() << "unexpected event " << type;
    }
  }
  EXPECT_TRUE(stopped) << "no message_stop";
  return message;
}

// The stream written for `stream`, fed in one piece or byte by byte.
std::string written(const MessagesRequest& request, std::string_view stream, bool bytewise, StreamLimits limits = {}) {
  // begin writes message_start, so it must come before the first feed. end lets a stream that
  // stops without "[DONE]" still finish as a complete message.
  MessagesStreamWriter writer(request, kIdentity, limits);
  std::string out;
  writer.begin(out);
  if (bytewise) {
    for (const char b : stream) {
      // The view covers a loop variable and is good for this step only, so the writer has to copy
      // what it needs later.
      writer.feed(std::string_view(&b, 1), out);
      // Checked after each byte: the writer holds no more than one event and one answer at their
      // limits.
      EXPECT_LE(writer.held_bytes(), limits.max_event_bytes + limits.max_output_bytes);
    }
  } else {
    writer.feed(stream, out);
  }
  writer.end(out);
  return out;
}

TEST(MessagesStream, TextThenToolCallsBecomeBlocksWhateverTheChunking) {
  const auto request = decoded(R"({"model":"m","stream":true,"messages":[{"role":"user","content":"x"}]})");
  // The first chunk has empty text and opens no block. Call 0 comes in pieces: its empty arguments
  // write no delta, the next two write one each. The block of call 1 can't open before its name is
  // known, so {"a" is held and goes out with :1} as one delta. Call 2 has no id and gets one made
  // from its position. The token counts come after the finish reason, in a chunk without choices,
  // so message_delta must wait for them.
  const std::string stream =
      chunk(R"({"role":"assistant","content":""})") + chunk(R"({"content":"Let me "})") +
      chunk(R"({"content":"check."})") +
      chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather",)"
            R"("arguments":""}}]})") +
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]})") +
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"Paris\"}"}}]})") +
      // A call whose name comes after its first arguments, then one given whole.
      chunk(R"({"tool_calls":[{"index":1,"id":"toolu_x","function":{"arguments":"{\"a\""}}]})") +
      chunk(R"({"tool_calls":[{"index":1,"function":{"name":"f","arguments":":1}"}}]})") +
      chunk(R"({"tool_calls":[{"index":2,"function":{"name":"now","arguments":"{}"}}]})") +
      chunk("{}", R"("tool_calls")") +
      "data: {\"id\":\"c\",\"choices\":[],\"usage\":{\"prompt_tokens\":30,\"completion_tokens\":9,"
      "\"prompt_tokens_details\":{\"cached_tokens\":20}}}\n\ndata: [DONE]\n\n";
  const auto whole = written(request, stream, false);
  EXPECT_EQ(written(request, stream, true), whole);
  // A text block with two deltas, then three tool blocks with two, one and one; each block stops
  // before the next starts.
  EXPECT_EQ(types_of(events_of(whole)),
            (std::vector<std::string>{
                "message_start", "content_block_start", "content_block_delta", "content_block_delta",
                "content_block_stop", "content_block_start", "content_block_delta", "content_block_delta",
                "content_block_stop", "content_block_start", "content_block_delta", "content_block_stop",
                "content_block_start", "content_block_delta", "content_block_stop", "message_delta", "message_stop"}));
  // Entry 5 is the start of the first tool block. Its input is empty, since the arguments follow
  // as deltas.
  EXPECT_EQ(events_of(whole)[5].second.as_object().at("content_block"),
            parsed(R"({"type":"tool_use","id":"toolu_abc_0","name":"get_weather","input":{}})"));
  // input_tokens is 30 less the 20 cached. toolu_abc_2 shows that the number is the call's
  // position and not a count of generated ids, as call 1 kept its own.
  EXPECT_EQ(accumulated(whole),
            parsed(R"({"id":"msg_abc","type":"message","role":"assistant","model":"local-model","content":[)"
                   R"({"type":"text","text":"Let me check."},)"
                   R"({"type":"tool_use","id":"toolu_abc_0","name":"get_weather","input":{"city":"Paris"}},)"
                   R"({"type":"tool_use","id":"toolu_x","name":"f","input":{"a":1}},)"
                   R"({"type":"tool_use","id":"toolu_abc_2","name":"now","input":{}}],)"
                   R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":9,)"
                   R"("cache_creation_input_tokens":0,"cache_read_input_tokens":20}})"));
}

TEST(MessagesStream, EachTokenIsWrittenInTheFeedThatCompletesIt) {
  const auto request = decoded(R"({"model":"m","stream":true,"messages":[{"role":"user","content":"x"}]})");
  MessagesStreamWriter writer(request, kIdentity);
  std::string out;
  writer.begin(out);
  EXPECT_FALSE(writer.content_sent());
  const auto bytes = chunk(R"({"role":"assistant","content":"Hel"})");
  std::string first;
  // Ten bytes end inside the event, so nothing can be written yet.
  writer.feed(bytes.substr(0, 10), first);
  EXPECT_EQ(first, "");
  writer.feed(bytes.substr(10), first);
  EXPECT_TRUE(writer.content_sent());
  auto events = events_of(first);
  // The block's start and its first delta come out of this one feed; message_start went to out in
  // begin. The ASSERT guards the index below.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[1].second.as_object().at("delta"), parsed(R"({"type":"text_delta","text":"Hel"})"));
  // Text after a tool call opens a new block.
  std::string more;
  writer.feed(chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]})"), more);
  writer.feed(chunk(R"({"content":"lo"})", R"("stop")"), more);
  // The list ends on a delta: a finish reason doesn't close the open block, and later chunks may
  // still follow it.
  EXPECT_EQ(types_of(events_of(more)),
            (std::vector<std::string>{"content_block_stop", "content_block_start", "content_block_delta",
                                      "content_block_stop", "content_block_start", "content_block_delta"}));
  // The finish reason came one feed ago, but chat_done waits for "[DONE]".
  EXPECT_FALSE(writer.chat_done());
  writer.feed("data: [DONE]\n\n", more);
  EXPECT_TRUE(writer.chat_done());
  writer.end(more);
  out += first + more;
  const auto message = accumulated(out);
  EXPECT_EQ(message.as_object().at("content").as_array().size(), 3U);
  // The server said stop, yet the tool call in the answer decides, even with text after it.
  EXPECT_EQ(message.as_object().at("stop_reason"), json::Value("tool_use"));
  // No usage chunk came, so the counts stay at zero and the cache counts are absent, unlike in a
  // whole answer, where they are written as zero.
  EXPECT_EQ(message.as_object().at("usage"), parsed(R"({"input_tokens":0,"output_tokens":0})"));
  // After the end the writer is closed: a second end or a late fail writes nothing and doesn't
  // turn success into failure.
  std::string again;
  writer.end(again);
  writer.fail("late", again);
  EXPECT_EQ(again, "");
  EXPECT_FALSE(writer.failed());
}

TEST(MessagesStream, ABreakOrAnErrorFromTheServerEndsInTheErrorEvent) {
  struct Case {
    std::string name;
    std::string stream;
    std::string message;  // of the error event
    bool broken = false;  // the road reports the break
  };
  // In the first case the stream merely stops, which the writer can't see, so the test calls fail
  // with the text. In the others the writer finds the error itself: in a data chunk with an error
  // key, or in an event named error, whose data may be JSON with a message or plain text.
  const Case cases[] = {
      {"broken off", chunk(R"({"content":"partial"})"), "broke off", true},
      {"an error chunk", chunk(R"({"content":"partial"})") + "data: {\"error\":{\"message\":\"out of memory\"}}\n\n",
       "out of memory"},
      {"an error event", "event: error\ndata: {\"message\":\"context exceeded\"}\n\n", "context exceeded"},
      {"an error event in text", "event: error\ndata: model crashed\n\n", "model crashed"},
  };
  const auto request = decoded(R"({"model":"m","stream":true,"messages":[{"role":"user","content":"x"}]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessagesStreamWriter writer(request, kIdentity);
    std::string out;
    writer.begin(out);
    writer.feed(c.stream, out);
    if (c.broken) {
      // Text without an end leaves the writer open, waiting for more bytes, for end or for fail.
      EXPECT_FALSE(writer.finished());
      writer.fail(c.message, out);
    } else {
      EXPECT_EQ(writer.error(), c.message);
    }
    EXPECT_TRUE(writer.finished());
    EXPECT_TRUE(writer.failed());
    EXPECT_EQ(writer.failure(), c.message);
    // The error event must stay the last one. Later feeds and the usual end add nothing, so a
    // caller can run its normal closing steps after a failure.
    const auto size = out.size();
    writer.feed(chunk(R"({"content":"more"})"), out);
    writer.end(out);
    EXPECT_EQ(out.size(), size) << "written after the failure";
    const auto events = events_of(out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "error");
    // The text is pasted into a JSON literal, so the messages in the table must need no escaping.
    EXPECT_EQ(events.back().second,
              parsed(R"({"type":"error","error":{"type":"api_error","message":")" + c.message + R"("}})"));
  }
}

TEST(MessagesStream, AnEventOrOutputPastItsLimitEndsInTheErrorEventWhateverTheChunking) {
  struct Case {
    std::string name;
    std::string stream;
    std::string_view message;
  };
  // 256 bytes for one event and 100 for the answer; the expected messages quote both numbers.
  const StreamLimits limits{256, 100};
  std::string lines;
  std::string deltas;
  std::string arguments = chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]})");
  // 40 lines of 8 bytes are 320, past 256, though each line is short: the limit covers the whole
  // event, not one line.
  for (int i = 0; i < 40; ++i) {
    lines += "data: x\n";
  }
  // Each event stays small while the answer grows: 12 texts of 10 bytes are 120 and 12 argument
  // pieces of 11 bytes are 132, both past 100.
  for (int i = 0; i < 12; ++i) {
    deltas += chunk(R"({"content":"0123456789"})");
    arguments += chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"[0,1,2,3,4]"}}]})");
  }
  const Case cases[] = {
      {"a line without a line feed", "data: " + std::string(300, 'a'),
       "The local model's stream sent an event longer than 256 bytes"},
      {"data lines without the blank line", lines, "The local model's stream sent an event longer than 256 bytes"},
      {"a long answer in small events", deltas, "The local model's answer is longer than 100 bytes"},
      {"long arguments", arguments, "The local model's answer is longer than 100 bytes"},
  };
  const auto request = decoded(R"({"model":"m","stream":true,"messages":[{"role":"user","content":"x"}]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = written(request, c.stream, false, limits);
    // The limit has to strike at the same point however the bytes arrive, so what is written
    // before the error must match as well.
    EXPECT_EQ(written(request, c.stream, true, limits), out);
    const auto events = events_of(out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "error");
    EXPECT_EQ(events.back().second.as_object().at("error").as_object().at("message"), json::Value(c.message));
  }
}

TEST(MessagesStream, AStreamCutBeforeItsEndStillEnds) {
  const auto request = decoded(R"({"model":"m","stream":true,"messages":[{"role":"user","content":"x"}]})");
  // No "[DONE]", and the last event lacks its blank line.
  const auto out =
      written(request, R"(data: {"choices":[{"delta":{"content":"ok"},"finish_reason":"length"}]})", false);
  const auto message = accumulated(out);
  EXPECT_EQ(message.as_object().at("content"), parsed(R"([{"type":"text","text":"ok"}])"));
  EXPECT_EQ(message.as_object().at("stop_reason"), json::Value("max_tokens"));
  // Nothing at all: a message without content.
  EXPECT_EQ(accumulated(written(request, "data: [DONE]\n\n", false)).as_object().at("content"),
            json::Value(json::Array{}));
}

}  // namespace
}  // namespace wardline::types
