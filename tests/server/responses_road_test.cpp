// The Responses road: POST /v1/responses classified like chat, answered by the
// local model through the chat translation (whole and streamed as the tokens
// arrive), sent remote untouched when it must, and falling back to the remote
// upstream with the client's own bytes.
#include <fmt/format.h>

#include "http/test_app.hpp"
#include "json/reader.hpp"
#include "server/endpoints.hpp"
#include "server/proxy_fixture.hpp"
#include "server/translated_stream.hpp"

namespace wardline::server::testing {
namespace {

using test::Chunk;
using test::ScriptedResponse;
using ResponsesRoadTest = ProxyTest;

// Serves two purposes: a client that writes this name addresses the local model directly, and a
// request the router sends local is expected to carry it in place of the client's own model name.
constexpr std::string_view kLocalModel = "qwen2-vl-7b-instruct-q4_k_m";

// A shell question the keyword router sends local (SHELL).
std::string shell_body(bool stream, std::string_view extra = "") {
  // `extra` lands just before the closing brace, so it has to bring its own leading comma:
  // `,"background":true` gives `..."input":"list the files","background":true}`. The doubled
  // braces are fmt's escape for literal ones.
  return fmt::format(R"({{"model":"gpt-4o","instructions":"Be brief.","input":"list the files"{}{}}})",
                     stream ? R"(,"stream":true)" : "", extra);
}

// What shell_body(false) must look like after translation: `instructions` becomes the system
// message, `input` the user message, and gpt-4o is replaced with the local model's name. Tests
// compare it as parsed JSON, so spacing does not matter.
const std::string kLocalChat = std::string(R"({"model":")") + std::string(kLocalModel) +
                               R"(","messages":[{"role":"system","content":"Be brief."},)"
                               R"({"role":"user","content":"list the files"}]})";

class Responses : public ResponsesRoadTest {
 protected:
  // Each request carries a client key, so that a test can tell whether the key was passed to the
  // upstream or withheld from the local model.
  test::Result<test::HttpResponse> post(std::string_view body, test::Fields headers = {}) {
    headers.emplace_back("content-type", "application/json");
    headers.emplace_back("authorization", "Bearer client-key");
    return send("POST", "/v1/responses", std::move(headers), body);
  }
};

TEST_P(Responses, AShellQuestionIsAnsweredLocallyAsAResponseObject) {
  start();
  local.push(local_whole());
  auto r = post(shell_body(false));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200U) << r->body;
  EXPECT_EQ(r->header("x-wardline-route"), "fast-local");
  EXPECT_EQ(r->header("content-type"), "application/json");
  ASSERT_EQ(local.request_count(), 1U);
  EXPECT_EQ(local.request(0).target, "/v1/chat/completions");
  EXPECT_EQ(parsed(local.request(0).body), parsed(kLocalChat));
  // The client's key is meant for the remote provider and must not travel with the local call.
  EXPECT_FALSE(local.request(0).header("authorization").has_value());
  EXPECT_EQ(upstream.request_count(), 0U);

  const auto answer = parsed(r->body);
  const auto& o = answer.as_object();
  EXPECT_EQ(o.at("object"), json::Value("response"));
  // Only the prefix of the id is fixed, so the rest is left unchecked.
  EXPECT_TRUE(o.at("id").as_string().starts_with("resp_"));
  EXPECT_EQ(o.at("status"), json::Value("completed"));
  EXPECT_EQ(o.at("output").as_array().at(0).as_object().at("content").as_array().at(0).as_object().at("text"),
            json::Value("Use ls -la."));
  EXPECT_EQ(o.at("usage").as_object().at("input_tokens"), json::Value(11));
  EXPECT_EQ(o.at("usage").as_object().at("output_tokens"), json::Value(4));
  EXPECT_TRUE(counters_are(proxy->stats(), "llm", {{"requests", 1}, {"input_tokens", 11}, {"output_tokens", 4}}));
  // An answer given locally must be counted on one road only, so the forwarding counter stays at
  // zero while the llm counters move.
  EXPECT_TRUE(counters_are(proxy->stats(), "forwarded/responses", {{"requests", 0}}));
}

TEST_P(Responses, AStreamedAnswerIsTranslatedEventByEventAsTheTokensArrive) {
  start();
  auto gate = local.make_gate();
  // The second token waits at the gate, which read_gated_stream opens only after it has seen a
  // delta event. A proxy that held the first token back until the next one arrived could therefore
  // never deliver the marker, and the read would fail.
  local.push(ScriptedResponse::sse({Chunk(delta("Use ")), Chunk(delta("ls -la."), {}, gate), Chunk(kFinish)}));
  const auto stream = read_gated_stream("/v1/responses", shell_body(true), *gate, "response.output_text.delta");
  const std::string& received = stream.body;
  EXPECT_TRUE(stream.ended);
  EXPECT_EQ(stream.content_type, "text/event-stream");
  EXPECT_EQ(stream.route, "fast-local");
  EXPECT_TRUE(stream.marker_before_gate) << "the first token's events waited for the next token";
  // The two delta events match the two tokens. The events around them appear once each: four open
  // the response, its item and its part, and four close them in reverse order.
  EXPECT_EQ(event_types(received),
            (std::vector<std::string>{
                "response.created", "response.in_progress", "response.output_item.added", "response.content_part.added",
                "response.output_text.delta", "response.output_text.delta", "response.output_text.done",
                "response.content_part.done", "response.output_item.done", "response.completed"}));
  const auto completed = last_event(received, "response.completed");
  const auto& response = completed.as_object().at("response").as_object();
  EXPECT_EQ(response.at("usage").as_object().at("output_tokens"), json::Value(4));
  // The done event repeats the whole text, "Use " joined with "ls -la.", so the translation has to
  // keep the text it has already sent.
  EXPECT_EQ(last_event(received, "response.output_text.done").as_object().at("text"), json::Value("Use ls -la."));

  ASSERT_EQ(local.request_count(), 1U);
  auto want = parsed(kLocalChat);
  // The client asked for a stream but not for usage. The proxy adds include_usage itself, because
  // the token counts in response.completed and in the counters depend on the local model reporting
  // them.
  want.as_object().emplace("stream", true);
  want.as_object().emplace("stream_options", json::Object{{"include_usage", true}});
  EXPECT_EQ(parsed(local.request(0).body), want);
  // The client may see the end of the body before the proxy has finished its accounting, so the
  // log line is awaited before the counters are read.
  ASSERT_TRUE(logs.wait_for("Stream complete"));
  EXPECT_TRUE(counters_are(proxy->stats(), "llm",
                           {{"stream_requests", 1}, {"stream_input_tokens", 11}, {"stream_output_tokens", 4}}));
}

// Requests that need the provider go to it byte for byte, whatever they ask:
// unrouted ("forward") when only the provider can read them, on the remote
// road when the router decided so.
TEST_P(Responses, StatefulAndBuiltInToolRequestsGoRemoteUntouched) {
  start();
  const std::pair<std::string, std::string_view> cases[] = {
      {shell_body(false, R"(,"previous_response_id":"resp_123")"), "forward"},
      {shell_body(true, R"(,"tools":[{"type":"web_search"}])"), "forward"},
      {shell_body(false, R"(,"background":true)"), "forward"},
      {shell_body(false, R"(,"include":["reasoning.encrypted_content"])"), "forward"},
      // Not a question the router sends local.
      {R"({"model":"gpt-4o","input":"Refactor the payment module and explain the architecture tradeoffs"})", "remote"},
      // Function tools while the local model serves none.
      {shell_body(false, R"(,"tools":[{"type":"function","name":"f","parameters":{}}])"), "forward"},
  };
  // Counts over the whole loop, because the fake upstream keeps the requests of earlier cases; the
  // newest one is at n - 1.
  std::size_t n = 0;
  for (const auto& [body, route] : cases) {
    SCOPED_TRACE(body);
    upstream.push(ScriptedResponse::json(200, R"({"id":"resp_remote","object":"response","usage":)"
                                              R"({"input_tokens":5,"output_tokens":2}})"));
    auto r = post(body, {{"openai-beta", "x"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200U);
    EXPECT_EQ(r->header("x-wardline-route"), route);
    ASSERT_EQ(upstream.request_count(), ++n);
    const auto sent = upstream.request(n - 1);
    EXPECT_EQ(sent.target, "/v1/responses");
    // Compared as raw text and not as parsed JSON, so that even a re-encoding with the same
    // meaning fails the test.
    EXPECT_EQ(sent.body, body);
    EXPECT_EQ(sent.header("authorization"), "Bearer client-key");
    EXPECT_EQ(sent.header("openai-beta"), "x");
  }
  EXPECT_EQ(local.request_count(), 0U);
  // Six cases with 5 input and 2 output tokens each give 6 requests, 30 and 12. The case with
  // "stream":true was answered with plain JSON and is counted among them.
  EXPECT_TRUE(counters_are(proxy->stats(), "forwarded/responses",
                           {{"requests", n}, {"input_tokens", 5 * n}, {"output_tokens", 2 * n}}));
  EXPECT_TRUE(counters_are(proxy->stats(), "llm", {{"requests", 0}, {"stream_requests", 0}}));
}

TEST_P(Responses, ALocalFailureOrOverflowSendsTheOriginalRequestRemote) {
  struct Case {
    std::string_view name;
    ScriptedResponse local_answer;
    // Set for the case whose status is a good 200 and whose fault shows only in the body; its
    // streamed run is skipped.
    bool whole_only = false;
  };
  const Case cases[] = {
      {"500", ScriptedResponse::json(500, R"({"error":"crashed"})")},
      {"overflow", ScriptedResponse::json(400, R"({"error":{"message":"the request exceeds the context size"}})")},
      {"no chat completion", ScriptedResponse::json(200, "<html>proxy login</html>"), true},
  };
  start();
  std::size_t n = 0;
  for (const auto& c : cases) {
    for (const bool stream : {false, true}) {
      if (stream && c.whole_only) {
        continue;
      }
      SCOPED_TRACE(fmt::format("{}, {}", c.name, stream ? "streamed" : "whole"));
      local.push(c.local_answer);
      if (stream) {
        upstream.push(
            ScriptedResponse::sse({Chunk("event: response.completed\ndata: {\"type\":\"response.completed\","
                                         "\"response\":{\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}}"
                                         "\n\n")}));
      } else {
        upstream.push(ScriptedResponse::json(200, R"({"id":"resp_remote","object":"response"})"));
      }
      // Kept for the comparison below: the fallback must send these bytes, not the chat request
      // that was built for the local model, so the original body has to survive the local attempt.
      const auto body = shell_body(stream);
      auto r = post(body);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, 200U);
      // The client sees a plain 200 from the upstream. This header is what tells it that a local
      // attempt came first.
      EXPECT_EQ(r->header("x-wardline-route"), "fallback-remote");
      ASSERT_EQ(upstream.request_count(), ++n);
      EXPECT_EQ(upstream.request(n - 1).target, "/v1/responses");
      EXPECT_EQ(upstream.request(n - 1).body, body);
      EXPECT_EQ(upstream.request(n - 1).header("authorization"), "Bearer client-key");
      if (stream) {
        EXPECT_NE(r->body.find("response.completed"), std::string::npos);
      } else {
        EXPECT_EQ(parsed(r->body).as_object().at("id"), json::Value("resp_remote"));
      }
    }
  }
  // Three cases in two modes, less the one streamed run that is skipped, make 5 attempts. Each
  // request was tried locally once and then sent on.
  EXPECT_EQ(local.request_count(), 5U);
  // The 3 whole and 2 streamed fallbacks add up in the same `requests` counter. The failed local
  // attempts leave the llm counters below at zero.
  EXPECT_TRUE(counters_are(proxy->stats(), "forwarded/responses", {{"requests", 5}}));
  EXPECT_TRUE(counters_are(proxy->stats(), "llm", {{"requests", 0}, {"stream_requests", 0}}));
}

// Naming the local model overrides two rules seen above: a question about refactoring is otherwise
// sent to the remote road, and function tools otherwise cause the request to be forwarded unread.
TEST_P(Responses, ARequestNamingTheLocalModelGoesLocalWithItsTools) {
  start();
  local.push(ScriptedResponse::json(
      200, R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1",)"
           R"("type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})"));
  // Here the function's name and parameters sit directly in the tool entry. The chat form expected
  // further down nests them under a "function" key, so the translation has to restructure each
  // tool and not just copy it.
  const std::string body =
      fmt::format(R"({{"model":"{}","input":"Refactor the payment module","tools":[{{"type":"function","name":"f",)"
                  R"("parameters":{{"type":"object"}}}}]}})",
                  kLocalModel);
  auto r = post(body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200U) << r->body;
  EXPECT_EQ(r->header("x-wardline-route"), "local");
  ASSERT_EQ(local.request_count(), 1U);
  EXPECT_EQ(parsed(local.request(0).body),
            parsed(fmt::format(
                R"({{"model":"{}","messages":[{{"role":"user","content":"Refactor the payment module"}}],)"
                R"("tools":[{{"type":"function","function":{{"name":"f","parameters":{{"type":"object"}}}}}}]}})",
                kLocalModel)));
  // The local answer has null content and one tool call, so the first output item is the call
  // itself, and the chat call's `id` comes back as `call_id`. `auto` takes a copy, as the parsed
  // document is a temporary that ends with this statement.
  const auto output = parsed(r->body).as_object().at("output");
  EXPECT_EQ(output.as_array().at(0).as_object().at("type"), json::Value("function_call"));
  EXPECT_EQ(output.as_array().at(0).as_object().at("call_id"), json::Value("call_1"));
}

TEST_P(Responses, BodiesItCannotReadGoRemoteAsTheyCame) {
  start();
  // The second body is the same shell question that is answered locally when sent as JSON. Only
  // its content type keeps it from being read, so a proxy that ignored the type would send it to
  // the local model and fail the last check.
  const std::pair<std::string, std::string> cases[] = {
      {"application/json", "{not json"},
      {"text/plain", shell_body(false)},
  };
  std::size_t n = 0;
  for (const auto& [type, body] : cases) {
    upstream.push(ScriptedResponse::json(400, R"({"error":{"message":"bad"}})"));
    // Uses send and not post, because post would append a second content type of application/json.
    auto r = send("POST", "/v1/responses", {{"content-type", type}}, body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 400U);
    EXPECT_EQ(r->header("x-wardline-route"), "forward");
    ASSERT_EQ(upstream.request_count(), ++n);
    EXPECT_EQ(upstream.request(n - 1).body, body);
  }
  EXPECT_EQ(local.request_count(), 0U);
}

// The chat stream says it is over; its server keeping the body open after
// that neither holds the Response back nor fails it.
TEST_P(Responses, ALocalStreamThatSaysItIsDoneCompletesAtOnceAndItsCallIsDropped) {
  struct Case {
    std::string_view name;
    std::string ending;
  };
  // The two endings differ in what closes the chat stream. In the second no [DONE] follows: the
  // finish reason comes first and the usage report after it in an event with empty `choices`.
  // Completing at the finish reason alone would lose the 4 output tokens checked below.
  const Case cases[] = {
      {"[DONE]", kFinish},
      {"a finish reason, then the usage report",
       R"(data: {"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
       "\n\n"
       R"(data: {"id":"c","choices":[],"usage":{"prompt_tokens":11,"completion_tokens":4}})"
       "\n\n"},
  };
  // Far beyond the client's patience: only the end of the chat stream can end the Response.
  start([](config::Config& c) { c.server.upstream_timeout_secs = 600; });
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = local.make_gate();
    // The last chunk stays behind the gate, so the local server's body is still open when the
    // Response has to complete. Its text would come after the end of the chat and is not waited
    // for.
    local.push(ScriptedResponse::sse({Chunk(delta("Use ls.")), Chunk(c.ending), Chunk(delta(" More?"), {}, held)}));
    auto r = post(shell_body(true));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->complete);
    const auto types = event_types(r->body);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "response.completed");
    const auto completed = last_event(r->body, "response.completed").as_object().at("response");
    EXPECT_EQ(completed.as_object().at("usage").as_object().at("output_tokens"), json::Value(4));
    // The count is cumulative over the cases. The proxy has to close this call itself, since the
    // peer still has a chunk to send and will not end the body while the gate is shut.
    EXPECT_TRUE(local.wait_for_client_closes(++n));
    // Proves that the Response and the close both happened with the local body still open, so the
    // release must come after this check.
    EXPECT_FALSE(held->released());
    held->release();
  }
  // Dropping a local call whose chat has already ended is a normal finish and must not be counted
  // as a stream error.
  EXPECT_TRUE(counters_are(proxy->stats(), "remote", {{"stream_mid_errors", 0}}));
}

// A local stream that sends an event without end: the translation holds no
// more than its limit of it, and the Response fails with a message that says why.
TEST_P(Responses, AnOverLongLocalEventFailsTheStreamInsteadOfGrowing) {
  struct Case {
    std::string_view name;
    std::vector<Chunk> chunks;
  };
  // The limit is 1048576 bytes, which is 16 pieces of 65536. The 20 pieces sent in each case make
  // 1310720, well past it.
  const std::string piece(64 * 1024, 'a');
  std::vector<Chunk> one_line{Chunk(R"(data: {"choices":[{"delta":{"content":")")};
  // In an event stream, data lines belong to one event until a blank line ends it. Each line here
  // is short enough on its own, so a limit on single lines would never trigger; the limit has to
  // cover the event as a whole.
  std::vector<Chunk> no_blank_line;
  for (int i = 0; i < 20; ++i) {
    one_line.emplace_back(piece);
    no_blank_line.emplace_back("data: " + piece + "\n");
  }
  const Case cases[] = {{"one line without a line feed", one_line},
                        {"data lines without the blank line", no_blank_line}};
  start([](config::Config& c) { c.server.upstream_timeout_secs = 600; });
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = local.make_gate();
    auto chunks = c.chunks;
    // Keeps the local body open after the oversized event, so the failure can only come from the
    // limit and not from the stream ending early.
    chunks.emplace_back(delta("never read"), std::chrono::milliseconds(0), held);
    local.push(ScriptedResponse::sse(std::move(chunks)));
    auto r = post(shell_body(true));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->complete);
    // No delta appears, because the local stream never completed an event that could be
    // translated. The two opening events are already out by then, so the failure has to be
    // reported as an event inside a 200 stream.
    EXPECT_EQ(event_types(r->body),
              (std::vector<std::string>{"response.created", "response.in_progress", "response.failed"}));
    const auto failed = last_event(r->body, "response.failed").as_object().at("response");
    EXPECT_EQ(failed.as_object().at("error").as_object().at("message"),
              json::Value("The local model's stream sent an event longer than 1048576 bytes"));
    EXPECT_TRUE(local.wait_for_client_closes(++n));
    held->release();
    // What the failed stream had charged must be returned in full. This is polled, because the
    // release can come slightly after the client has its answer.
    EXPECT_TRUE(http::testing::eventually([&] { return proxy->state().memory->used() == 0; }));
  }
  EXPECT_EQ(logs.starting_with("Local stream failed (model=").size(), 2U) << logs.dump();
  // One error for each of the two cases, unlike the calls dropped after a finished chat, which
  // count none.
  EXPECT_TRUE(counters_are(proxy->stats(), "remote", {{"stream_mid_errors", 2}}));
}

// What the translation holds (the event being read, the output text) counts
// against the memory budget shared with request bodies and whole answers.
TEST_P(Responses, WhatAStreamHoldsIsChargedToTheMemoryBudget) {
  struct Case {
    std::string_view name;
    std::vector<Chunk> chunks;
  };
  const std::string piece(32 * 1024, 'a');
  // This event never gets its closing quote or line feed before the budget runs out, so all that
  // is held is unread input.
  std::vector<Chunk> long_line{Chunk(R"(data: {"choices":[{"delta":{"content":")")};
  std::vector<Chunk> long_text;
  for (int i = 0; i < 10; ++i) {
    long_line.emplace_back(piece);
    // Here each piece is a complete event that is translated and sent on. What grows is the text
    // kept for the closing events, which repeat it in full.
    long_text.emplace_back(delta(piece));
  }
  const Case cases[] = {{"an event being read", long_line}, {"the output text", long_text}};
  // The budget of 262144 bytes equals 8 pieces of 32768, and each case sends 10, or 327680 bytes.
  // That is still far below the 1048576-byte limit on one event, so the budget is what ends these
  // streams.
  start([](config::Config& c) { c.server.max_buffered_body_bytes = 256 * 1024; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = c.chunks;
    chunks.emplace_back(kFinish);
    local.push(ScriptedResponse::sse(std::move(chunks)));
    auto r = post(shell_body(true));
    ASSERT_TRUE(r) << r.error();
    const auto types = event_types(r->body);
    ASSERT_FALSE(types.empty());
    // Only the last event is compared, as the number of deltas sent before the failure differs
    // between the cases: the long text produces some, the unfinished event none.
    EXPECT_EQ(types.back(), "response.failed");
    const auto failed = last_event(r->body, "response.failed").as_object().at("response");
    EXPECT_EQ(failed.as_object().at("error").as_object().at("message"),
              json::Value("Too many answers held in memory at once; retry shortly"));
    // The next stream starts on the same proxy, so it would be refused early if this one left
    // anything charged.
    EXPECT_TRUE(http::testing::eventually([&] { return proxy->state().memory->used() == 0; }));
  }
  EXPECT_EQ(logs.starting_with("Stream dropped: answers and request bodies held in memory would pass").size(), 2U);
  // Within the budget the same stream completes.
  local.push(ScriptedResponse::sse({Chunk(delta(piece)), Chunk(kFinish)}));
  auto r = post(shell_body(true));
  ASSERT_TRUE(r) << r.error();
  // One piece of 32768 bytes fits the budget easily. As this runs after two dropped streams, it
  // also shows that a drop does not harm later requests.
  EXPECT_EQ(event_types(r->body).back(), "response.completed");
}

INSTANTIATE_TEST_SUITE_P(Protocols, Responses, ::testing::Values(Protocol::Http1, Protocol::Http2), protocol_name);

}  // namespace
}  // namespace wardline::server::testing
