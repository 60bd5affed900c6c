// The streaming roads: bytes through the tap, timing, accounting, the local
// overflow fallback, failures and cancellation.
#include <fmt/format.h>

#include "json/reader.hpp"
#include "server/proxy_fixture.hpp"

namespace wardline::server::testing {
namespace {

using test::Chunk;
using test::ScriptedResponse;
using StreamTest = ProxyTest;

// Sends streamed chat requests through a running proxy placed between scripted peers, and checks
// what the client receives, what the peers were sent, and what the counters and the log record.
// Answers are queued on a peer before the request that will take them, and a gate holds back a
// chunk until the test releases it. Counters that are settled at a stream's end are read only
// after its closing log line has appeared. Most tests share the fixture's proxy; those that loop
// over cases build their own peers, log capture and proxy, so that each case starts from zero.
constexpr std::string_view kStreamRequest =
    R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"Hello"}]})";
// Here the client itself asks for the usage event, so the event must reach it; with the request
// above it is held back.
constexpr std::string_view kUsageStreamRequest =
    R"({"model":"gpt-4o","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"user","content":"Hello"}]})";
// Naming the local model sends the request to the local server by name, and such a stream does not
// fall back to a remote one.
constexpr std::string_view kLocalStreamRequest =
    R"({"model":"qwen2-vl-7b-instruct-q4_k_m","stream":true,"messages":[{"role":"user","content":"Hello"}]})";

// The empty "choices" list is what marks the event as a pure usage event, which may be kept from a
// client that did not ask for it.
std::string usage_event(int prompt, int completion) {
  return "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":" + std::to_string(prompt) +
         ",\"completion_tokens\":" + std::to_string(completion) + "}}\n\n";
}

TEST_P(StreamTest, EventsPassThroughUnchangedAndUsageIsCounted) {
  start();
  // The usage event is split across chunks, with CRLF line ends elsewhere.
  const std::string usage = usage_event(21, 9);
  // The split after 20 bytes falls right behind `"choices":[],`, so the usage is visible only once
  // both chunks are joined. The later event, with its prompt count written as 12.0, must pass
  // through but leave the counted 21 and 9 alone.
  std::vector<Chunk> events = {Chunk("data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\r\n\r\n"),
                               Chunk(usage.substr(0, 20)), Chunk(usage.substr(20)),
                               Chunk("data: {\"usage\":{\"prompt_tokens\":12.0,\"completion_tokens\":1}}\n\n"),
                               Chunk("data: [DONE]\n\n")};
  std::string whole;
  for (const auto& e : events) {
    whole += e.data;
  }
  upstream.push(ScriptedResponse::sse(events));

  auto r = chat(kUsageStreamRequest, {{"authorization", "Bearer client-key"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u);
  EXPECT_TRUE(r->complete);
  // Nothing may be dropped or rewritten: CRLF line ends stay, and so do both usage events.
  EXPECT_EQ(r->body, whole);
  EXPECT_EQ(r->header("content-type"), "text/event-stream");
  EXPECT_EQ(r->header("cache-control"), "no-cache");
  // Tells a buffering reverse proxy such as nginx to hand on each event at once.
  EXPECT_EQ(r->header("x-accel-buffering"), "no");
  EXPECT_EQ(r->header("access-control-allow-origin"), "*");

  const auto sent = upstream.request(0);
  // Compared as text, so field order counts too: the client sent "messages" last, and the rebuilt
  // request has it before "stream".
  EXPECT_EQ(sent.body, R"({"model":"gpt-4o","messages":[{"role":"user","content":"Hello"}],"stream":true,)"
                       R"("stream_options":{"include_usage":true}})");
  EXPECT_EQ(sent.header("authorization"), "Bearer client-key");

  // The client may see the end of the body before the accounting is finished, so the counters
  // below are read only after this line.
  ASSERT_TRUE(logs.wait_for("Stream complete (model=gpt-4o elapsed="));
  const auto done = logs.starting_with("Stream complete");
  // The logged size covers the whole body, the usage events included.
  EXPECT_NE(done[0].message.find("bytes=" + std::to_string(whole.size()) + ")"), std::string::npos) << done[0].message;
  EXPECT_TRUE(counters_are(
      proxy->stats(), "remote",
      {{"stream_input_tokens", 21}, {"stream_mid_errors", 0}, {"stream_output_tokens", 9}, {"stream_requests", 1}}));
  // Streams have a counter of their own, so "requests" stays at 0. The total is 21 + 9 = 30.
  EXPECT_TRUE(counters_are(
      proxy->stats(), "per_model/gpt-4o",
      {{"input_tokens", 21}, {"output_tokens", 9}, {"requests", 0}, {"stream_requests", 1}, {"total_tokens", 30}}));
}

// Code written for the provider reads choices[0] of every chunk: the usage
// event that only wardline asked for is counted but kept from the client,
// wherever the upstream's chunks split it.
TEST_P(StreamTest, UsageEventTheClientDidNotAskForIsCountedButNotPassed) {
  start();
  const std::string content = "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n";
  // The spaces in the empty list and the "id" in front mean that a search for one fixed spelling
  // of the event would miss it.
  const std::string usage =
      "data: {\"id\":\"x\",\"choices\": [ ],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n\n";
  const std::string done = "data: [DONE]\n\n";
  // A content event whose "choices" is empty text, not an empty list, passes.
  const std::string lookalike = "data: {\"note\":\"\\\"choices\\\":[]\",\"choices\":[{}]}\n\n";
  // The chunk edges avoid the event edges: the first chunk ends with the "dat" of the usage event,
  // and the third joins that event's tail to the first 9 bytes of the next one. The filter has to
  // hold back an unfinished event and then remove exactly its bytes.
  upstream.push(ScriptedResponse::sse({Chunk(content + usage.substr(0, 3)), Chunk(usage.substr(3, 30)),
                                       Chunk(usage.substr(33) + lookalike.substr(0, 9)), Chunk(lookalike.substr(9)),
                                       Chunk(done)}));
  auto r = chat(kStreamRequest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u);
  EXPECT_TRUE(r->complete);
  EXPECT_EQ(r->body, content + lookalike + done);
  // The client sent no stream_options; the proxy adds them, since otherwise the upstream would not
  // report the tokens of a stream.
  EXPECT_EQ(upstream.request(0).body,
            R"({"model":"gpt-4o","messages":[{"role":"user","content":"Hello"}],"stream":true,)"
            R"("stream_options":{"include_usage":true}})");
  ASSERT_TRUE(logs.wait_for("Stream complete (model=gpt-4o elapsed="));
  EXPECT_TRUE(counters_are(proxy->stats(), "per_model/gpt-4o",
                           {{"input_tokens", 3}, {"output_tokens", 4}, {"requests", 0}, {"stream_requests", 1}}));
}

TEST_P(StreamTest, EachEventReachesTheClientBeforeTheNextIsSent) {
  start();
  // The second event waits for this gate. A proxy that collected events before passing them on
  // would never deliver the first one, and the read below would not succeed.
  auto gate = upstream.make_gate();
  upstream.push(ScriptedResponse::sse({Chunk("data: one\n\n"), Chunk("data: two\n\n", {}, gate)}));
  const std::string body(kStreamRequest);
  if (GetParam() == Protocol::Http1) {
    auto client = test::H1Client::connect(proxy->port());
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(client->send_request("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body));
    auto head = client->read_head();
    ASSERT_TRUE(head) << head.error();
    test::TimedChunk chunk;
    ASSERT_EQ(client->read_chunk(chunk), test::H1Client::Piece::Chunk);
    EXPECT_EQ(chunk.data, "data: one\n\n");
    // The gate is still shut, which proves that the first event arrived before the second had been
    // sent.
    EXPECT_FALSE(gate->released());
    // /stats counts an open stream from its head.
    EXPECT_TRUE(counters_are(proxy->stats(), "per_model/gpt-4o", {{"stream_requests", 1}, {"input_tokens", 0}}));
    gate->release();
    ASSERT_EQ(client->read_chunk(chunk), test::H1Client::Piece::Chunk);
    EXPECT_EQ(chunk.data, "data: two\n\n");
    // The body must finish properly after the second event, not merely stop.
    EXPECT_EQ(client->read_chunk(chunk), test::H1Client::Piece::End);
  } else {
    // The same steps over HTTP/2, where the reads go by stream id.
    auto client = test::H2Client::connect(proxy->port());
    ASSERT_TRUE(client) << client.error();
    const auto id = (*client)->submit("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body);
    auto first = (*client)->next_chunk(id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, "data: one\n\n");
    EXPECT_FALSE(gate->released());
    // /stats counts an open stream from its head.
    EXPECT_TRUE(counters_are(proxy->stats(), "per_model/gpt-4o", {{"stream_requests", 1}, {"input_tokens", 0}}));
    gate->release();
    auto second = (*client)->next_chunk(id);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data, "data: two\n\n");
    ASSERT_TRUE((*client)->wait_closed(id));
    // A stream also closes when it is reset, so the end flag is checked as well to show that it
    // ended normally.
    EXPECT_TRUE((*client)->stream(id).end_stream);
  }
}

TEST_P(StreamTest, ClientStreamOptionsAreKeptAndErrorStatusesKeepTheirType) {
  start();
  upstream.push(ScriptedResponse::json(401, R"({"error":"no key"})"));
  // An explicit false must reach the upstream as it is; the proxy adds its own option only when
  // the client gave none.
  auto r = chat(R"({"model":"gpt-4o","stream":true,"stream_options":{"include_usage":false},"messages":[]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 401u);
  // The client asked for a stream, but an error keeps its JSON type and is not labelled as an
  // event stream.
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->body, R"({"error":"no key"})");
  EXPECT_EQ(upstream.request(0).body,
            R"({"model":"gpt-4o","messages":[],"stream":true,"stream_options":{"include_usage":false}})");
  EXPECT_EQ(logs.starting_with("Stream upstream returned non-2xx: 401 Unauthorized (model=gpt-4o local=false)").size(),
            1u)
      << logs.dump();
}

TEST_P(StreamTest, LocalStreamsCountUnderTheLocalModel) {
  start();
  local.push(ScriptedResponse::sse({Chunk(usage_event(4, 6)), Chunk("data: [DONE]\n\n")}));
  // The client names gpt-4o and the wording of its message sends it to the local server, so both
  // the model and the headers have to change on the way.
  auto r = chat(R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"list the files"}]})",
                {{"authorization", "Bearer client-key"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u);
  // Stops the test here if the local server was not called, since the next line reads its first
  // request.
  ASSERT_EQ(local.request_count(), 1u);
  const auto sent = local.request(0);
  // The client's key is meant for its provider and must not be passed to the local server.
  EXPECT_FALSE(sent.header("authorization"));
  EXPECT_EQ(sent.body,
            R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"list the files"}],)"
            R"("stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_EQ(logs.starting_with("Fast routing: intent=SHELL conf=0.80 \u2192 local LLM, messages 1/1").size(), 1u);
  ASSERT_TRUE(logs.wait_for("Stream complete (model=qwen2-vl-7b-instruct-q4_k_m"));
  // The plain counters stay at zero while the stream counters take the tokens; the total covers
  // both kinds, here 4 + 6 = 10.
  EXPECT_TRUE(counters_are(proxy->stats(), "llm",
                           {{"input_tokens", 0},
                            {"output_tokens", 0},
                            {"requests", 0},
                            {"stream_input_tokens", 4},
                            {"stream_output_tokens", 6},
                            {"stream_requests", 1},
                            {"total_tokens", 10}}));
}

// A stream the router sent local falls back on a context overflow or a
// refusal; one that named the local model never leaves: the client gets the
// local server's answer.
TEST_P(StreamTest, LocalRefusals) {
  // Overflow and refusal are kept apart because both cause a fallback, but only an overflow is
  // checked for the fallback log lines.
  struct Case {
    std::string_view name;
    ScriptedResponse local_answer;
    bool overflow;
    bool refusal;
  };
  // The 400 answers differ only in their text. Naming the context alone, as in "unknown field:
  // context", is no overflow, while "exceeds" with "tokens" or "full" with "context" is, in any
  // letter case.
  const Case cases[] = {
      {"400 without overflow", ScriptedResponse::json(400, R"({"error":"bad grammar"})"), false, false},
      {"400 with overflow", ScriptedResponse::json(400, R"({"error":"prompt exceeds the context"})"), true, false},
      // A word of excess with the context or the tokens marks an overflow.
      {"400 naming only exceed", ScriptedResponse::json(400, R"({"error":"prompt exceeds 4096 tokens"})"), true, false},
      {"400 saying the context is full", ScriptedResponse::json(400, R"({"error":"context window is full"})"), true,
       false},
      {"400 naming only the context", ScriptedResponse::json(400, R"({"error":"unknown field: context"})"), false,
       false},
      {"400 in capitals", ScriptedResponse::json(400, R"({"error":"EXCEEDS THE CONTEXT"})"), true, false},
      {"503", ScriptedResponse::json(503, R"({"error":"loading"})"), false, true},
  };
  constexpr std::string_view kFastLocalStreamRequest =
      R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"list the files"}]})";
  // Every answer is tried both ways, so the same overflow must stay local for a named model and
  // leave for a routed one.
  for (const bool named : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (named ? ", named" : ", fast local"));
      test::FakePeer up;
      test::FakePeer lo;
      // Declared after the peers and before the proxy, so the proxy is destroyed first, while the
      // log capture and both peers still exist.
      LogCapture case_logs;
      auto config = test_config(up.url("/v1"), lo.url("/v1/chat/completions"));
      // This upstream also offers the local model's name, so a named request that stays local does
      // so by rule and not because no remote could take it.
      config.upstreams = {{"main", up.url("/main"), "sk-up", std::nullopt, {"qwen2-vl-7b-instruct-q4_k_m", "gpt-4o"}}};
      Proxy p(std::move(config));
      lo.push(c.local_answer);
      // Queued even where no fallback is expected: a wrong one would then get an answer and show
      // up in the request count.
      up.push(ScriptedResponse::sse({Chunk("data: [DONE]\n\n")}));
      const test::Fields headers = {{"content-type", "application/json"}, {"authorization", "Bearer client-key"}};
      const std::string_view body = named ? kLocalStreamRequest : kFastLocalStreamRequest;
      // The fixture's chat helper talks to the fixture's own proxy, so these requests go straight
      // to the port of this one.
      auto r = GetParam() == Protocol::Http1
                   ? test::h1_request(p.port(), "POST", "/v1/chat/completions", headers, body)
                   : test::h2_request(p.port(), "POST", "/v1/chat/completions", headers, body);
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(lo.request_count(), 1u);
      // For the 503 answer a fast-local stream gives !false && (false || true), a fallback, while
      // a named one stays local. The 400 "bad grammar" answer falls back in neither case.
      const bool falls_back = !named && (c.overflow || c.refusal);
      EXPECT_EQ(up.request_count(), falls_back ? 1u : 0u);
      if (falls_back) {
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->header("content-type"), "text/event-stream");
        EXPECT_EQ(r->header("x-wardline-route"), "fallback-remote");
        const auto sent = up.request(0);
        EXPECT_EQ(sent.target, "/main/chat/completions");
        // The key configured for the upstream takes the place of the one the client sent.
        EXPECT_EQ(sent.header("authorization"), "Bearer sk-up");
        // The fallback carries the model the client asked for, not the local name that the first
        // attempt was sent under.
        EXPECT_EQ(sent.body, R"({"model":"gpt-4o","messages":[{"role":"user","content":"list the files"}],)"
                             R"("stream":true,"stream_options":{"include_usage":true}})");
      } else {
        // Without a fallback the client gets the local server's own status and body, unchanged.
        EXPECT_EQ(r->status, c.local_answer.status);
        EXPECT_EQ(r->header("content-type"), "application/json");
        EXPECT_EQ(r->body, c.local_answer.body);
      }
      if (falls_back && c.overflow) {
        EXPECT_EQ(case_logs.starting_with("Context overflow \u2014 falling back to remote for model=gpt-4o").size(),
                  1u);
        EXPECT_EQ(case_logs
                      .starting_with("Fallback request: url=" + up.url("/main/chat/completions") +
                                     " model=gpt-4o auth_source=upstream-config")
                      .size(),
                  1u)
            << case_logs.dump();
        EXPECT_EQ(case_logs.starting_with("Fallback to remote succeeded: status=200 OK").size(), 1u);
      }
      if (c.local_answer.status == 400) {
        // The log names the model the client asked for, even though the local server was called
        // under its own. Each 400 is logged, whether or not a fallback follows.
        const std::string_view model = named ? "qwen2-vl-7b-instruct-q4_k_m" : "gpt-4o";
        EXPECT_EQ(
            case_logs.starting_with(fmt::format("Local LLM 400 (model={}): {}", model, c.local_answer.body)).size(),
            1u);
      }
    }
  }
}

TEST_P(StreamTest, FailedFallbackPassesItsStatusAndBody) {
  start();
  local.push(ScriptedResponse::json(400, R"({"error":"the prompt exceeds the context length"})"));
  upstream.push(ScriptedResponse::json(429, R"({"error":"slow down"})"));
  auto r = chat(R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"list the files"}]})");
  ASSERT_TRUE(r) << r.error();
  // Once the fallback has been tried, its answer is the one that counts: the client sees the
  // remote 429 and nothing of the local 400.
  EXPECT_EQ(r->status, 429u);
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->body, R"({"error":"slow down"})");
  // Neither the client nor the configuration supplied a key for this request, which the log
  // reports as "none".
  EXPECT_EQ(logs.starting_with("Fallback request: url=" + upstream.url("/v1/chat/completions") +
                               " model=gpt-4o auth_source=none")
                .size(),
            1u);
  EXPECT_EQ(logs.starting_with(R"(Fallback to remote failed: status=429 Too Many Requests body={"error":"slow down"})")
                .size(),
            1u)
      << logs.dump();
}

TEST_P(StreamTest, MidStreamResetEndsTheResponseAbnormally) {
  start();
  // The unfinished line held back to look for the usage event goes out before the break.
  auto broken = ScriptedResponse::sse({Chunk("data: {\"choices\":[]}\n\n"), Chunk("data: {\"choices\":[{\"del")});
  // The connection breaks after the second chunk, which stops in the middle of a line.
  broken.ending = test::Ending::Reset;
  upstream.push(broken);
  auto r = chat(kStreamRequest);
  ASSERT_TRUE(r) << r.error();
  // The client must be able to tell a broken answer from a finished one, so the response may not
  // be closed as if it were whole.
  EXPECT_FALSE(r->complete);
  // An HTTP/2 reset may discard data that is still on its way, so the exact bytes are compared for
  // HTTP/1 only.
  if (GetParam() == Protocol::Http1) {
    EXPECT_EQ(r->body, "data: {\"choices\":[]}\n\ndata: {\"choices\":[{\"del");
  }
  ASSERT_TRUE(logs.wait_for("Stream mid-response disconnect (model=gpt-4o elapsed=")) << logs.dump();
  EXPECT_TRUE(counters_are(proxy->stats(), "remote", {{"stream_mid_errors", 1}}));
}

TEST_P(StreamTest, ClientThatLeavesCancelsTheUpstreamStream) {
  // The client leaves once while the upstream has not answered at all, and once in the middle of a
  // running stream.
  for (bool before_head : {true, false}) {
    SCOPED_TRACE(before_head ? "before the head" : "mid-stream");
    test::FakePeer up;
    LogCapture case_logs;
    Proxy p(test_config(up.url("/v1"), local.url("/v1/chat/completions")));
    auto gate = up.make_gate();
    if (before_head) {
      ScriptedResponse thinking;
      // The peer takes the request and stays silent, which keeps the proxy waiting for the
      // response head.
      thinking.never_answer = true;
      up.push(thinking);
    } else {
      up.push(ScriptedResponse::sse({Chunk("data: one\n\n"), Chunk("data: two\n\n", {}, gate)}));
    }
    const std::string body(kStreamRequest);
    if (GetParam() == Protocol::Http1) {
      auto client = test::H1Client::connect(p.port());
      ASSERT_TRUE(client) << client.error();
      ASSERT_TRUE(client->send_request("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body));
      if (before_head) {
        // Leaving earlier could mean that no upstream call exists yet, and then there would be
        // nothing to cancel.
        ASSERT_TRUE(up.wait_for_requests(1));
      } else {
        // With the head read, the stream is known to be running; the gate keeps it from finishing
        // by itself.
        ASSERT_TRUE(client->read_head());
      }
      client->close();
    } else {
      auto client = test::H2Client::connect(p.port());
      ASSERT_TRUE(client) << client.error();
      const auto id = (*client)->submit("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body);
      if (before_head) {
        // The request has to be written out before the wait, because nothing is read on this path
        // that would drive the connection.
        ASSERT_TRUE((*client)->flush());
        ASSERT_TRUE(up.wait_for_requests(1));
      } else {
        ASSERT_TRUE((*client)->next_chunk(id));
      }
      (*client)->reset(id);
      // Sends the reset. Only this stream ends; the client's connection stays open, so the proxy
      // has to react to the stream and not to a closed socket.
      ASSERT_TRUE((*client)->flush());
    }
    // The gate is still shut here, so the close the peer sees comes from the cancellation and not
    // from a finished answer.
    EXPECT_TRUE(up.wait_for_client_close(std::chrono::seconds(3)));
    gate->release();
    // A client that leaves is no upstream failure: no disconnect or connect error is logged, and
    // the error counter below stays at 0.
    EXPECT_TRUE(case_logs.starting_with("Stream mid-response disconnect").empty()) << case_logs.dump();
    EXPECT_TRUE(case_logs.starting_with("Stream connect failed").empty()) << case_logs.dump();
    EXPECT_TRUE(counters_are(p.stats(), "remote", {{"stream_mid_errors", 0}}));
  }
}

TEST_P(StreamTest, ConnectFailuresAnswer502AndProbeTheUpstream) {
  // Nothing listens on the closed port: the probe finds it unreachable.
  start([this](config::Config& c) { c.server.upstream_url = closed.url("/v1"); });
  auto r = chat(kStreamRequest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 502u);
  EXPECT_NE(r->body.find("Upstream error: Failed to call upstream: "), std::string::npos);
  const auto failed = logs.starting_with("Stream connect failed (model=gpt-4o elapsed=");
  // Stops here if the line is missing, because the checks below read failed[0].
  ASSERT_EQ(failed.size(), 1u) << logs.dump();
  // The flags sort the failure: it happened while connecting, not through a timeout or while
  // reading or decoding a body. The size of about 5 matches the text "Hello", not the length of
  // the whole JSON request.
  EXPECT_NE(failed[0].message.find("body_bytes=~5 connect=true timeout=false body=false decode=false): "),
            std::string::npos)
      << failed[0].message;
  EXPECT_NE(failed[0].message.find(" | debug: "), std::string::npos);
  // The probe may finish after the client has its 502, so its line is waited for before the probes
  // are counted.
  ASSERT_TRUE(logs.wait_for("TCP probe " + closed.address() + " \u2192 unreachable: ")) << logs.dump();
  EXPECT_EQ(logs.starting_with("TCP probe").size(), 1u);
}

TEST_P(StreamTest, LocalConnectFailureDoesNotProbe) {
  // Only the local endpoint is out of reach. The request names the local model, so the failure is
  // answered with a 502 instead of a fallback.
  start([this](config::Config& c) { c.llm.endpoint = closed.url("/v1/chat/completions"); });
  auto r = chat(kLocalStreamRequest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 502u);
  EXPECT_EQ(logs.starting_with("Local LLM stream failed (model=qwen2-vl-7b-instruct-q4_k_m elapsed=").size(), 1u);
  // The TCP probe is for remote upstreams; a local server that is down gets only its own log line.
  EXPECT_TRUE(logs.starting_with("TCP probe").empty());
}

// Runs each test above once per protocol. GetParam() gives the protocol to those that drive a
// client by hand.
INSTANTIATE_TEST_SUITE_P(Protocols, StreamTest, ::testing::Values(Protocol::Http1, Protocol::Http2), protocol_name);

}  // namespace
}  // namespace wardline::server::testing
