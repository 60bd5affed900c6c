/*
 * Checks the JSON text that encode_chat_request writes, byte for byte. Some tests build the
 * records by hand and others decode a body first, through reencode or directly, and then encode
 * the result. Together they fix the order of keys, the spelling of numbers and escapes, and which
 * values are left out. The last test goes round twice, to show that decoding loses nothing and
 * that the encoded text no longer changes.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "types/chat_codec.hpp"

namespace wardline::types {
namespace {

// A failed decode is reported here and yields an empty text, which none of the expected bodies
// equals, so the caller's comparison fails as well.
std::string reencode(std::string_view body) {
  auto r = decode_chat_request(body);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r.has_value() ? encode_chat_request(*r) : std::string();
}

// Named keys come out in a fixed order whatever the order of the input, and the extras of each
// record follow them.
TEST(ChatEncode, WritesNamedKeysInTableOrderThenExtras) {
  ChatCompletionRequest r;
  r.model = "gpt-4o";
  // The braces stand, in this order, for name, tool_call_id, tool_calls and extra. Empty optionals
  // write no key at all.
  r.messages.push_back(ChatMessage{MessageRole::System, std::string("Be \"brief\".\n"), {}, {}, {}, {}});
  // The four parts cover a text, an image with and without detail, and a part of another type that
  // is kept as a whole object. That object is written with sorted keys, so "file" comes before
  // "type". The null in the extras is written out, unlike an absent named field.
  r.messages.push_back(ChatMessage{
      MessageRole::User,
      std::vector<ContentPart>{TextPart{"hi"}, ImagePart{{"http://x/a.png", "low"}}, ImagePart{{"u", std::nullopt}},
                               OtherPart{json::Object{{"type", "file"}, {"file", json::Object{{"file_id", "f"}}}}}},
      {},
      {},
      {},
      Extra{{"x", nullptr}}});
  // An empty text is still content and is written as "", since only an absent one is left out.
  r.messages.push_back(ChatMessage{MessageRole::Assistant,
                                   std::string(),
                                   std::nullopt,
                                   std::nullopt,
                                   std::vector<ToolCall>{{"c1", "function", ToolCallFunction{"f", R"({"a":1})"}}},
                                   {}});
  r.messages.push_back(ChatMessage{MessageRole::Tool, std::string("ok"), std::string("f"), std::string("c1"), {}, {}});
  // Written as 0.7, not with the extra digits that this 32-bit float shows when widened to 64
  // bits.
  r.temperature = 0.7F;
  r.top_p = 1.0F;
  r.max_tokens = 100;
  // A given false is written; the encoder looks at whether the optional is filled, not at its
  // value.
  r.stream = false;
  r.stream_options = StreamOptions{true};
  // The parameters are an object and come out sorted, a before b, although they are listed the
  // other way round here.
  r.tools = std::vector<Tool>{{"function", ToolFunction{"f", "d", json::Object{{"b", 1}, {"a", 2}}}}};
  r.tool_choice = ToolChoice(std::string("auto"));
  r.stop = Stop(std::vector<std::string>{"x"});
  // Extras are a list and not an object, so they keep this order: "z" stays in front of "a".
  r.extra = {{"z", 1}, {"a", "s"}};

  EXPECT_EQ(encode_chat_request(r),
            R"({"model":"gpt-4o","messages":[{"role":"system","content":"Be \"brief\".\n"},)"
            R"({"role":"user","content":[{"type":"text","text":"hi"},)"
            R"({"type":"image_url","image_url":{"url":"http://x/a.png","detail":"low"}},)"
            R"({"type":"image_url","image_url":{"url":"u"}},{"file":{"file_id":"f"},"type":"file"}],"x":null},)"
            R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
            R"("function":{"name":"f","arguments":"{\"a\":1}"}}]},)"
            R"({"role":"tool","content":"ok","name":"f","tool_call_id":"c1"}],)"
            R"("temperature":0.7,"top_p":1.0,"max_tokens":100,"stream":false,"stream_options":{"include_usage":true},)"
            R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"a":2,"b":1}}}],)"
            R"("tool_choice":"auto","stop":["x"],"z":1,"a":"s"})");

  // encode_chat_request_to appends.
  std::string out = "prefix";
  // The smallest request: model and messages are written even when the list is empty, and the
  // absent optionals leave no trace. The text already in out must stay in front.
  encode_chat_request_to(out, ChatCompletionRequest{"m", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}});
  EXPECT_EQ(out, R"(prefix{"model":"m","messages":[]})");
}

TEST(ChatEncode, ForwardedBodiesFollowTheWireRules) {
  struct Case {
    std::string_view name, body, want;
  };
  const Case cases[] = {
      {"unnamed keys follow the last named key", R"({"seed":1,"model":"m","user":"u","messages":[],"stream":true})",
       R"({"model":"m","messages":[],"stream":true,"seed":1,"user":"u"})"},
      {"unnamed message key with null", R"({"model":"m","messages":[{"foo":null,"role":"user","content":"x"}]})",
       R"({"model":"m","messages":[{"role":"user","content":"x","foo":null}]})"},
      {"tool function keeps unnamed keys after its own and sorts parameters",
       R"({"model":"m","messages":[],"tools":[{"function":{"strict":true,"name":"f","description":"d",)"
       R"("parameters":{"b":1,"a":[1.0,-0,2e0]}},"type":"function"}]})",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d",)"
       R"("parameters":{"a":[1.0,-0.0,2.0],"b":1},"strict":true}}]})"},
      {"integers beyond 64 bits as written", R"({"model":"m","messages":[],"seed":-123456789012345678901234567890})",
       R"({"model":"m","messages":[],"seed":-123456789012345678901234567890})"},
      {"stop as one text", R"({"model":"m","messages":[],"stop":"END"})",
       R"({"model":"m","messages":[],"stop":"END"})"},
      {"stream options keep their other keys", R"({"model":"m","messages":[],"stream_options":{"x":1}})",
       R"({"model":"m","messages":[],"stream_options":{"x":1}})"},
      {"temperatures", R"({"model":"m","messages":[],"temperature":0.7,"top_p":1})",
       R"({"model":"m","messages":[],"temperature":0.7,"top_p":1.0})"},
      {"temperature rounded to 32 bits", R"({"model":"m","messages":[],"temperature":0.123456789})",
       R"({"model":"m","messages":[],"temperature":0.12345679})"},
      {"infinite temperature", R"({"model":"m","messages":[],"temperature":1e39})",
       R"({"model":"m","messages":[],"temperature":null})"},
      {"tool choice text", R"({"model":"m","messages":[],"tool_choice":"none"})",
       R"({"model":"m","messages":[],"tool_choice":"none"})"},
      {"tool choice object", R"({"model":"m","messages":[],"tool_choice":{"function":{"name":"f"},"type":"function"}})",
       R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
      {"stop of one", R"({"model":"m","messages":[],"stop":["END"]})", R"({"model":"m","messages":[],"stop":["END"]})"},
      {"null optionals are left out",
       R"({"model":"m","messages":[{"role":"user","content":"","name":null,"tool_call_id":null}],"stop":null,)"
       R"("max_tokens":null,"stream_options":null})",
       R"({"model":"m","messages":[{"role":"user","content":""}]})"},
      {"image detail and part keys",
       R"({"model":"m","messages":[{"role":"user","content":[{"image_url":)"
       R"({"detail":null,"url":"u","x":1},"type":"image_url","text":"kept"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u","x":1},)"
       R"("text":"kept"}]}]})"},
      {"escapes and unicode", R"({"model":"m\u00e9","messages":[{"role":"user","content":"\u0001\t\/\ud83d\ude00"}]})",
       "{\"model\":\"m\xC3\xA9\",\"messages\":[{\"role\":\"user\",\"content\":\"\\u0001\\t/\xF0\x9F\x98\x80\"}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reencode(c.body), c.want);
  }
}

// A key that has its own field is skipped when it also stands in the extras, and the field wins.
// Writing both would give a body with the key twice, which the decoder refuses as a duplicate
// field.
TEST(ChatEncode, ExtrasNeverRepeatANamedKey) {
  ChatCompletionRequest r{"m", {}, {}, {}, {}, {}, {}, {}, {}, {}, Extra{{"model", "other"}, {"k", true}}};
  // Messages follow the same rule: "role" from the extras is dropped and the role stays user.
  r.messages.push_back(ChatMessage{MessageRole::User, std::string("x"), {}, {}, {}, Extra{{"role", "tool"}}});
  EXPECT_EQ(encode_chat_request(r), R"({"model":"m","messages":[{"role":"user","content":"x"}],"k":true})");
}

TEST(ChatEncode, EncodedRequestsDecodeToTheSameRecords) {
  // The first body mixes escapes, text beyond ASCII, nested schemas and unnamed keys. The second
  // goes to the limits of number types: the largest unsigned and the smallest signed 64-bit
  // integer, and the largest finite 64-bit float.
  const std::string_view bodies[] = {
      R"({"model":"qwen","messages":[{"role":"system","content":"You are \"helpful\".\n\tBe brief."},)"
      R"({"role":"user","content":[{"type":"text","text":"Ünïcödé ✓ 中文 😀"},{"type":"image_url",)"
      R"("image_url":{"url":"data:image/png;base64,iVBORw0KGgo=","detail":"high"}}]},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"call_9","type":"function",)"
      R"("function":{"name":"grep","arguments":"{\"pattern\":\"a\\\\b\"}"}}],"refusal":null},)"
      R"({"role":"tool","tool_call_id":"call_9","content":"line 1\r\nline 2"}],)"
      R"("temperature":0.2,"top_p":0.95,"max_tokens":2048,"stream":true,"stream_options":{"include_usage":true},)"
      R"("tools":[{"type":"function","function":{"name":"grep","description":"Search files",)"
      R"("parameters":{"type":"object","properties":{"pattern":{"type":"string"},"limit":{"type":"integer",)"
      R"("minimum":1,"default":1e3}},"required":["pattern"]}}}],"tool_choice":"auto",)"
      R"("stop":["</s>","\u0000"],"presence_penalty":-0.5,"logit_bias":{"50256":-100},"user":"id-\u2028"})",
      R"({"model":"","messages":[],"n":18446744073709551615,"m":-9223372036854775808,"f":1.7976931348623157e308})",
  };
  for (auto body : bodies) {
    SCOPED_TRACE(body);
    const auto first = decode_chat_request(body);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    const std::string encoded = encode_chat_request(*first);
    const auto second = decode_chat_request(encoded);
    ASSERT_TRUE(second.has_value()) << second.error().message << "\n" << encoded;
    // The records are compared, not the texts, because encoding may change the key order and
    // number spelling of the original body.
    EXPECT_EQ(*second, *first);
    // After one pass the text has settled: encoding the decoded result again must give the same
    // bytes.
    EXPECT_EQ(encode_chat_request(*second), encoded);
  }
}

}  // namespace
}  // namespace wardline::types
