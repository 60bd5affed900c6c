// The non-streaming roads end to end: what each peer receives, what the
// client gets back, the counters and the log lines.
#include "json/reader.hpp"
#include "server/proxy_fixture.hpp"
#include "support/gzip.hpp"

namespace wardline::server::testing {
namespace {

using test::ScriptedResponse;
using RoadsTest = ProxyTest;

// The counts recorded from this answer are 10 and 5, and per model also their sum of 15.
constexpr std::string_view kUsage = R"({"id":"x","usage":{"prompt_tokens":10,"completion_tokens":5}})";

TEST_P(RoadsTest, RemoteRoadForwardsReencodedRequestAndAnswer) {
  start();
  auto answer = ScriptedResponse::json(200, std::string(kUsage));
  // The upstream's request id is handed on under the proxy's own header name, while a header the
  // proxy does not know is left out.
  answer.headers.emplace_back("X-Request-Id", "req-42");
  answer.headers.emplace_back("X-Other", "dropped");
  upstream.push(answer);

  // Spacing and key order are chosen so that bytes passed straight through would fail. Re-encoding
  // removes the spaces and puts `messages` ahead of `temperature`, while `zeta` and `alpha`, which
  // have no special place, follow in the order they came and are not sorted.
  auto r = chat(R"({ "model": "gpt-4o", "temperature": 0.7, "messages": [{"role": "user", "content": "Hello"}],)"
                R"( "zeta": 1, "alpha": "a" })",
                {{"authorization", "Bearer client-key"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, kUsage);
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->header("x-wardline-request-id"), "req-42");
  EXPECT_FALSE(r->header("x-other"));

  ASSERT_EQ(upstream.request_count(), 1u);
  const auto sent = upstream.request(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(
      sent.body,
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"Hello"}],"temperature":0.7,"zeta":1,"alpha":"a"})");
  EXPECT_EQ(sent.header("authorization"), "Bearer client-key");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  // With no user agent configured for this upstream, the call is sent without one.
  EXPECT_FALSE(sent.header("user-agent"));
  EXPECT_FALSE(sent.header("expect"));

  EXPECT_EQ(logs.starting_with("Chat completion request: model=gpt-4o, messages=1, stream=false, bypass=false").size(),
            1u);
  EXPECT_EQ(logs.starting_with("Non-stream complete (model=gpt-4o elapsed=").size(), 1u);
  EXPECT_TRUE(counters_are(
      proxy->stats(), "per_model/gpt-4o",
      {{"input_tokens", 10}, {"output_tokens", 5}, {"requests", 1}, {"stream_requests", 0}, {"total_tokens", 15}}));
  EXPECT_TRUE(counters_are(proxy->stats(), "", {{"requests_processed", 1}}));
}

// An upstream may compress its answer unasked; the client and the usage
// count get the decoded bytes, never compressed ones under a plain label.
TEST_P(RoadsTest, GzippedAnswersReachTheClientDecoded) {
  start();
  auto whole = ScriptedResponse::json(200, test::gzip(kUsage));
  whole.headers.emplace_back("Content-Encoding", "gzip");
  upstream.push(whole);
  auto r = chat(R"({"model":"gpt-4o","messages":[]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, kUsage);
  EXPECT_FALSE(r->header("content-encoding"));

  // One gzip stream, flushed after each event and sent one chunk per event.
  const std::vector<std::string> events = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n",
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":21,\"completion_tokens\":9}}\n\n", "data: [DONE]\n\n"};
  std::vector<test::Chunk> pieces;
  // The pieces are fragments of one compressed stream, so the decoder has to carry its state from
  // chunk to chunk; none but the first could be decoded alone.
  for (auto& piece : test::gzip_pieces(events)) {
    pieces.emplace_back(std::move(piece));
  }
  auto streamed = ScriptedResponse::sse(std::move(pieces));
  streamed.headers.emplace_back("Content-Encoding", "gzip");
  upstream.push(streamed);
  auto s = chat(R"({"model":"gpt-4o","stream":true,"stream_options":{"include_usage":true},"messages":[]})");
  ASSERT_TRUE(s) << s->body;
  EXPECT_EQ(s->status, 200u);
  EXPECT_TRUE(s->complete);
  EXPECT_EQ(s->body, events[0] + events[1] + events[2]);
  EXPECT_FALSE(s->header("content-encoding"));

  // The stream's tokens are counted around the time of this log line, which may be after the
  // client has read the last byte.
  ASSERT_TRUE(logs.wait_for("Stream complete (model=gpt-4o"));
  // Adds up both calls: 10 + 21 input and 5 + 9 output tokens. The whole answer counts under
  // `requests` and the streamed one under `stream_requests`.
  EXPECT_TRUE(counters_are(proxy->stats(), "per_model/gpt-4o",
                           {{"input_tokens", 31}, {"output_tokens", 14}, {"requests", 1}, {"stream_requests", 1}}));
}

TEST_P(RoadsTest, UpstreamKeyAndUserAgentWinOverClientCredentials) {
  start([&](config::Config& c) {
    // This upstream serves only gpt-4o, so the first call takes it, with its own key and user
    // agent. The model "other" is not listed and goes to the default upstream, which has no key of
    // its own.
    c.upstreams = {{"keyed", upstream.url("/keyed"), "sk-upstream", "wardline-test/1", {"gpt-4o"}}};
  });
  ASSERT_TRUE(chat(R"({"model":"gpt-4o","messages":[]})", {{"authorization", "Bearer client-key"}}));
  // The two bytes are one accented letter in UTF-8, outside the visible ASCII range. The request
  // still goes through; only the header is left out.
  ASSERT_TRUE(chat(R"({"model":"other","messages":[]})", {{"authorization", "Bearer \xC3\xA9"}}));
  ASSERT_EQ(upstream.request_count(), 2u);
  const auto keyed = upstream.request(0);
  EXPECT_EQ(keyed.target, "/keyed/chat/completions");
  EXPECT_EQ(keyed.header("authorization"), "Bearer sk-upstream");
  // The configured key must replace the client's header. Appending it would send both keys to the
  // upstream.
  EXPECT_EQ(keyed.count("authorization"), 1u);
  EXPECT_EQ(keyed.header("user-agent"), "wardline-test/1");
  const auto fallback = upstream.request(1);
  EXPECT_EQ(fallback.target, "/v1/chat/completions");
  EXPECT_FALSE(fallback.header("authorization")) << "a value with non-visible bytes is not forwarded";
  // Neither the configured key nor the client's may appear in a log line, whatever level it has.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find("sk-upstream"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("client-key"), std::string::npos) << line.message;
  }
}

TEST_P(RoadsTest, UpstreamErrorStatusesAndNonJsonBodiesPassThrough) {
  start();
  upstream.push(ScriptedResponse::json(401, R"({"error":{"message":"bad key"}})"));
  auto unauthorized = chat(R"({"model":"gpt-4o","messages":[]})");
  ASSERT_TRUE(unauthorized) << unauthorized.error();
  EXPECT_EQ(unauthorized->status, 401u);
  EXPECT_EQ(unauthorized->body, R"({"error":{"message":"bad key"}})");

  ScriptedResponse html;
  html.status = 200;
  html.headers = {{"Content-Type", "text/html"}};
  html.body = "<html>busy</html>";
  upstream.push(html);
  auto not_json = chat(R"({"model":"gpt-4o","messages":[]})");
  ASSERT_TRUE(not_json) << not_json.error();
  EXPECT_EQ(not_json->body, "<html>busy</html>");
  // The body arrives unchanged, but its text/html label is replaced with application/json.
  EXPECT_EQ(not_json->header("content-type"), "application/json");
  // Only the JSON answer (the 401) was recorded.
  EXPECT_TRUE(counters_are(proxy->stats(), "remote",
                           {{"bypass_requests", 0}, {"input_tokens", 0}, {"output_tokens", 0}, {"requests", 1}}));
}

TEST_P(RoadsTest, BypassGoesRemoteUnclassifiedAndCountsTokens) {
  start();
  upstream.push(ScriptedResponse::json(200, std::string(kUsage)));
  // Without the header this shell question would be sent to the local model, so the untouched
  // local peer shows that the bypass took effect. The upper-case TRUE shows that the value is
  // matched without regard to case.
  auto r = chat(R"({"model":"gpt-4o","messages":[{"role":"user","content":"list the files"}]})",
                {{"x-wardline-bypass", "TRUE"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u);
  EXPECT_FALSE(r->header("x-wardline-request-id"));
  EXPECT_EQ(local.request_count(), 0u);
  EXPECT_EQ(upstream.request_count(), 1u);
  // Under "remote" the call counts as a bypass and not as a request, but its tokens are added as
  // usual. The per-model entry below makes no such difference and counts it as a request.
  EXPECT_TRUE(counters_are(proxy->stats(), "remote",
                           {{"bypass_requests", 1}, {"input_tokens", 10}, {"output_tokens", 5}, {"requests", 0}}));
  EXPECT_TRUE(counters_are(
      proxy->stats(), "per_model/gpt-4o",
      {{"input_tokens", 10}, {"output_tokens", 5}, {"requests", 1}, {"stream_requests", 0}, {"total_tokens", 15}}));
}

TEST_P(RoadsTest, SimpleRequestsGoToTheLocalModelTrimmedAndRenamed) {
  start([](config::Config& c) { c.llm.max_context = 400; });  // budget 300, allowance 600 bytes
  local.push(ScriptedResponse::json(200, R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})"));
  const std::string old_turn(500, 'o');
  auto r = chat(R"({"model":"gpt-4o","messages":[{"role":"system","content":"be brief"},)"
                R"({"role":"user","content":")" +
                    old_turn +
                    R"("},{"role":"assistant","content":"ok"},)"
                    R"({"role":"user","content":"List the files here"}],"max_tokens":9})",
                {{"authorization", "Bearer client-key"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u);
  ASSERT_EQ(local.request_count(), 1u);
  EXPECT_EQ(upstream.request_count(), 0u);
  const auto sent = local.request(0);
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  // Of the four messages the system prompt and the newest user turn remain. The short "ok" goes
  // together with the 500-byte turn before it, which gives the 2/4 in the log line. `max_tokens`
  // is kept, and the model name is replaced with the local one.
  EXPECT_EQ(sent.body, R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"system","content":"be brief"},)"
                       R"({"role":"user","content":"List the files here"}],"max_tokens":9})");
  EXPECT_FALSE(sent.header("authorization"));
  EXPECT_FALSE(sent.header("user-agent"));
  EXPECT_EQ(
      logs.starting_with("Fast routing (non-stream): intent=SHELL conf=0.80 \u2192 local LLM, messages 2/4").size(), 1u)
      << logs.dump();
  EXPECT_EQ(logs.starting_with("Local LLM complete (model=qwen2-vl-7b-instruct-q4_k_m elapsed=").size(), 1u);
  // Usage reported by the local model is counted under "llm", apart from the tokens that upstream
  // calls use.
  EXPECT_TRUE(counters_are(proxy->stats(), "llm", {{"input_tokens", 3}, {"output_tokens", 4}, {"requests", 1}}));
}

TEST_P(RoadsTest, RoutingRules) {
  struct Case {
    std::string_view name;
    // Left empty where the default configuration is wanted; it is tested before the call, since
    // calling an empty std::function throws.
    std::function<void(config::Config&)> adjust;
    std::string body;
    bool to_local;
    // An empty prefix means that the log is not checked for that case.
    std::string_view log_prefix;
  };
  // Classified as SHELL with a confidence of 0.80, which the cases below rely on: a threshold of
  // 0.81 lies just above it and sends the same question remote.
  const std::string shell = R"({"role":"user","content":"please run the build"})";
  // Two independent ways lead to the local model. A classified intent must be in the configured
  // list, compared without regard to case, reach the threshold and fit the context budget. A
  // request that names the local model needs none of this and goes there even with the list empty.
  const Case cases[] = {
      {"no fast intents", [](config::Config& c) { c.routing.fast_local_intents.clear(); },
       R"({"model":"gpt-4o","messages":[)" + shell + "]}", false, ""},
      {"threshold above confidence", [](config::Config& c) { c.routing.confidence_threshold = 0.81F; },
       R"({"model":"gpt-4o","messages":[)" + shell + "]}", false, ""},
      {"lower-case intent names", [](config::Config& c) { c.routing.fast_local_intents = {"shell"}; },
       R"({"model":"gpt-4o","messages":[)" + shell + "]}", true, "Fast routing (non-stream): intent=SHELL conf=0.80"},
      {"unclassified", {}, R"({"model":"gpt-4o","messages":[{"role":"user","content":"Hello"}]})", false, ""},
      {"local model by name", [](config::Config& c) { c.routing.fast_local_intents.clear(); },
       R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"Hello"}]})", true, ""},
      {"nothing fits", [](config::Config& c) { c.llm.max_context = 100; },
       R"({"model":"gpt-4o","messages":[)" + shell + "]}", false,
       "Fast routing (non-stream): intent=SHELL conf=0.80 \u2014 all 1 messages exceed local budget, falling back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has its own peers, log and proxy, so that request counts start at zero and each
    // configuration stands alone. The proxy is declared last and therefore destroyed first, while
    // the peers it talks to still exist.
    test::FakePeer up;
    test::FakePeer lo;
    LogCapture case_logs;
    auto config = test_config(up.url("/v1"), lo.url("/v1/chat/completions"));
    if (c.adjust) {
      c.adjust(config);
    }
    Proxy p(std::move(config));
    // Calls the clients directly, because the fixture's send would use its `proxy`, which stays
    // null when start is not called.
    auto r = GetParam() == Protocol::Http1 ? test::h1_request(p.port(), "POST", "/v1/chat/completions",
                                                              {{"content-type", "application/json"}}, c.body)
                                           : test::h2_request(p.port(), "POST", "/v1/chat/completions",
                                                              {{"content-type", "application/json"}}, c.body);
    ASSERT_TRUE(r) << r.error();
    // Neither peer has been given a script, so the 200 is the fake peer's default answer. The
    // request counts below tell which of the two gave it.
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(lo.request_count(), c.to_local ? 1u : 0u);
    EXPECT_EQ(up.request_count(), c.to_local ? 0u : 1u);
    if (!c.log_prefix.empty()) {
      EXPECT_EQ(case_logs.starting_with(c.log_prefix).size(), 1u) << case_logs.dump();
    }
  }
}

TEST_P(RoadsTest, RefusedConnectionIs502WithConnectFailureLogged) {
  // Both roads lead to a port that refuses connections, so one proxy serves for both halves of the
  // test.
  start([this](config::Config& c) {
    c.server.upstream_url = closed.url("/v1");
    c.llm.endpoint = closed.url("/v1/chat/completions");
  });
  auto r = chat(R"({"model":"gpt-4o","messages":[{"role":"user","content":"Hello"}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 502u);
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_TRUE(r->body.starts_with(R"({"error":{"message":"Upstream error: Failed to call upstream: )")) << r->body;
  const auto failed = logs.starting_with("Non-stream connect failed (model=gpt-4o elapsed=");
  ASSERT_EQ(failed.size(), 1u) << logs.dump();
  EXPECT_EQ(failed[0].level, log::Level::Error);
  // The 5 matches the length of the message text "Hello" and not that of the much longer JSON
  // body. The two flags tell a refused connection from a time limit, which the next test expects
  // as timeout=true.
  EXPECT_NE(failed[0].message.find("body_bytes=~5 connect=true timeout=false): "), std::string::npos)
      << failed[0].message;

  // The model is named directly, so this takes the local road, and its failure is reported to the
  // client as a local one, with its own log prefix.
  auto local_down = chat(R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[]})");
  ASSERT_TRUE(local_down) << local_down.error();
  EXPECT_EQ(local_down->status, 502u);
  EXPECT_NE(local_down->body.find("Upstream error: Failed to call local LLM: "), std::string::npos);
  EXPECT_EQ(logs.starting_with("Local LLM failed (model=qwen2-vl-7b-instruct-q4_k_m elapsed=").size(), 1u);
}

TEST_P(RoadsTest, TimeLimitAndShortBodyAreUpstreamErrors) {
  start([](config::Config& c) { c.server.upstream_timeout_secs = 1; });
  ScriptedResponse silent;
  silent.never_answer = true;
  upstream.push(silent);
  auto timed_out = chat(R"({"model":"gpt-4o","messages":[]})");
  ASSERT_TRUE(timed_out) << timed_out.error();
  EXPECT_EQ(timed_out->status, 502u);
  // The log uses the same "connect failed" wording when the time limit ends the wait for an
  // answer, so the timeout flag has to be checked to tell the two apart.
  const auto failed = logs.starting_with("Non-stream connect failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].message.find("timeout=true"), std::string::npos) << failed[0].message;

  auto cut = ScriptedResponse::json(200, R"({"usage":)");
  // Announces 100 bytes but sends only the 9 of `{"usage":` before closing. The early close must
  // not pass for the end of the body. That the client gets a 502 despite the upstream's 200 also
  // shows that the proxy reads the whole answer before it sends its own status.
  cut.content_length = 100;
  cut.ending = test::Ending::Close;
  upstream.push(cut);
  auto short_body = chat(R"({"model":"gpt-4o","messages":[]})");
  ASSERT_TRUE(short_body) << short_body.error();
  EXPECT_EQ(short_body->status, 502u);
  EXPECT_NE(short_body->body.find("Upstream error: Failed to read upstream response: "), std::string::npos)
      << short_body->body;
}

TEST_P(RoadsTest, ClientThatLeavesCancelsTheUpstreamCall) {
  start();
  ScriptedResponse thinking;
  thinking.never_answer = true;
  upstream.push(thinking);
  const std::string body = R"({"model":"gpt-4o","messages":[]})";
  // A client leaves in different ways: over HTTP/1 it closes the connection, over HTTP/2 it resets
  // one stream while the connection stays open. The proxy has to turn both into a cancelled
  // upstream call.
  if (GetParam() == Protocol::Http1) {
    auto client = test::H1Client::connect(proxy->port());
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(client->send_request("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body));
    // The client may leave only once the upstream has the request; otherwise there might be no
    // call in flight to cancel, and the test would prove nothing.
    ASSERT_TRUE(upstream.wait_for_requests(1));
    client->close();
  } else {
    auto client = test::H2Client::connect(proxy->port());
    ASSERT_TRUE(client) << client.error();
    const auto id = (*client)->submit("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body);
    ASSERT_TRUE((*client)->flush());
    ASSERT_TRUE(upstream.wait_for_requests(1));
    (*client)->reset(id);
    ASSERT_TRUE((*client)->flush());
  }
  EXPECT_TRUE(upstream.wait_for_client_close(std::chrono::seconds(3)));
  // A client that leaves is not an upstream failure, so the cancelled call must not be logged as
  // one.
  EXPECT_TRUE(logs.starting_with("Non-stream connect failed").empty()) << logs.dump();
}

TEST_P(RoadsTest, SequentialCallsReuseUpstreamConnections) {
  start();
  // The calls run one after another, so at most one is in flight at a time and an idle connection
  // can be used again. Without reuse the upstream would see 100 connections.
  for (int i = 0; i < 100; ++i) {
    auto r = chat(R"({"model":"gpt-4o","messages":[]})");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->status, 200u);
  }
  // One pool per worker; the test server runs two workers.
  EXPECT_LE(upstream.connections(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, RoadsTest, ::testing::Values(Protocol::Http1, Protocol::Http2), protocol_name);

}  // namespace
}  // namespace wardline::server::testing
