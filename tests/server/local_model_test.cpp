// A request that names the local model keeps its content on this machine, on
// every road and in every dialect: what the local road cannot take is refused
// with an answer that says why, never sent to the remote upstream.
#include <fmt/format.h>

#include "json/reader.hpp"
#include "server/proxy_fixture.hpp"

namespace wardline::server::testing {
namespace {

using test::Chunk;
using test::ScriptedResponse;
using LocalModelTest = ProxyTest;

// Sends requests that name the local model through a running proxy and checks where each one ends:
// refused with a JSON error, or answered by the local peer, with the remote peer's request count
// at zero in every test. Each test starts the proxy, scripts local answers where it expects some,
// sends, then reads status, body, route header and both peers' counts. The name comes from a
// default Config, so the tests rely on the fixture starting the proxy with that same model.
const std::string kLocal = config::Config{}.llm.model;

// The error answer's code and message.
std::pair<std::string, std::string> error_of(const test::HttpResponse& r) {
  // The lookup result points into the parsed body, so the pair returned must hold its own strings:
  // the body ends with this function.
  const auto body = json::parse(r.body);
  const auto* error = body ? body->find("error") : nullptr;
  // The null test must come first, since a body that is not JSON or has no "error" member leaves
  // nothing to look into. ADD_FAILURE is used because a fatal assertion cannot leave a function
  // that returns a value; the caller goes on with two empty strings.
  if (error == nullptr || error->find("code") == nullptr || error->find("message") == nullptr) {
    ADD_FAILURE() << "no error answer: " << r.body;
    return {};
  }
  return {error->find("code")->as_string(), error->find("message")->as_string()};
}

// All rows go to one proxy, so the zero counts after the loop cover the whole table: a single row
// that reached a peer would fail them.
TEST_P(LocalModelTest, AResponsesRequestItCannotTranslateIsRefusedNotForwarded) {
  struct Case {
    std::string_view name;
    std::string body;
    unsigned status;
    std::string_view code;
    std::string_view says;  // a part of the message: what was not understood
    // The default lets the rows leave this out; only the last one sets it.
    std::string_view content_type = "application/json";
  };
  // Doubled braces are fmt's escape for one brace. The rest is passed as an argument, so its own
  // braces need no escape: "input":"hi" becomes {"model":"<kLocal>","input":"hi"}.
  const auto with = [](std::string_view rest) { return fmt::format(R"({{"model":"{}",{}}})", kLocal, rest); };
  // A well-formed call with id c1. The output items below answer that same id, so the type of
  // their output is what is left to refuse.
  const std::string call = R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{}"})";
  // The row that is cut short is built without the helper, which would close the object; its model
  // name is still complete before the cut. The row labelled text/plain has a body that is
  // otherwise valid, so the 415 can come only from the label.
  const Case cases[] = {
      {"include", with(R"("input":"hi","include":["reasoning.encrypted_content"])"), 400, "LOCAL_MODEL_UNSUPPORTED",
       "include"},
      {"stored conversation", with(R"("input":"hi","previous_response_id":"resp_1")"), 400, "LOCAL_MODEL_UNSUPPORTED",
       "previous_response_id"},
      {"a lone surrogate", with(R"("input":"secret \ud800 text")"), 400, "INVALID_JSON", "hex escape"},
      {"output that is an object",
       with(R"("input":[{"role":"user","content":"x"},)" + call +
            R"(,{"type":"function_call_output","call_id":"c1","output":{"a":1}}])"),
       400, "LOCAL_MODEL_UNSUPPORTED", "function_call_output"},
      {"output that is null",
       with(R"("input":[{"role":"user","content":"x"},)" + call +
            R"(,{"type":"function_call_output","call_id":"c1","output":null}])"),
       400, "LOCAL_MODEL_UNSUPPORTED", "function_call_output"},
      {"arguments that are no text",
       with(R"("input":[{"role":"user","content":"x"},{"type":"function_call","call_id":"c1","name":"f",)"
            R"("arguments":{"path":"/"}}])"),
       400, "LOCAL_MODEL_UNSUPPORTED", "function_call item"},
      {"a temperature that is no number", with(R"("input":"hi","temperature":"hot")"), 400, "LOCAL_MODEL_UNSUPPORTED",
       "temperature"},
      {"a stream flag that is no boolean", with(R"("input":"hi","stream":"yes")"), 400, "INVALID_REQUEST", "stream"},
      {"a body cut short", fmt::format(R"({{"model":"{}","input":"secret)", kLocal), 400, "INVALID_JSON",
       "while parsing"},
      {"a body that is not labelled JSON", with(R"("input":"hi")"), 415, "UNSUPPORTED_MEDIA_TYPE", "Content-Type",
       "text/plain"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send("POST", "/v1/responses",
                  {{"content-type", std::string(c.content_type)}, {"authorization", "Bearer client-key"}}, c.body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->header("content-type"), "application/json");
    const auto [code, message] = error_of(*r);
    EXPECT_EQ(code, c.code);
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    // Two of the bodies hold the word "secret": a parse error must explain itself without quoting
    // the client's content.
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
  EXPECT_EQ(upstream.request_count(), 0U);
  EXPECT_EQ(local.request_count(), 0U);
  // A refused request must not show up in the proxy's own count of forwarded ones either.
  EXPECT_TRUE(counters_are(proxy->stats(), "forwarded/responses", {{"requests", 0}}));
}

TEST_P(LocalModelTest, TheBypassHeaderDoesNotSendItRemote) {
  start();
  // Both scripted answers have the chat completions shape, also the one meant for /v1/responses.
  // The second has no usage, and the client must still get a 200.
  local.push(ScriptedResponse::json(200,
                                    R"({"choices":[{"message":{"role":"assistant","content":"Hi."},)"
                                    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})"));
  local.push(ScriptedResponse::json(200, R"({"choices":[{"message":{"role":"assistant","content":"Hi."},)"
                                         R"("finish_reason":"stop"}]})"));
  const test::Fields headers = {{"content-type", "application/json"}, {"x-wardline-bypass", "true"}};
  auto chat_answer = send("POST", "/v1/chat/completions", headers,
                          fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"hi"}}]}})", kLocal));
  ASSERT_TRUE(chat_answer) << chat_answer.error();
  EXPECT_EQ(chat_answer->status, 200U) << chat_answer->body;
  EXPECT_EQ(chat_answer->header("x-wardline-route"), "local");
  auto responses_answer =
      send("POST", "/v1/responses", headers, fmt::format(R"({{"model":"{}","input":"hi"}})", kLocal));
  ASSERT_TRUE(responses_answer) << responses_answer.error();
  EXPECT_EQ(responses_answer->status, 200U) << responses_answer->body;
  EXPECT_EQ(responses_answer->header("x-wardline-route"), "local");
  EXPECT_EQ(local.request_count(), 2U);
  EXPECT_EQ(upstream.request_count(), 0U);
}

// The local server's "too long" answer is the client's answer: a request that
// named the local model is not re-sent, streamed or not.
TEST_P(LocalModelTest, AContextOverflowOnTheResponsesRoadIsAnsweredNotReSent) {
  start();
  constexpr std::string_view kOverflow = R"({"error":{"message":"the request exceeds the context size"}})";
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    local.push(ScriptedResponse::json(400, std::string(kOverflow)));
    // fmt writes a bool as true or false, which is valid JSON as it stands.
    auto r = send("POST", "/v1/responses", {{"content-type", "application/json"}},
                  fmt::format(R"({{"model":"{}","input":"hi","stream":{}}})", kLocal, stream));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 400U);
    // The local server's error body comes back byte for byte on this road too, not rewritten into
    // another shape.
    EXPECT_EQ(r->body, kOverflow);
    EXPECT_EQ(r->header("x-wardline-route"), "local");
  }
  // One request for each of the two passes: the overflow is not tried again locally either.
  EXPECT_EQ(local.request_count(), 2U);
  EXPECT_EQ(upstream.request_count(), 0U);
}

// The local model serves chat completions, Responses and Messages; the rest
// of the API naming it is refused, its content kept here.
TEST_P(LocalModelTest, OtherApiPathsNamingItAreRefused) {
  start();
  const std::string_view paths[] = {"/v1/embeddings", "/v1/completions", "/v1/moderations",
                                    "/v1/responses/input_tokens", "/v1/messages/count_tokens"};
  for (const auto path : paths) {
    SCOPED_TRACE(path);
    // The model name stands after the content here, so finding it cannot depend on it being the
    // first member.
    auto r = send("POST", path, {{"content-type", "application/json"}},
                  fmt::format(R"({{"input":"secret","model":"{}"}})", kLocal));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 400U) << r->body;
    // The header names the road that took the request, not a peer that was reached: it says
    // forward although nothing is sent.
    EXPECT_EQ(r->header("x-wardline-route"), "forward");
    EXPECT_EQ(error_of(*r).first, "LOCAL_MODEL_UNSUPPORTED");
  }
  EXPECT_EQ(upstream.request_count(), 0U);
  EXPECT_EQ(local.request_count(), 0U);
}

// TEST_P bodies run only through an instantiation. This one runs each test twice, over HTTP/1 and
// HTTP/2.
INSTANTIATE_TEST_SUITE_P(Protocols, LocalModelTest, ::testing::Values(Protocol::Http1, Protocol::Http2), protocol_name);

}  // namespace
}  // namespace wardline::server::testing
