// The Messages road: POST /v1/messages classified like chat, answered by the
// local model through the chat translation (whole and streamed as the tokens
// arrive), sent remote byte for byte when it must, and falling back to the
// remote upstream with the client's own bytes.
#include <fmt/format.h>

#include "http/test_app.hpp"
#include "json/reader.hpp"
#include "server/proxy_fixture.hpp"
#include "server/translated_stream.hpp"

namespace wardline::server::testing {
namespace {

using test::Chunk;
using test::ScriptedResponse;
using MessagesRoadTest = ProxyTest;

// The model name the local server must be sent: the client's bodies ask for claude-sonnet-4-5, and
// the translated request has to carry this name instead. It must agree with the local model the
// proxy under test is set up with, because a request that names it is also expected to stay local.
constexpr std::string_view kLocalModel = "qwen2-vl-7b-instruct-q4_k_m";

// A shell question the keyword router sends local (SHELL), in the shape
// Claude Code sends its text: system and content as blocks with cache marks.
std::string shell_body(bool stream, std::string_view extra = "") {
  // Doubled braces come out as single ones; the two bare pairs near the end take the stream field
  // and `extra`. Both land straight after the metadata object, so `extra` must begin with its own
  // comma: `,"container":"container_1"` gives
  // `"metadata":{"user_id":"u1"},"container":"container_1"}`. Being an argument, `extra` is copied
  // as it is and its braces are not doubled.
  return fmt::format(
      R"({{"model":"claude-sonnet-4-5","max_tokens":1024,"system":[{{"type":"text","text":"Be brief.",)"
      R"("cache_control":{{"type":"ephemeral"}}}}],"messages":[{{"role":"user","content":[{{"type":"text",)"
      R"("text":"list the files","cache_control":{{"type":"ephemeral"}}}}]}}],"metadata":{{"user_id":"u1"}}{}{}}})",
      stream ? R"(,"stream":true)" : "", extra);
}

// Adds a client's usual headers to the proxy fixture. Each test starts the proxy, queues scripted
// answers on `local` or `upstream`, sends a request, then checks both the reply and what the two
// servers recorded: a request count of zero is how a test shows that a road was not taken.
class Messages : public MessagesRoadTest {
 protected:
  // The fixed headers are appended to the caller's, not merged with them, so a caller that passes
  // one of the same names sends it twice. The default path has a query so that the tests also
  // cover routing and forwarding with one present.
  test::Result<test::HttpResponse> post(std::string_view body, test::Fields headers = {},
                                        std::string_view path = "/v1/messages?beta=true") {
    headers.emplace_back("content-type", "application/json");
    headers.emplace_back("x-api-key", "client-key");
    headers.emplace_back("anthropic-version", "2023-06-01");
    return send("POST", path, std::move(headers), body);
  }
};

TEST_P(Messages, AShellQuestionIsAnsweredLocallyAsAMessage) {
  start();
  local.push(local_whole());
  auto r = post(shell_body(false));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200U) << r->body;
  EXPECT_EQ(r->header("x-wardline-route"), "fast-local");
  EXPECT_EQ(r->header("content-type"), "application/json");
  ASSERT_EQ(local.request_count(), 1U);
  // The system blocks as the system message, the text blocks as the user's
  // text; cache marks and metadata are hints the local model does without.
  const auto sent = parsed(local.request(0).body);
  const auto& o = sent.as_object();
  EXPECT_EQ(o.at("model"), json::Value(kLocalModel));
  EXPECT_EQ(o.at("max_tokens"), json::Value(1024));
  const auto& messages = o.at("messages").as_array();
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0].as_object().at("role"), json::Value("system"));
  EXPECT_EQ(messages[1].as_object().at("role"), json::Value("user"));
  // The key is meant for the provider, so it must be dropped on the local road, while the remote
  // tests below expect it to arrive unchanged.
  EXPECT_FALSE(local.request(0).header("x-api-key").has_value());
  EXPECT_EQ(upstream.request_count(), 0U);

  const auto answer = parsed(r->body);
  const auto& m = answer.as_object();
  EXPECT_EQ(m.at("type"), json::Value("message"));
  EXPECT_EQ(m.at("role"), json::Value("assistant"));
  EXPECT_TRUE(m.at("id").as_string().starts_with("msg_"));
  EXPECT_EQ(m.at("stop_reason"), json::Value("end_turn"));
  const auto& block = m.at("content").as_array().at(0).as_object();
  EXPECT_EQ(block.at("type"), json::Value("text"));
  EXPECT_EQ(block.at("text"), json::Value("Use ls -la."));
  // The same 11 and 4 are expected in the stats below: the usage told to the client and the usage
  // counted must agree.
  EXPECT_EQ(m.at("usage").as_object().at("input_tokens"), json::Value(11));
  EXPECT_EQ(m.at("usage").as_object().at("output_tokens"), json::Value(4));
  EXPECT_TRUE(counters_are(proxy->stats(), "llm", {{"requests", 1}, {"input_tokens", 11}, {"output_tokens", 4}}));
}

TEST_P(Messages, AStreamedAnswerIsTranslatedEventByEventAsTheTokensArrive) {
  start();
  auto gate = local.make_gate();
  // The gate holds back the second chunk, so the local server falls silent after "Use ". A
  // translation that collected the answer before sending it would have no text_delta to show at
  // that point, and `marker_before_gate` would be false.
  local.push(ScriptedResponse::sse({Chunk(delta("Use ")), Chunk(delta("ls -la."), {}, gate), Chunk(kFinish)}));
  const auto stream = read_gated_stream("/v1/messages", shell_body(true), *gate, "text_delta");
  const std::string& received = stream.body;
  EXPECT_TRUE(stream.ended);
  EXPECT_EQ(stream.content_type, "text/event-stream");
  EXPECT_EQ(stream.route, "fast-local");
  EXPECT_TRUE(stream.marker_before_gate) << "the first token's event waited for the next token";
  // Three scripted chunks become seven events. Each of the two text chunks gives one
  // content_block_delta; the events that open and close the block and the message are added around
  // them by the translation.
  EXPECT_EQ(event_types(received),
            (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                      "content_block_delta", "content_block_stop", "message_delta", "message_stop"}));
  const auto end = last_event(received, "message_delta");
  EXPECT_EQ(end.as_object().at("delta").as_object().at("stop_reason"), json::Value("end_turn"));
  EXPECT_EQ(end.as_object().at("usage").as_object().at("output_tokens"), json::Value(4));
  ASSERT_EQ(local.request_count(), 1U);
  EXPECT_EQ(parsed(local.request(0).body).as_object().at("stream"), json::Value(true));
  // The client can hold the last byte before the proxy has finished its own work on the stream, so
  // the counters are read only after this log line.
  ASSERT_TRUE(logs.wait_for("Stream complete"));
  EXPECT_TRUE(counters_are(proxy->stats(), "llm",
                           {{"stream_requests", 1}, {"stream_input_tokens", 11}, {"stream_output_tokens", 4}}));
}

// The local window holds the conversation and the answer: Claude Code asks
// for 128000 tokens whatever the model.
TEST_P(Messages, TheAnswerLengthIsCutToWhatTheLocalWindowLeaves) {
  start([](config::Config& c) { c.llm.max_context = 8192; });
  local.push(local_whole());
  auto body = shell_body(false);
  // This relies on max_tokens being the first place "1024" occurs in the body. If shell_body stops
  // containing it, `find` returns npos and `replace` throws std::out_of_range.
  body.replace(body.find("1024"), 4, "128000");
  auto r = post(body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200U) << r->body;
  ASSERT_EQ(local.request_count(), 1U);
  const auto max_tokens = std::get<std::uint64_t>(parsed(local.request(0).body).as_object().at("max_tokens").storage());
  // A range, not an exact figure, since the cut depends on how large the prompt is taken to be.
  // The upper bound shows that 128000 was cut and room kept for the conversation; the lower one
  // that a prompt this short does not cost half the window.
  EXPECT_GT(max_tokens, 4096U);
  EXPECT_LT(max_tokens, 8192U);
}

// Requests that need the provider go to it byte for byte, with the client's
// head, whatever they ask.
TEST_P(Messages, ThinkingWithToolsServerToolsAndUnreadShapesGoRemoteUntouched) {
  start();
  const std::string tool = R"({"name":"Bash","description":"Run","input_schema":{"type":"object"}})";
  // Each body is paired with the route expected for it. Those built by shell_body hold the
  // question that is answered locally above, so only the added field can be what sends them to the
  // provider; the last has no such field and goes remote by its question alone.
  const std::pair<std::string, std::string_view> cases[] = {
      // An agent turn: tools and adaptive thinking.
      {shell_body(true, fmt::format(R"(,"tools":[{}],"thinking":{{"type":"adaptive","display":"updates"}})", tool)),
       "forward"},
      {shell_body(false, R"(,"tools":[{"type":"web_search_20250305","name":"web_search"}])"), "forward"},
      {shell_body(false, R"(,"mcp_servers":[{"type":"url","url":"https://mcp.example","name":"x"}])"), "forward"},
      {shell_body(false, R"(,"container":"container_1")"), "forward"},
      {shell_body(false, R"(,"unknown_feature":{"on":true})"), "forward"},
      // Not a question the router sends local.
      {R"({"model":"claude-sonnet-4-5","max_tokens":64,"messages":[{"role":"user","content":"Refactor the payment )"
       R"(module and explain the architecture tradeoffs"}]})",
       "remote"},
  };
  // The upstream's record grows over the whole loop, so `n` is the running total and `n - 1` the
  // index of the newest request: in the third case the count must be 3 and the request read is
  // number 2.
  std::size_t n = 0;
  for (const auto& [body, route] : cases) {
    SCOPED_TRACE(body);
    upstream.push(ScriptedResponse::json(200, R"({"id":"msg_remote","type":"message","usage":)"
                                              R"({"input_tokens":5,"output_tokens":2}})"));
    auto r = post(body, {{"anthropic-beta", "interleaved-thinking-2025-05-14"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200U);
    EXPECT_EQ(r->header("x-wardline-route"), route);
    ASSERT_EQ(upstream.request_count(), ++n);
    const auto sent = upstream.request(n - 1);
    EXPECT_EQ(sent.target, "/v1/messages?beta=true");
    // Compared as text, not as parsed JSON, so a body written out again with other spacing or key
    // order would fail even if its meaning were the same.
    EXPECT_EQ(sent.body, body);
    EXPECT_EQ(sent.header("x-api-key"), "client-key");
    EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(sent.header("anthropic-beta"), "interleaved-thinking-2025-05-14");
  }
  EXPECT_EQ(local.request_count(), 0U);
  // The upstream reported usage in all six answers, yet nothing may be counted here, where the
  // tests above count local answers.
  EXPECT_TRUE(counters_are(proxy->stats(), "llm", {{"requests", 0}, {"stream_requests", 0}}));
}

// The client sees a plain 200 from the provider; only the route header tells that the local model
// was tried first.
TEST_P(Messages, ALocalFailureOrOverflowSendsTheOriginalRequestRemote) {
  struct Case {
    std::string_view name;
    ScriptedResponse local_answer;
  };
  // A 400 would normally blame the request, but one that says the context size was exceeded
  // concerns only the local window, so it must lead to the provider just as the 500 does.
  const Case cases[] = {
      {"500", ScriptedResponse::json(500, R"({"error":"crashed"})")},
      {"overflow", ScriptedResponse::json(400, R"({"error":{"message":"the request exceeds the context size"}})")},
  };
  start();
  std::size_t n = 0;
  for (const auto& c : cases) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, stream ? "streamed" : "whole"));
      local.push(c.local_answer);
      if (stream) {
        upstream.push(ScriptedResponse::sse({Chunk("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")}));
      } else {
        upstream.push(ScriptedResponse::json(200, R"({"id":"msg_remote","type":"message"})"));
      }
      const auto body = shell_body(stream);
      auto r = post(body);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, 200U);
      EXPECT_EQ(r->header("x-wardline-route"), "fallback-remote");
      ASSERT_EQ(upstream.request_count(), ++n);
      // The provider must get the Messages body the client sent, not its chat translation, so the
      // original bytes have to outlast the local attempt.
      EXPECT_EQ(upstream.request(n - 1).body, body);
      EXPECT_EQ(upstream.request(n - 1).header("x-api-key"), "client-key");
    }
  }
  // Two failures, each whole and streamed, make four runs with one local attempt apiece: earlier
  // failures do not keep later requests from the local server.
  EXPECT_EQ(local.request_count(), 4U);
}

// A request naming the local model stays on this machine, tools and all; what
// the translation cannot read is refused rather than sent remote.
TEST_P(Messages, ARequestNamingTheLocalModelNeverLeavesTheMachine) {
  start();
  local.push(ScriptedResponse::json(
      200, R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1",)"
           R"("type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},"finish_reason":"tool_calls"}]})"));
  // Tools and a question that is no shell question would send another model's request remote; here
  // the model's name alone decides, and the route reads "local", not "fast-local".
  auto r = post(fmt::format(R"({{"model":"{}","max_tokens":64,"messages":[{{"role":"user","content":"Refactor it"}}],)"
                            R"("tools":[{{"name":"f","input_schema":{{"type":"object"}}}}]}})",
                            kLocalModel));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200U) << r->body;
  EXPECT_EQ(r->header("x-wardline-route"), "local");
  const auto answer = parsed(r->body);
  EXPECT_EQ(answer.as_object().at("stop_reason"), json::Value("tool_use"));
  const auto& block = answer.as_object().at("content").as_array().at(0).as_object();
  EXPECT_EQ(block.at("type"), json::Value("tool_use"));
  EXPECT_EQ(block.at("name"), json::Value("f"));
  // The chat answer carries the arguments as a string of JSON text, while a tool_use block needs
  // the object itself, so the translation has to parse it.
  EXPECT_EQ(block.at("input"), parsed(R"({"a":1})"));

  // The first body is well-formed but has the `container` field that sends other requests remote.
  // The second is broken JSON, as `[}}` is formatted to `[}`; it names the local model all the
  // same and must get a 400 too.
  for (const auto& body :
       {fmt::format(R"({{"model":"{}","max_tokens":64,"container":"c","messages":[]}})", kLocalModel),
        fmt::format(R"({{"model":"{}","messages":[}})", kLocalModel)}) {
    SCOPED_TRACE(body);
    auto refused = post(body);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->status, 400U) << refused->body;
  }
  EXPECT_EQ(upstream.request_count(), 0U);
  // The one local request is the tool call above; the refused bodies reached neither server.
  EXPECT_EQ(local.request_count(), 1U);
}

// Token counting is the provider's: the call goes where the model would.
TEST_P(Messages, CountTokensIsForwardedToTheModelsProvider) {
  start();
  upstream.push(ScriptedResponse::json(200, R"({"input_tokens":42})"));
  const std::string body = shell_body(false);
  // The body is the shell question that /v1/messages answers locally, so the path alone must send
  // it upstream, with its query kept.
  auto r = post(body, {}, "/v1/messages/count_tokens?beta=true");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200U);
  EXPECT_EQ(parsed(r->body), parsed(R"({"input_tokens":42})"));
  ASSERT_EQ(upstream.request_count(), 1U);
  EXPECT_EQ(upstream.request(0).target, "/v1/messages/count_tokens?beta=true");
  EXPECT_EQ(upstream.request(0).body, body);
  EXPECT_EQ(local.request_count(), 0U);
}

// Runs every test above once over HTTP/1 and once over HTTP/2, with `protocol_name` supplying the
// ending of each test's name.
INSTANTIATE_TEST_SUITE_P(Protocols, Messages, ::testing::Values(Protocol::Http1, Protocol::Http2), protocol_name);

}  // namespace
}  // namespace wardline::server::testing
