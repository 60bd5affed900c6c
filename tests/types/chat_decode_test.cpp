/*
 * Checks how decode_chat_request turns the JSON text of a chat request into typed records, and how
 * it refuses what does not fit. Accepted bodies mostly go through decode_ok, after which the tests
 * compare fields, optionals and the extra lists that hold keys without a field of their own. Some
 * records are also encoded again, to show that the content survives the way through. Refused
 * bodies sit in one table that pairs each with a kind, a message and an anchor, from which at()
 * works out the expected column. The last tests pin down line counting and the nesting limit. The
 * tests share constants but no changing state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/reader.hpp"
#include "support/client_bodies.hpp"
#include "types/chat_codec.hpp"

namespace wardline::types {
namespace {

using Kind = DecodeError::Kind;

// On failure the test is marked failed but goes on with an empty request, so callers guard sizes
// and optionals with ASSERT before they index or dereference. The error is read only when the
// check fails, because gtest evaluates the streamed text on that branch alone; reading it from a
// successful result would be invalid.
ChatCompletionRequest decode_ok(std::string_view body) {
  auto r = decode_chat_request(body);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r.has_value() ? *r : ChatCompletionRequest{};
}

// One body that fills each named field of the request at least once, with unnamed keys mixed in at
// several levels. The second content part puts "image_url" before "type", so the decoder cannot
// rely on the type arriving first when it picks the kind of part.
TEST(ChatDecode, ReadsEveryRecordOfARealisticRequest) {
  const auto r = decode_ok(R"({
    "model": "gpt-4o",
    "messages": [
      {"role": "system", "content": "Be brief."},
      {"role": "user", "content": [
        {"type": "text", "text": "What is in this picture?"},
        {"image_url": {"url": "data:image/png;base64,AAAA", "detail": "low", "size": 3}, "type": "image_url"}
      ], "x-trace": [1, 2]},
      {"role": "assistant", "content": "", "tool_calls": [
        {"id": "call_1", "type": "function", "function": {"name": "look", "arguments": "{\"q\":1}"}}
      ]},
      {"role": "tool", "content": "done", "tool_call_id": "call_1", "name": "look"}
    ],
    "temperature": 0.7,
    "top_p": 1,
    "max_tokens": 4294967295,
    "stream": true,
    "stream_options": {"include_usage": false},
    "tools": [{"type": "function", "function": {"name": "look", "description": "Looks.",
               "parameters": {"type": "object", "properties": {}}, "strict": true}}],
    "tool_choice": {"type": "function", "function": {"name": "look"}},
    "stop": ["\n\n"],
    "user": "u-1",
    "seed": 7
  })");
  EXPECT_EQ(r.model, "gpt-4o");
  ASSERT_EQ(r.messages.size(), 4u);
  EXPECT_EQ(r.messages[0].role, MessageRole::System);
  EXPECT_EQ(r.messages[0].content, MessageContent(std::string("Be brief.")));

  // Content is an optional around a variant: the star takes the optional apart and std::get picks
  // the list form. std::get throws when the variant holds something else, which gtest reports as a
  // failure.
  const auto& parts = std::get<std::vector<ContentPart>>(*r.messages[1].content);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(std::get<TextPart>(parts[0]).text, "What is in this picture?");
  // The "size" key has no field in ImageUrl, so it lands in that record's own extra list, not in
  // the part's or the message's.
  EXPECT_EQ(std::get<ImagePart>(parts[1]).image_url, (ImageUrl{"data:image/png;base64,AAAA", "low", {{"size", 3}}}));
  ASSERT_EQ(r.messages[1].extra.size(), 1u);
  EXPECT_EQ(r.messages[1].extra[0].first, "x-trace");

  ASSERT_TRUE(r.messages[2].tool_calls.has_value());
  // The arguments stay a text. One level of JSON escaping is removed, but the object written
  // inside is not parsed.
  EXPECT_EQ((*r.messages[2].tool_calls)[0], (ToolCall{"call_1", "function", ToolCallFunction{"look", R"({"q":1})"}}));
  EXPECT_EQ(r.messages[3].role, MessageRole::Tool);
  EXPECT_EQ(r.messages[3].tool_call_id, "call_1");
  EXPECT_EQ(r.messages[3].name, "look");

  // An exact comparison works here because the decoded number is rounded to the same 32-bit float
  // as the literal 0.7F.
  EXPECT_EQ(r.temperature, 0.7F);
  EXPECT_EQ(r.top_p, 1.0F);
  // 4294967295 is the largest value that fits 32 bits; the failure table holds the next one up,
  // 4294967296, which is refused.
  EXPECT_EQ(r.max_tokens, 4294967295u);
  EXPECT_EQ(r.stream, true);
  EXPECT_EQ(r.stream_options, StreamOptions{false});
  ASSERT_TRUE(r.tools.has_value());
  ASSERT_TRUE((*r.tools)[0].function.has_value());
  const auto& function = *(*r.tools)[0].function;
  EXPECT_EQ(function.name, "look");
  // The body gives "type" before "properties" and the expected object lists them the other way
  // round, so this equality does not depend on the order in which the keys arrived.
  EXPECT_EQ(function.parameters, json::Value(json::Object{{"properties", json::Object{}}, {"type", "object"}}));
  EXPECT_EQ(function.extra, (Extra{{"strict", true}}));
  EXPECT_EQ(r.tool_choice, ToolChoice(ToolChoiceObject{"function", ToolChoiceFunction{"look"}}));
  EXPECT_EQ(r.stop, Stop(std::vector<std::string>{"\n\n"}));
  // Only "user" and "seed" are left over at the top level, in the order of the body. A size above
  // 2 would mean that a named key or a nested extra had leaked into this list.
  ASSERT_EQ(r.extra.size(), 2u);
  EXPECT_EQ(r.extra[0], (std::pair<std::string, json::Value>{"user", "u-1"}));
  EXPECT_EQ(r.extra[1], (std::pair<std::string, json::Value>{"seed", 7}));
}

// For an optional field null means the same as leaving it out, while an empty list is a value of
// its own. Code that treats an empty tools list as absent would change what is sent on.
TEST(ChatDecode, NullOptionalsAreAbsentAndEmptyCollectionsArePresent) {
  const auto r = decode_ok(
      R"({"model":"","messages":[{"role":"user","content":[],"name":null,"tool_calls":null}],"temperature":null,)"
      R"("top_p":null,"max_tokens":null,"stream":null,"stream_options":null,"tools":[],"tool_choice":null,"stop":null})");
  EXPECT_EQ(r.model, "");
  // These operands are optionals, so each is tested for presence and not for its value: a stream
  // holding false would still count as given and fail this check.
  EXPECT_FALSE(r.temperature || r.top_p || r.max_tokens || r.stream || r.stream_options || r.tool_choice || r.stop);
  ASSERT_TRUE(r.tools.has_value());
  EXPECT_TRUE(r.tools->empty());
  EXPECT_TRUE(std::get<std::vector<ContentPart>>(*r.messages[0].content).empty());
  EXPECT_FALSE(r.messages[0].name || r.messages[0].tool_calls);
}

// A repeated unnamed key is accepted: it keeps the place of its first appearance and takes the
// value of its last. Named keys follow another rule, and a repeat of one is refused as a duplicate
// field.
TEST(ChatDecode, UnnamedKeysKeepInputOrderAndTheirLastValue) {
  auto r = decode_ok(
      R"({"b":1,"model":"m","messages":[{"role":"user","content":"x","k":null,"j":{"z":1,"a":2},"k":3}],"a":"x","b":2})");
  ASSERT_EQ(r.extra.size(), 2u);
  // "b" comes first with 1 and again after "a" with 2, so it stays in slot 0 but now holds 2.
  EXPECT_EQ(r.extra[0], (std::pair<std::string, json::Value>{"b", 2}));
  EXPECT_EQ(r.extra[1], (std::pair<std::string, json::Value>{"a", "x"}));
  const auto& extra = r.messages[0].extra;
  ASSERT_EQ(extra.size(), 2u);
  // The same rule inside a message, where the first value is null: the null claims the slot and is
  // then replaced by 3. A null in an unnamed key is thus a real value and not an absence.
  EXPECT_EQ(extra[0], (std::pair<std::string, json::Value>{"k", 3}));
  EXPECT_EQ(extra[1].first, "j");

  // Many keys, repeated: the same rule holds beyond a handful.
  std::string body = R"({"model":"m","messages":[])";
  // Writes 120 entries for 40 distinct keys. The value is round * 100 + k, so it tells which round
  // it came from: k7 is given as 7, then 107, then 207.
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 40; ++k) {
      body += ",\"k" + std::to_string(k) + "\":" + std::to_string(round * 100 + k);
    }
  }
  body += "}";
  r = decode_ok(body);
  ASSERT_EQ(r.extra.size(), 40u);
  for (int k = 0; k < 40; ++k) {
    // Appended, not "k" + to_string(k): g++ 12 at -O3 misreports that form
    // as an overlapping copy.
    std::string key = "k";
    key += std::to_string(k);
    EXPECT_EQ(r.extra[k].first, key);
    // The last round has number 2, hence 200 + k. A result of k or 100 + k would show that an
    // earlier value had been kept.
    EXPECT_EQ(r.extra[k].second, json::Value(200 + k));
  }
}

// Sampling values are narrowed to 32-bit floats without a range check, whereas max_tokens must be
// a whole number that fits 32 bits.
TEST(ChatDecode, NumbersBecome32BitFloatsAndCheckedCounts) {
  auto r = decode_ok(R"({"model":"m","messages":[],"temperature":1,"top_p":0.123456789,"max_tokens":0})");
  EXPECT_EQ(r.temperature, 1.0F);
  EXPECT_EQ(r.top_p, 0.12345679F);
  // Zero is a given value; the optional must hold 0 and not be empty.
  EXPECT_EQ(r.max_tokens, 0u);

  // Both numbers are finite as 64-bit values but beyond the range of a 32-bit float, which ends
  // near 3.4e38. They become infinities with their sign kept instead of failing the request.
  r = decode_ok(R"({"model":"m","messages":[],"temperature":1e39,"top_p":-1e300})");
  EXPECT_TRUE(std::isinf(*r.temperature) && *r.temperature > 0);
  EXPECT_TRUE(std::isinf(*r.top_p) && *r.top_p < 0);

  // 3.4028235e38 is the largest finite 32-bit float, so it must not tip over into infinity. The -7
  // shows that top_p is not held to a sensible range at this stage.
  r = decode_ok(R"({"model":"m","messages":[],"temperature":3.4028235e38,"top_p":-7})");
  EXPECT_EQ(r.temperature, 3.4028235e38F);
  EXPECT_EQ(r.top_p, -7.0F);
}

// Several nested records may also be written as a list with their fields in fixed order, for
// instance ["f","{}"] for a function's name and arguments. The list has to give all of them, which
// is why the image here carries an explicit null for its detail; the failure table refuses ["u"]
// alone. Messages and content parts have no such form, and the same table refuses them as lists.
TEST(ChatDecode, SmallRecordsAlsoComeAsListsOfTheirFields) {
  const auto r = decode_ok(
      R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"image_url","image_url":["u",null]}],)"
      R"("tool_calls":[["c1","function",["f","{}"]]]}],"stream_options":[true],)"
      R"("tools":[["function",["f","d",{"b":1}]]],"tool_choice":["function",["f"]]})");
  EXPECT_EQ(std::get<ImagePart>(std::get<std::vector<ContentPart>>(*r.messages[0].content)[0]).image_url,
            (ImageUrl{"u", std::nullopt}));
  EXPECT_EQ((*r.messages[0].tool_calls)[0], (ToolCall{"c1", "function", ToolCallFunction{"f", "{}"}}));
  EXPECT_EQ(r.stream_options, StreamOptions{true});
  EXPECT_EQ((*r.tools)[0].function->description, "d");
  // The list form nests: the outer list gives the type and the function, and the inner list gives
  // the function's name.
  EXPECT_EQ(r.tool_choice, ToolChoice(ToolChoiceObject{"function", ToolChoiceFunction{"f"}}));
}

TEST(ChatDecode, NestedRecordsKeepKeysTheyDoNotName) {
  // A text wrapped in 100 lists. With the request and stream_options around it the nesting reaches
  // 102 levels, under the limit of 127 that the last test pins down, so unnamed keys may hold deep
  // values.
  const std::string deep = std::string(100, '[') + "\"x\"" + std::string(100, ']');
  const auto r = decode_ok(R"({"model":"m","messages":[],"stream_options":{"include_usage":true,"x":)" + deep +
                           R"(},"tools":[{"type":"function","extra":{"a":1},"function":{"name":"f","description":"d",)"
                           R"("parameters":null,"strict":false}}],"tool_choice":{"type":"function","x":1,)"
                           R"("function":{"name":"f","y":2}}})");
  ASSERT_TRUE(r.stream_options.has_value());
  EXPECT_EQ(r.stream_options->include_usage, true);
  ASSERT_EQ(r.stream_options->extra.size(), 1u);
  EXPECT_EQ(r.stream_options->extra[0].first, "x");
  const auto& tool = (*r.tools)[0];
  // A key that is itself spelled "extra" gets no special treatment: it is stored as an entry of
  // the extra list and is not unpacked into it.
  EXPECT_EQ(tool.extra, (Extra{{"extra", json::Object{{"a", 1}}}}));
  // A null "parameters" is an absent one.
  EXPECT_FALSE(tool.function->parameters.has_value());
  EXPECT_EQ(tool.function->extra, (Extra{{"strict", false}}));
  // Two levels with their own leftovers: "y" belongs to the function and "x" to the choice around
  // it.
  EXPECT_EQ(r.tool_choice, ToolChoice(ToolChoiceObject{"function", ToolChoiceFunction{"f", {{"y", 2}}}, {{"x", 1}}}));
  // The leftovers of nested records stay where they were found and do not move up to the request.
  EXPECT_TRUE(r.extra.empty());
}

TEST(ChatDecode, EscapedKeysAndTextsAreDecodedFirst) {
  const auto r = decode_ok(R"({"mod\u0065l":"a\u00e9\ud83d\ude00","messages":[{"r\u006fle":"us\u0065r",)"
                           R"("content":[{"t\u0079pe":"t\u0065xt","text":"\"q\"\n"}]}]})");
  EXPECT_EQ(r.model, "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(r.messages[0].role, MessageRole::User);
  EXPECT_EQ(std::get<TextPart>(std::get<std::vector<ContentPart>>(*r.messages[0].content)[0]).text, "\"q\"\n");
}

TEST(ChatDecode, ToolChoiceTakesATextOrAnObject) {
  EXPECT_EQ(decode_ok(R"({"model":"m","messages":[],"tool_choice":"auto"})").tool_choice,
            ToolChoice(std::string("auto")));
  // The function comes before the type here, so the object form has to be recognised whatever the
  // order of its keys.
  EXPECT_EQ(
      decode_ok(R"({"model":"m","messages":[],"tool_choice":{"function":{"name":"f"},"type":"function"}})").tool_choice,
      ToolChoice(ToolChoiceObject{"function", ToolChoiceFunction{"f"}}));
}

// Bodies as real clients send them: each decodes, and encoding it again gives
// the same JSON value (key order aside).
TEST(ChatDecode, WhatTheChatApiAcceptsPassesWhole) {
  // The trace adds the name of the body to a failure, since all of them run through the same
  // checks.
  for (const auto& c : test::kClientBodies) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_chat_request(c.body);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    const std::string encoded = encode_chat_request(*decoded);
    const auto sent = json::parse(c.body);
    const auto forwarded = json::parse(encoded);
    // Both texts have to parse before the comparison below dereferences them; a failed ASSERT
    // leaves the test at once.
    ASSERT_TRUE(sent.has_value() && forwarded.has_value()) << encoded;
    // The body as sent is first put through without_optional_nulls, because encoding leaves out
    // optional fields that were given as null. Comparing parsed values instead of texts keeps key
    // order out of it.
    EXPECT_EQ(*forwarded, test::without_optional_nulls(*sent)) << encoded;
    // Decoding once more compares the records themselves, which also covers differences that equal
    // JSON values could hide, such as the order of extras.
    const auto again = decode_chat_request(encoded);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(*again, *decoded);
  }
}

// Unlike the other optionals, content has three states: no key at all is an empty optional, null
// is an optional that holds nullptr, and otherwise it holds a text or a list of parts. Folding the
// first two together would change a forwarded message.
TEST(ChatDecode, NullAndAbsentContentStayApart) {
  const auto r = decode_ok(R"({"model":"m","messages":[{"role":"assistant","content":null},{"role":"assistant"},)"
                           R"({"role":"developer","content":"d"}]})");
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0].content, MessageContent(nullptr));
  EXPECT_FALSE(r.messages[1].content.has_value());
  EXPECT_EQ(r.messages[2].role, MessageRole::Developer);
  // The difference survives encoding: the first message gets its null back and the second has no
  // content key.
  EXPECT_EQ(encode_chat_request(r),
            R"({"model":"m","messages":[{"role":"assistant","content":null},{"role":"assistant"},)"
            R"({"role":"developer","content":"d"}]})");
}

// One refused body with the outcome it must give. Body and message own their text because many are
// joined from pieces, while name and anchor are views and must point at something that outlives
// the table, such as a literal or the local user text.
struct FailCase {
  std::string_view name;
  std::string body;
  Kind kind;
  std::string message;      // without the position
  std::string_view anchor;  // the reader stands right after its first occurrence (one-line bodies)
};

// The column is the number of bytes the reader has taken on the single line. For
// {"model":null,...} with the anchor null, the anchor starts at offset 9 and is 4 bytes long,
// giving column 13. An empty anchor means that nothing was taken, hence column 0. The anchor must
// occur in the body, and its first occurrence must be the intended one.
std::string at(const FailCase& c) {
  const std::size_t column = c.anchor.empty() ? 0 : c.body.find(c.anchor) + c.anchor.size();
  return std::string(c.message) + " at line 1 column " + std::to_string(column);
}

// Shared by the table and by the test of positions, so both have to send the role "critic". The
// text lists the accepted roles in a fixed order and changes with any role that is added.
constexpr std::string_view kRoleMessage =
    "unknown variant `critic`, expected one of `system`, `user`, `assistant`, `tool`, `developer`";

// Each failure message has up to three pieces: the path to the value, such as messages[1].role,
// then the reason, then the position. Problems of the document as a whole, such as a missing
// model, carry no path. An index in the path is that of the element being read, so a list cut off
// after its first message reports messages[1].
TEST(ChatDecode, FailuresNameThePathTheMessageAndThePosition) {
  // Prefixes that stop in the middle of the document. A case adds its own ending, so the faulty
  // piece stands out and the indexes in the expected path are easy to follow.
  const std::string head = R"({"model":"m","messages":[)";
  const std::string user = R"({"role":"user","content":"a"})";
  const std::string tool_head = R"({"model":"m","messages":[],"tools":[)";
  const std::string content_head = R"({"model":"m","messages":[{"role":"user","content":)";
  // Syntax mostly means malformed JSON and Data a well-formed value that does not fit, but a role
  // that is not a text also counts as Syntax. Where the reader stops depends on the check. A list
  // or map of the wrong type is noticed before its opening bracket, a duplicate right after the
  // repeated key, and a missing field after the closing brace. Content that matches no form is
  // reported one byte past its whole value, hence anchors like 5}. Malformed JSON inside content
  // keeps its own message and path instead of the general one.
  const FailCase cases[] = {
      // roles
      {"unknown role", head + user + R"(,{"role":"critic","content":"hi"}]})", Kind::Data,
       "messages[1].role: " + std::string(kRoleMessage), R"("critic")"},
      {"number role", head + R"({"role":5,"content":"hi"}]})", Kind::Syntax, "messages[0].role: expected value",
       R"("role":5)"},
      {"null role", head + R"({"role":null,"content":"hi"}]})", Kind::Syntax, "messages[0].role: expected value",
       R"("role":n)"},
      {"list role", head + R"({"role":["user"],"content":"hi"}]})", Kind::Syntax, "messages[0].role: expected value",
       R"("role":[)"},
      {"object role", head + R"({"role":{"user":null},"content":"hi"}]})", Kind::Syntax,
       "messages[0].role: expected value", R"("role":{)"},
      // required and repeated fields
      {"no model", R"({"messages":[]})", Kind::Data, "missing field `model`", R"({"messages":[]})"},
      {"nothing", "{}", Kind::Data, "missing field `model`", "{}"},
      {"no messages", R"({"model":"m"} )", Kind::Data, "missing field `messages`", R"({"model":"m"})"},
      {"model twice", R"({"model":"a","model":"b","messages":[]})", Kind::Data, "duplicate field `model`",
       R"("a","model")"},
      {"null counts as given", R"({"model":"m","messages":[],"temperature":null,"temperature":1})", Kind::Data,
       "duplicate field `temperature`", R"(null,"temperature")"},
      {"no role", head + R"({"content":"x"}]})", Kind::Data, "messages[0]: missing field `role`", R"("x"})"},
      {"role twice", head + user + "," + R"({"role":"user","role":"tool","content":""}]})", Kind::Data,
       "messages[1]: duplicate field `role`", R"("user","role")"},
      // types of the request fields
      {"stop as number", R"({"model":"m","messages":[],"stop":5})", Kind::Data,
       "stop: invalid type: integer `5`, expected a string or a sequence", R"("stop":5)"},
      {"stop element", R"({"model":"m","messages":[],"stop":["a",1]})", Kind::Data,
       "stop[1]: invalid type: integer `1`, expected a string", R"("a",1)"},
      {"negative max_tokens", R"({"model":"m","messages":[],"max_tokens":-1})", Kind::Data,
       "max_tokens: invalid value: integer `-1`, expected u32", "-1"},
      {"fractional max_tokens", R"({"model":"m","messages":[],"max_tokens":1.5})", Kind::Data,
       "max_tokens: invalid type: floating point `1.5`, expected u32", "1.5"},
      {"max_tokens beyond 32 bits", R"({"model":"m","messages":[],"max_tokens":4294967296})", Kind::Data,
       "max_tokens: invalid value: integer `4294967296`, expected u32", "4294967296"},
      {"max_tokens as text", R"({"model":"m","messages":[],"max_tokens":"5"})", Kind::Data,
       "max_tokens: invalid type: string \"5\", expected u32", R"("5")"},
      {"temperature as text", R"({"model":"m","messages":[],"temperature":"0.7"})", Kind::Data,
       "temperature: invalid type: string \"0.7\", expected f32", R"("0.7")"},
      {"top_p as boolean", R"({"model":"m","messages":[],"top_p":true})", Kind::Data,
       "top_p: invalid type: boolean `true`, expected f32", "true"},
      {"stream as text", R"({"model":"m","messages":[],"stream":"yes"})", Kind::Data,
       "stream: invalid type: string \"yes\", expected a boolean", R"("yes")"},
      {"stream as number", R"({"model":"m","messages":[],"stream":1})", Kind::Data,
       "stream: invalid type: integer `1`, expected a boolean", R"("stream":1)"},
      {"model as number", R"({"model":12.0,"messages":[]})", Kind::Data,
       "model: invalid type: floating point `12.0`, expected a string", "12.0"},
      {"model as null", R"({"model":null,"messages":[]})", Kind::Data, "model: invalid type: null, expected a string",
       "null"},
      {"messages as map", R"({"model":"m","messages":{}})", Kind::Data,
       "messages: invalid type: map, expected a sequence", R"("messages":)"},
      {"message as text", R"({"model":"m","messages":["hi"]})", Kind::Data,
       "messages[0]: invalid type: string \"hi\", expected struct ChatMessage", R"("hi")"},
      {"message as list", R"({"model":"m","messages":[[]]})", Kind::Data,
       "messages[0]: invalid type: sequence, expected struct ChatMessage", R"("messages":[)"},
      {"name as number", head + R"({"role":"user","content":"","name":7}]})", Kind::Data,
       "messages[0].name: invalid type: integer `7`, expected a string", R"("name":7)"},
      // stream options
      {"short stream_options list", R"({"model":"m","messages":[],"stream_options":[]})", Kind::Data,
       "stream_options: invalid length 0, expected struct StreamOptions with 1 element", R"("stream_options":[])"},
      {"long stream_options list", R"({"model":"m","messages":[],"stream_options":[true, false]})", Kind::Data,
       "stream_options: invalid length 2, expected struct StreamOptions with 1 element", "[true, false]"},
      {"stream_options as text", R"({"model":"m","messages":[],"stream_options":"x"})", Kind::Data,
       "stream_options: invalid type: string \"x\", expected struct StreamOptions", R"("x")"},
      {"include_usage as text", R"({"model":"m","messages":[],"stream_options":{"include_usage":"yes"}})", Kind::Data,
       "stream_options.include_usage: invalid type: string \"yes\", expected a boolean", R"("yes")"},
      // content
      {"boolean content", head + R"({"role":"assistant","content":true ,"name":"x"}]})", Kind::Data,
       "messages[0].content: data did not match any variant of untagged enum MessageContent", "true "},
      {"number content", content_head + "5}]}", Kind::Data,
       "messages[0].content: data did not match any variant of untagged enum MessageContent", "5}"},
      {"part type as number", content_head + R"([{"type":7,"url":"x"}]}]})", Kind::Data,
       "messages[0].content: data did not match any variant of untagged enum MessageContent", R"("x"}]})"},
      {"text part with a numeric text", content_head + R"([{"type":"text","text":5}]}]})", Kind::Data,
       "messages[0].content: data did not match any variant of untagged enum MessageContent", R"(5}]})"},
      {"part without its text", content_head + R"([{"type":"text"}]}]})", Kind::Data,
       "messages[0].content: data did not match any variant of untagged enum MessageContent", R"("text"}]})"},
      {"part with two texts", content_head + R"([{"type":"text","text":"a","text":"b"}]}]})", Kind::Data,
       "messages[0].content: data did not match any variant of untagged enum MessageContent", R"("b"}]})"},
      {"part with two types", content_head + R"([{"type":"text","type":"text","text":"a"}]}]})", Kind::Data,
       "messages[0].content: data did not match any variant of untagged enum MessageContent", R"("a"}]})"},
      {"part without type", content_head + R"([{"text":"a"}]}]})", Kind::Data,
       "messages[0].content: data did not match any variant of untagged enum MessageContent", R"("a"}]})"},
      {"part as list", content_head + R"([["text","a"]]}]})", Kind::Data,
       "messages[0].content: data did not match any variant of untagged enum MessageContent", R"("a"]]})"},
      {"image without url", content_head + R"([{"type":"image_url","image_url":{"detail":"low"}}]}]})", Kind::Data,
       "messages[0].content: data did not match any variant of untagged enum MessageContent", R"("low"}}]})"},
      {"short image list", content_head + R"([{"type":"image_url","image_url":["u"]}]}]})", Kind::Data,
       "messages[0].content: data did not match any variant of untagged enum MessageContent", R"(["u"]}]})"},
      {"bad syntax inside content", content_head + R"([{"type":"text","text":"a" "b"}]}]})", Kind::Syntax,
       "messages[0].content[0]: expected `,` or `}`", R"("a" ")"},
      {"bad syntax inside a dropped part key", content_head + R"([{"type":"text","text":"a","x":[1,]}]}]})",
       Kind::Syntax, "messages[0].content[0].x[1]: trailing comma", "[1,]"},
      // tools
      {"tools as map", R"({"model":"m","messages":[],"tools":{}})", Kind::Data,
       "tools: invalid type: map, expected a sequence", R"("tools":)"},
      {"tool as number", tool_head + "5]}", Kind::Data, "tools[0]: invalid type: integer `5`, expected struct Tool",
       "[5"},
      {"tool without type", tool_head + R"({"function":{"name":"f"}}]})", Kind::Data, "tools[0]: missing field `type`",
       R"({"name":"f"}})"},
      {"function description as number", tool_head + R"({"type":"function","function":{"name":"f","description":1}}]})",
       Kind::Data, "tools[0].function.description: invalid type: integer `1`, expected a string", R"("description":1)"},
      {"tool name as number",
       tool_head + R"({"type":"function","function":{"name":1,"description":"d","parameters":{}}}]})", Kind::Data,
       "tools[0].function.name: invalid type: integer `1`, expected a string", R"("name":1)"},
      {"short function list", tool_head + R"(["function",["f","d"]]]})", Kind::Data,
       "tools[0][1]: invalid length 2, expected struct ToolFunction with 3 elements", R"(["f","d"])"},
      {"empty function", tool_head + R"({"function":{},"function":{}}]})", Kind::Data,
       "tools[0].function: missing field `name`", R"({"function":{})"},
      {"bad syntax in an unnamed tool key", tool_head + R"({"type":"function","x":[1,],"function":{}}]})", Kind::Syntax,
       "tools[0].x[1]: trailing comma", "[1,]"},
      {"tool call without arguments",
       head +
           R"({"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function","function":{"name":"f"}}]}]})",
       Kind::Data, "messages[0].tool_calls[0].function: missing field `arguments`", R"({"name":"f"})"},
      // tool choice
      {"tool choice as number", R"({"model":"m","messages":[],"tool_choice":5})", Kind::Data,
       "tool_choice: data did not match any variant of untagged enum ToolChoice", "5}"},
      {"tool choice without type", R"({"model":"m","messages":[],"tool_choice":{"function":{"name":"f"}},"n":1})",
       Kind::Data, "tool_choice: data did not match any variant of untagged enum ToolChoice", R"("f"}})"},
      {"tool choice function without name",
       R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{}},"n":1})", Kind::Data,
       "tool_choice: data did not match any variant of untagged enum ToolChoice", R"({}})"},
      {"bad syntax inside tool choice",
       R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f",}}})", Kind::Syntax,
       "tool_choice.function: trailing comma", R"("f",})"},
      // extras
      {"bad syntax in an unnamed key", R"({"model":"m","messages":[],"meta":{"a":[1,2}}})", Kind::Syntax,
       "meta.a[2]: expected `,` or `]`", "2}"},
      {"bad syntax in an unnamed message key", head + R"({"role":"user","content":"","x":tru}]})", Kind::Syntax,
       "messages[0].x: expected ident", "tru}"},
      // whole documents
      {"list document", "[]", Kind::Data, "invalid type: sequence, expected struct ChatCompletionRequest", ""},
      {"text document", R"("x")", Kind::Data, "invalid type: string \"x\", expected struct ChatCompletionRequest",
       R"("x")"},
      {"empty body", "", Kind::Syntax, "EOF while parsing a value", ""},
      {"trailing bytes", R"({"model":"m","messages":[]} x)", Kind::Syntax, "trailing characters", "} x"},
      {"trailing comma", R"({"model":"m",})", Kind::Syntax, "trailing comma", ",}"},
      {"cut in the model", R"({"model":"m)", Kind::Syntax, "model: EOF while parsing a string", R"({"model":"m)"},
      {"cut after a message", head + user, Kind::Syntax, "messages[1]: EOF while parsing a list", user},
      {"missing colon", R"({"model" "m"})", Kind::Syntax, "model: expected `:`", R"("model" ")"},
      {"invalid utf-8", "{\"model\":\"\xFF\",\"messages\":[]}", Kind::Syntax, "model: invalid unicode code point",
       "\xFF\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decode_chat_request(c.body);
    // Guards the reads of r.error() below. ASSERT leaves the whole test, so a body that is wrongly
    // accepted also stops the cases after it.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    // Compares the complete text, position included, so a reader that stops one byte earlier or
    // later fails here even when the reason is right.
    EXPECT_EQ(r.error().message, at(c));
  }
}

TEST(ChatDecode, PositionsCountLinesAndColumns) {
  const auto r = decode_chat_request(
      "{\n"
      "  \"model\": \"m\",\n"
      "  \"messages\": [\n"
      "    {\"role\": \"critic\", \"content\": \"hi\"}\n"
      "  ]\n"
      "}\n");
  ASSERT_FALSE(r.has_value());
  // The line starts with 4 spaces, then {"role": takes 8 bytes, a space 1 and "critic" 8, which
  // makes 21. Columns start afresh on each line.
  EXPECT_EQ(r.error().message, "messages[0].role: " + std::string(kRoleMessage) + " at line 4 column 21");

  const auto missing = decode_chat_request("{\n  \"messages\": []\n}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `model` at line 3 column 1");
}

TEST(ChatDecode, NestingBeyondTheLimitIsASyntaxFailure) {
  // The request object is the first level: an unnamed key holds 126 more.
  const std::string fits = R"({"model":"m","messages":[],"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // The request plus 126 lists make 127 levels, the most that is accepted.
  EXPECT_TRUE(decode_chat_request(fits).has_value());

  // One list more: the 127th bracket would open level 128 and is refused.
  const std::string deep = R"({"model":"m","messages":[],"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const auto r = decode_chat_request(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Syntax);
  std::string path = "x";
  // The first bracket is the value of x itself and each further one is element 0 of the list
  // before it, so the 127th sits 126 indexes deep.
  for (int i = 0; i < 126; ++i) {
    path += "[0]";
  }
  // The reader has taken the refused bracket as well, so all 127 are counted on top of the text
  // before them.
  const std::size_t column = std::string_view(R"({"model":"m","messages":[],"x":)").size() + 127;
  EXPECT_EQ(r.error().message, path + ": recursion limit exceeded at line 1 column " + std::to_string(column));

  // Content is held to the same limit.
  const std::string deep_content =
      R"({"model":"m","messages":[{"role":"user","content":)" + std::string(200, '[') + std::string(200, ']') + "}]}";
  const auto c = decode_chat_request(deep_content);
  ASSERT_FALSE(c.has_value());
  // Must be Syntax: too much depth inside content may not be reported as content that matches no
  // variant, which would be a Data failure.
  EXPECT_EQ(c.error().kind, Kind::Syntax);
  // Only the reason is checked here; the path and column of the limit are covered above.
  EXPECT_NE(c.error().message.find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace wardline::types
