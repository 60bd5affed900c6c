/*
 * Tests the path between the Responses API and a chat-completions model in three stages. A decoded
 * request either becomes a chat body or gives the reason it must stay remote; a whole chat answer
 * becomes a response object; and a chat stream is rewritten as Responses events. Both answer
 * stages take the decoded request and the same fixed identity, so ids, creation time and model
 * name can be predicted exactly. The stream writer holds state across calls: begin opens the event
 * sequence, feed takes bytes cut at any point, and end or fail closes it. Most stream tests
 * collect the writer's bytes in one string and parse them back into events before checking them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.hpp"
#include "types/chat_codec.hpp"
#include "types/dialect_cases.hpp"
#include "types/responses.hpp"

namespace wardline::types {
namespace {

using dialect_test::chunk;
using dialect_test::events_of;
using dialect_test::parsed;

// Hands the real decoder to the shared helper, for tests whose body is expected to decode. Tests
// of decoding errors call decode_responses_request directly, because they need the error it
// returns.
ResponsesRequest decoded(std::string_view body) { return dialect_test::decoded_with(decode_responses_request, body); }

using Case = dialect_test::TranslationCase;

class ToChat : public ::testing::TestWithParam<Case> {};

// Runs once per row of kCases. Decoding comes first, then translation with the row's tool support,
// so one request body can give a different outcome depending on supports_tools.
TEST_P(ToChat, BecomesTheChatBodyOrStaysRemote) {
  const auto& c = GetParam();
  dialect_test::expect_translation(to_chat_request(decoded(c.body), c.supports_tools), c);
}

// Rows that translate give the chat body expected; rows that stay remote give text naming what
// blocks them. Several rows pin how the shape changes. In AssistantTextThenCalls, one assistant
// text and two function_call items fold into a single assistant message with two tool_calls, while
// each output becomes its own tool message. In Images, a detail of "low" is kept but "original" is
// dropped, and the text stays a typed part because images sit beside it; text-only content
// collapses to a plain string. Settings such as store, metadata and truncation are left out
// without blocking translation.
const Case kCases[] = {
    {"TextInput", R"({"model":"gpt-4o","input":"how do I list hidden files"})",
     R"({"model":"gpt-4o","messages":[{"role":"user","content":"how do I list hidden files"}]})"},
    {"InstructionsAndSettings",
     R"({"model":"gpt-4o","instructions":"Be brief.","input":"hi","max_output_tokens":200,"temperature":0.5,)"
     R"("top_p":0.75,"store":true,"metadata":{"a":"b"},"user":"u1","truncation":"auto","reasoning":{"effort":"low"}})",
     R"({"model":"gpt-4o","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}],)"
     R"("temperature":0.5,"top_p":0.75,"max_tokens":200})"},
    {"MessageItems",
     R"({"model":"m","input":[{"role":"developer","content":"Be kind."},)"
     R"({"type":"message","role":"user","content":[{"type":"input_text","text":"first"}]},)"
     R"({"type":"message","role":"assistant","id":"msg_1","status":"completed",)"
     R"("content":[{"type":"output_text","text":"answer","annotations":[]}]},)"
     R"({"role":"user","content":"second"}]})",
     R"({"model":"m","messages":[{"role":"developer","content":"Be kind."},{"role":"user","content":"first"},)"
     R"({"role":"assistant","content":"answer"},{"role":"user","content":"second"}]})"},
    {"Images",
     R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":"what is this?"},)"
     R"({"type":"input_image","image_url":"data:image/png;base64,AAAA","detail":"low"},)"
     R"({"type":"input_image","image_url":"https://x/y.png","detail":"original"}]}]})",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"what is this?"},)"
     R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"low"}},)"
     R"({"type":"image_url","image_url":{"url":"https://x/y.png"}}]}]})"},
    {"FunctionToolsAndCalls",
     R"({"model":"m","instructions":"Use tools.","input":[{"role":"user","content":"weather in Paris?"},)"
     R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"get_weather","arguments":"{\"city\":\"Paris\"}"},)"
     R"({"type":"function_call_output","call_id":"call_1","output":"sunny"}],)"
     R"("tools":[{"type":"function","name":"get_weather","description":"Weather.","strict":true,)"
     R"("parameters":{"type":"object","properties":{"city":{"type":"string"}}}}],)"
     R"("tool_choice":"auto","parallel_tool_calls":false})",
     R"({"model":"m","messages":[{"role":"system","content":"Use tools."},{"role":"user","content":"weather in Paris?"},)"
     R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
     R"("function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},)"
     R"({"role":"tool","content":"sunny","tool_call_id":"call_1"}],)"
     R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Weather.",)"
     R"("parameters":{"type":"object","properties":{"city":{"type":"string"}}},"strict":true}}],)"
     R"("tool_choice":"auto","parallel_tool_calls":false})"},
    {"AssistantTextThenCalls",
     R"({"model":"m","input":[{"role":"user","content":"go"},{"role":"assistant","content":"Looking."},)"
     R"({"type":"function_call","call_id":"a","name":"f","arguments":"{}"},)"
     R"({"type":"function_call","call_id":"b","name":"g","arguments":"{}"},)"
     R"({"type":"function_call_output","call_id":"a","output":[{"type":"input_text","text":"one"}]},)"
     R"({"type":"function_call_output","call_id":"b","output":"two"}],)"
     R"("tool_choice":{"type":"function","name":"f"},"tools":[{"type":"function","name":"f","parameters":null}]})",
     R"({"model":"m","messages":[{"role":"user","content":"go"},{"role":"assistant","content":"Looking.","tool_calls":[)"
     R"({"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},)"
     R"({"id":"b","type":"function","function":{"name":"g","arguments":"{}"}}]},)"
     R"({"role":"tool","content":"one","tool_call_id":"a"},{"role":"tool","content":"two","tool_call_id":"b"}],)"
     R"("tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
    {"ReasoningItemsLeftOut",
     R"({"model":"m","input":[{"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"xx"},)"
     R"({"role":"user","content":"hi"}]})",
     R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
    {"StructuredOutput",
     R"({"model":"m","input":"list three colours","text":{"format":{"type":"json_schema","name":"colours",)"
     R"("strict":true,"schema":{"type":"object","properties":{"c":{"type":"array"}}}},"verbosity":"low"}})",
     R"({"model":"m","messages":[{"role":"user","content":"list three colours"}],"response_format":)"
     R"({"type":"json_schema","json_schema":{"name":"colours","strict":true,)"
     R"("schema":{"type":"object","properties":{"c":{"type":"array"}}}}}})"},
    {"JsonObject", R"({"model":"m","input":"json please","text":{"format":{"type":"json_object"}}})",
     R"({"model":"m","messages":[{"role":"user","content":"json please"}],"response_format":{"type":"json_object"}})"},
    {"PlainTextFormat", R"({"model":"m","input":"x","text":{"format":{"type":"text"}},"include":[]})",
     R"({"model":"m","messages":[{"role":"user","content":"x"}]})"},
    {"BackgroundFalse", R"({"model":"m","input":"x","background":false,"previous_response_id":null})",
     R"({"model":"m","messages":[{"role":"user","content":"x"}]})"},

    // What stays remote.
    {"PreviousResponse", R"({"model":"m","input":"and then?","previous_response_id":"resp_1"})", "",
     "previous_response_id"},
    {"Conversation", R"({"model":"m","input":"x","conversation":"conv_1"})", "", "conversation"},
    {"Background", R"({"model":"m","input":"x","background":true})", "", "background"},
    {"StoredPrompt", R"({"model":"m","prompt":{"id":"pmpt_1"}})", "", "prompt"},
    {"Include", R"({"model":"m","input":"x","include":["reasoning.encrypted_content"]})", "", "include"},
    {"WebSearch", R"({"model":"m","input":"news?","tools":[{"type":"web_search"}]})", "", "web_search"},
    {"FileSearch", R"({"model":"m","input":"x","tools":[{"type":"file_search","vector_store_ids":["v"]}]})", "",
     "file_search"},
    {"CodeInterpreter",
     R"({"model":"m","input":"x","tools":[{"type":"code_interpreter","container":{"type":"auto"}}]})", "",
     "code_interpreter"},
    {"Computer", R"({"model":"m","input":"x","tools":[{"type":"computer_use_preview"}]})", "", "computer_use"},
    {"RemoteMcp", R"({"model":"m","input":"x","tools":[{"type":"mcp","server_label":"s"}]})", "", "mcp"},
    {"ItemReference", R"({"model":"m","input":[{"type":"item_reference","id":"msg_1"}]})", "", "item_reference"},
    {"WebSearchCallItem", R"({"model":"m","input":[{"type":"web_search_call","id":"ws_1","status":"completed"}]})", "",
     "web_search_call"},
    {"FileInput", R"({"model":"m","input":[{"role":"user","content":[{"type":"input_file","file_id":"file_1"}]}]})", "",
     "input_file"},
    {"ImageByFileId",
     R"({"model":"m","input":[{"role":"user","content":[{"type":"input_image","file_id":"file_1","detail":"auto"}]}]})",
     "", "file_id"},
    {"ToolsWithoutToolSupport", R"({"model":"m","input":"x","tools":[{"type":"function","name":"f","parameters":{}}]})",
     "", "llm.supports_tools", false},
    {"CallItemsWithoutToolSupport",
     R"({"model":"m","input":[{"type":"function_call_output","call_id":"a","output":"r"}]})", "", "llm.supports_tools",
     false},
    {"ImageInASystemMessage",
     R"({"model":"m","input":[{"role":"system","content":[{"type":"input_image","image_url":"https://x/y.png"}]}]})",
     "", "an image in a system message"},
    {"HostedToolChoice", R"({"model":"m","input":"x","tool_choice":{"type":"web_search"}})", "", "tool_choice"},
    {"NoInput", R"({"model":"m"})", "", "no input"},
    {"NegativeMaxTokens", R"({"model":"m","input":"x","max_output_tokens":-1})", "", "max_output_tokens"},
};

// Uses the row's name as the test suffix. GoogleTest requires these suffixes to be unique and made
// of letters, digits or underscores, so a new row's name must follow that too.
INSTANTIATE_TEST_SUITE_P(Responses, ToChat, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Separates the two kinds of refusal: text that does not parse as JSON is a Syntax error, while
// JSON of the wrong shape is a Data error.
TEST(ResponsesDecode, ReadsModelAndStreamAndRefusesOtherShapes) {
  const auto r = decoded(R"({"model":"gpt-4o","stream":true,"input":"x"})");
  EXPECT_EQ(r.model, "gpt-4o");
  EXPECT_TRUE(r.stream);
  // A lone "{" is unfinished JSON. The three bodies after it all parse, but fail as an array where
  // an object is needed, a number as the model, and a string as the stream flag.
  EXPECT_EQ(decode_responses_request("{").error().kind, DecodeError::Kind::Syntax);
  EXPECT_EQ(decode_responses_request("[]").error().kind, DecodeError::Kind::Data);
  EXPECT_EQ(decode_responses_request(R"({"model":1})").error().kind, DecodeError::Kind::Data);
  EXPECT_EQ(decode_responses_request(R"({"stream":"yes"})").error().kind, DecodeError::Kind::Data);
}

// Shared by the answer and stream tests. Item ids are built from the part after "resp_": the
// expected message id is "msg_abc" and the first function call is "fc_abc_0". Changing the id here
// means changing those literals as well.
const ResponseIdentity kIdentity{"resp_abc", 1700000000, "local-model"};

TEST(ResponsesAnswer, TextAnswerBecomesAnOutputMessageWithUsage) {
  const auto request = decoded(R"({"model":"gpt-4o","instructions":"Be brief.","input":"hi","temperature":0.5})");
  // The last argument is the completion time, two seconds after the creation time in kIdentity, so
  // that a mix-up of the two would show.
  const auto answer = chat_answer_to_response(
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"local-model","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"Hello there."},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})",
      request, kIdentity, 1700000002);
  // Stops the test here on failure, since the lines below dereference the answer and its usage.
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->usage.has_value());
  EXPECT_EQ(answer->usage->input, 12U);
  EXPECT_EQ(answer->usage->output, 3U);
  const auto v = parsed(answer->body);
  const auto& o = v.as_object();
  EXPECT_EQ(o.at("id"), json::Value("resp_abc"));
  EXPECT_EQ(o.at("object"), json::Value("response"));
  EXPECT_EQ(o.at("status"), json::Value("completed"));
  // The request asked for "gpt-4o"; the response reports the model that answered. Instructions and
  // temperature, by contrast, are echoed from the request.
  EXPECT_EQ(o.at("model"), json::Value("local-model"));
  EXPECT_EQ(o.at("instructions"), json::Value("Be brief."));
  EXPECT_EQ(o.at("temperature"), json::Value(0.5));
  // Taken from the identity, not from the chat answer, whose own "created" is 1.
  EXPECT_EQ(o.at("created_at"), json::Value(1700000000));
  EXPECT_EQ(o.at("completed_at"), json::Value(1700000002));
  EXPECT_EQ(o.at("output"), parsed(R"([{"type":"message","id":"msg_abc","status":"completed","role":"assistant",)"
                                   R"("content":[{"type":"output_text","text":"Hello there.","annotations":[],)"
                                   R"("logprobs":[]}]}])"));
  // The chat usage has no detail counts, yet both detail objects must be present with zeros. The
  // total is 12 + 3 = 15.
  EXPECT_EQ(o.at("usage"), parsed(R"({"input_tokens":12,"input_tokens_details":{"cached_tokens":0},)"
                                  R"("output_tokens":3,"output_tokens_details":{"reasoning_tokens":0},)"
                                  R"("total_tokens":15})"));
}

// Covers the answers that are not plain finished text: a tool call, a cut-off answer, and bodies
// that cannot be turned into a response.
TEST(ResponsesAnswer, ToolCallsBecomeFunctionCallItemsAndLengthIsIncomplete) {
  const auto request = decoded(R"({"model":"m","input":"x"})");
  // Null content must add no message item, so the output checked below holds the function call
  // alone. "call_9" stays as call_id, which a later function_call_output refers to, while the item
  // gets an id of its own.
  const auto answer = chat_answer_to_response(
      R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[)"
      R"({"id":"call_9","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},)"
      R"("finish_reason":"tool_calls"}]})",
      request, kIdentity, 1);
  ASSERT_TRUE(answer.has_value());
  // This chat answer carries no usage. The struct leaves it unset, and the body still has the key,
  // with null as its value.
  EXPECT_FALSE(answer->usage.has_value());
  const auto v = parsed(answer->body);
  EXPECT_EQ(v.as_object().at("output"),
            parsed(R"([{"type":"function_call","id":"fc_abc_0","call_id":"call_9","name":"get_weather",)"
                   R"("arguments":"{\"city\":\"Paris\"}","status":"completed"}])"));
  EXPECT_EQ(v.as_object().at("usage"), json::Value(nullptr));

  // A finish_reason of "length" means the model ran into its token limit, so the response is
  // incomplete with "max_output_tokens" as the reason, instead of completed.
  const auto cut = chat_answer_to_response(
      R"({"choices":[{"message":{"role":"assistant","content":"Once upon"},"finish_reason":"length"}]})", request,
      kIdentity, 1);
  ASSERT_TRUE(cut.has_value());
  const auto c = parsed(cut->body);
  EXPECT_EQ(c.as_object().at("status"), json::Value("incomplete"));
  EXPECT_EQ(c.as_object().at("incomplete_details"), parsed(R"({"reason":"max_output_tokens"})"));
  // An error object has no choices to convert, and the other text is not JSON. Both give an empty
  // result and not a response with a failed status.
  EXPECT_FALSE(chat_answer_to_response(R"({"error":{"message":"x"}})", request, kIdentity, 1).has_value());
  EXPECT_FALSE(chat_answer_to_response("not json", request, kIdentity, 1).has_value());
}

// Returns the event names in order and, on the way, checks what holds for each event: the type
// inside the data equals the event name, and sequence_number equals its position. Numbers count
// from 0, so pass the events from the start of a stream; a later slice would fail.
std::vector<std::string> types_of(const std::vector<std::pair<std::string, json::Value>>& events) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& data = events[i].second.as_object();
    EXPECT_EQ(data.at("type"), json::Value(events[i].first));
    EXPECT_EQ(data.at("sequence_number"), json::Value(static_cast<std::uint64_t>(i)));
    out.push_back(events[i].first);
  }
  return out;
}

// Follows one text answer from begin to end, checking the output at stages so that late delivery
// is caught as well as wrong content.
TEST(ResponsesStream, TextDeltasBecomeTheEventSequenceAsTheyArrive) {
  const auto request = decoded(R"({"model":"gpt-4o","input":"hi","stream":true})");
  ResponsesStreamWriter writer(request, kIdentity);
  std::string out;
  writer.begin(out);
  EXPECT_EQ(types_of(events_of(out)), (std::vector<std::string>{"response.created", "response.in_progress"}));

  // The first token: its events come out at once, whatever the chunking.
  std::string first;
  // The chunk is cut after 10 bytes. The first piece is an unfinished event, so the writer must
  // hold it and write nothing until the rest arrives.
  const auto bytes = chunk(R"({"role":"assistant","content":"Hel"})");
  writer.feed(bytes.substr(0, 10), first);
  EXPECT_EQ(first, "");
  writer.feed(bytes.substr(10), first);
  out += first;
  const auto after_first = events_of(out);
  // Two events from begin, then three from the first token: the item is added, its content part is
  // added, and the delta follows. The delta is therefore at index 4.
  ASSERT_EQ(after_first.size(), 5U);
  EXPECT_EQ(after_first[4].first, "response.output_text.delta");
  EXPECT_EQ(after_first[4].second.as_object().at("delta"), json::Value("Hel"));

  writer.feed(chunk(R"({"content":"lo."})"), out);
  // The second argument is raw JSON for the finish reason, hence the inner quotes. This chunk has
  // an empty delta, so it adds no output_text.delta event.
  writer.feed(chunk("{}", R"("stop")"), out);
  // Usage comes after the finish, in a chunk with no choices. The final event has to wait for it,
  // or the counts of 7 and 2 checked below would be missing from response.completed.
  writer.feed(R"(data: {"id":"c","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9}})"
              "\n\ndata: [DONE]\n\n",
              out);
  writer.end(out, 1700000001);
  const auto events = events_of(out);
  EXPECT_EQ(types_of(events),
            (std::vector<std::string>{
                "response.created", "response.in_progress", "response.output_item.added", "response.content_part.added",
                "response.output_text.delta", "response.output_text.delta", "response.output_text.done",
                "response.content_part.done", "response.output_item.done", "response.completed"}));
  const auto& done = events[6].second.as_object();
  // The done event repeats the whole text, joined from the deltas "Hel" and "lo.".
  EXPECT_EQ(done.at("text"), json::Value("Hello."));
  EXPECT_EQ(done.at("item_id"), json::Value("msg_abc"));
  const auto& completed = events.back().second.as_object().at("response").as_object();
  EXPECT_EQ(completed.at("status"), json::Value("completed"));
  EXPECT_EQ(completed.at("usage").as_object().at("input_tokens"), json::Value(7));
  EXPECT_EQ(completed.at("usage").as_object().at("output_tokens"), json::Value(2));
  EXPECT_EQ(completed.at("output").as_array().size(), 1U);
  ASSERT_TRUE(writer.usage().has_value());
  EXPECT_EQ(writer.usage()->input, 7U);
  EXPECT_TRUE(writer.finished());
  // A second end must write nothing, so a stream cannot get two closing events.
  std::string again;
  writer.end(again, 1);
  EXPECT_EQ(again, "");
}

// Follows a tool call whose arguments arrive in pieces. No content part events are expected,
// because a function call item has none.
TEST(ResponsesStream, ToolCallDeltasBecomeAFunctionCallItem) {
  const auto request = decoded(R"({"model":"m","input":"x","stream":true})");
  ResponsesStreamWriter writer(request, kIdentity);
  std::string out;
  writer.begin(out);
  // The first chunk brings the id and name with empty arguments. It opens the item but gives no
  // delta event, which is why two delta events are expected from three tool call chunks.
  writer.feed(chunk(R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function",)"
                    R"("function":{"name":"get_weather","arguments":""}}]})"),
              out);
  writer.feed(chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]})"), out);
  writer.feed(chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"Paris\"}"}}]})"), out);
  writer.feed(chunk("{}", R"("tool_calls")"), out);
  writer.end(out, 2);
  const auto events = events_of(out);
  EXPECT_EQ(types_of(events),
            (std::vector<std::string>{"response.created", "response.in_progress", "response.output_item.added",
                                      "response.function_call_arguments.delta",
                                      "response.function_call_arguments.delta", "response.function_call_arguments.done",
                                      "response.output_item.done", "response.completed"}));
  // The item is announced as in_progress with empty arguments; the final response shows it
  // completed under the same id, so a client can match the two.
  EXPECT_EQ(events[2].second.as_object().at("item"),
            parsed(R"({"type":"function_call","id":"fc_abc_0","call_id":"call_1","name":"get_weather",)"
                   R"("arguments":"","status":"in_progress"})"));
  // The pieces {"city": and "Paris"} join into the full argument string.
  EXPECT_EQ(events[5].second.as_object().at("arguments"), json::Value(R"({"city":"Paris"})"));
  const auto& output = events.back().second.as_object().at("response").as_object().at("output");
  EXPECT_EQ(output, parsed(R"([{"type":"function_call","id":"fc_abc_0","call_id":"call_1","name":"get_weather",)"
                           R"("arguments":"{\"city\":\"Paris\"}","status":"completed"}])"));
}

// Each block uses a new writer on the same request and looks at how the stream ends: with a
// caller's failure, an upstream error, or a cut.
TEST(ResponsesStream, ABreakOrAnErrorEventFailsTheResponse) {
  const auto request = decoded(R"({"model":"m","input":"x","stream":true})");
  {
    ResponsesStreamWriter writer(request, kIdentity);
    std::string out;
    writer.begin(out);
    writer.feed(chunk(R"({"content":"partial"})"), out);
    writer.fail("broke off", out);
    // Calling end after fail must not add a completed event; response.failed has to stay last.
    writer.end(out, 1);
    const auto events = events_of(out);
    EXPECT_EQ(events.back().first, "response.failed");
    const auto& response = events.back().second.as_object().at("response").as_object();
    EXPECT_EQ(response.at("status"), json::Value("failed"));
    EXPECT_EQ(response.at("error").as_object().at("message"), json::Value("broke off"));
  }
  {
    ResponsesStreamWriter writer(request, kIdentity);
    std::string out;
    writer.begin(out);
    // Here the failure arrives in the stream itself, as an error object in a data event, and no
    // call to fail is needed.
    writer.feed("data: {\"error\":{\"message\":\"out of memory\"}}\n\n", out);
    writer.end(out, 1);
    const auto events = events_of(out);
    EXPECT_EQ(events.back().first, "response.failed");
  }
  {
    // A stream cut before "[DONE]" and before its blank line still completes.
    ResponsesStreamWriter writer(request, kIdentity);
    std::string out;
    writer.begin(out);
    // With no blank line after it, this event is still held when feed returns. It is end that has
    // to process it, or both the text and the finish reason would be lost.
    writer.feed(R"(data: {"choices":[{"delta":{"content":"ok"},"finish_reason":"length"}]})", out);
    writer.end(out, 1);
    const auto events = events_of(out);
    // The "length" finish decides the closing event, so it is incomplete, not completed, and the
    // one message still appears in the output.
    EXPECT_EQ(events.back().first, "response.incomplete");
    EXPECT_EQ(events.back().second.as_object().at("response").as_object().at("output").as_array().size(), 1U);
  }
}

// Checks both size limits with each stream fed whole and then byte by byte. The two ways must fail
// at the same point with the same output.
TEST(ResponsesStream, AnEventOrOutputPastItsLimitFailsTheResponseWhateverTheChunking) {
  // Hides the Case alias used by the translation tests, within this function.
  struct Case {
    std::string name;
    std::string stream;
    std::string_view message;
  };
  // The first number limits one event and the second the whole answer, in bytes. They are small so
  // that short inputs pass them.
  const StreamLimits limits{256, 100};
  std::string lines;
  std::string deltas;
  // Forty lines of 8 bytes make 320, over the 256 limit. No single line is too long; without a
  // blank line they all count as one event.
  for (int i = 0; i < 40; ++i) {
    lines += "data: x\n";
  }
  // Twelve deltas of 10 characters make 120, over the 100 limit, though each event ends properly.
  // This shows that the answer limit adds up across events.
  for (int i = 0; i < 12; ++i) {
    deltas += chunk(R"({"content":"0123456789"})");
  }
  const Case cases[] = {
      {"a line without a line feed", "data: " + std::string(300, 'a'),
       "The local model's stream sent an event longer than 256 bytes"},
      {"data lines without the blank line", lines, "The local model's stream sent an event longer than 256 bytes"},
      {"a long answer in small events", deltas, "The local model's answer is longer than 100 bytes"},
  };
  const auto request = decoded(R"({"model":"m","input":"x","stream":true})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string outs[2];
    for (const bool bytewise : {false, true}) {
      ResponsesStreamWriter writer(request, kIdentity, limits);
      auto& out = outs[bytewise ? 1 : 0];
      writer.begin(out);
      if (bytewise) {
        for (const char b : c.stream) {
          writer.feed(std::string_view(&b, 1), out);
          // Checked after each byte: what the writer keeps in memory must stay within the two
          // limits added together, including at the moment of failure.
          EXPECT_LE(writer.held_bytes(), limits.max_event_bytes + limits.max_output_bytes);
        }
      } else {
        writer.feed(c.stream, out);
      }
      EXPECT_TRUE(writer.failed());
      EXPECT_EQ(writer.failure(), std::string(c.message));
      // Once failed, the writer must ignore further input and end must add nothing, so the output
      // size may not change.
      const auto size = out.size();
      writer.feed(chunk(R"({"content":"more"})"), out);
      writer.end(out, 1);
      EXPECT_EQ(out.size(), size) << "written after the failure";
    }
    // Byte-identical output shows that events written before the failure do not depend on how the
    // input was cut.
    EXPECT_EQ(outs[0], outs[1]);
    const auto events = events_of(outs[0]);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "response.failed");
    EXPECT_EQ(events.back().second.as_object().at("response").as_object().at("error").as_object().at("message"),
              json::Value(c.message));
  }
}

// Pins when the caller may stop reading the chat stream: at "[DONE]", or once both a finish reason
// and the usage have been seen.
TEST(ResponsesStream, TheChatStreamIsDoneAtItsDoneOrAtAFinishWithItsUsage) {
  struct Case {
    std::string name;
    std::string stream;
    bool done;
  };
  const std::string usage = R"(data: {"id":"c","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2}})"
                            "\n\n";
  // The two false rows hold one half of the condition each. A finish alone may still be followed
  // by the usage, and usage alone can arrive while text is still coming.
  const Case cases[] = {
      {"[DONE]", chunk(R"({"content":"Hi"})") + "data: [DONE]\n\n", true},
      {"a finish, then the usage", chunk(R"({"content":"Hi"})") + chunk("{}", R"("stop")") + usage, true},
      {"a finish with the usage",
       R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":2}})"
       "\n\n",
       true},
      {"a finish without the usage yet", chunk(R"({"content":"Hi"})") + chunk("{}", R"("stop")"), false},
      {"the usage while the answer goes on", chunk(R"({"content":"Hi"})") + usage, false},
  };
  const auto request = decoded(R"({"model":"m","input":"x","stream":true})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponsesStreamWriter writer(request, kIdentity);
    std::string out;
    // Neither begin nor end is called, since chat_done depends on what was read from the chat
    // stream.
    writer.feed(c.stream, out);
    EXPECT_EQ(writer.chat_done(), c.done);
    if (c.done) {
      // What comes after the end is not read.
      const auto size = out.size();
      writer.feed(chunk(R"({"content":"late"})"), out);
      EXPECT_EQ(out.size(), size);
    }
  }
}

}  // namespace
}  // namespace wardline::types
