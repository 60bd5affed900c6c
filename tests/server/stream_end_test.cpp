// How a streamed answer's end is told and recorded: a stream cut by the
// total time limit is a timeout, and a chat stream ends with its "[DONE]"
// event even when the upstream keeps its body open.
#include <fmt/format.h>

#include "server/proxy_fixture.hpp"

namespace wardline::server::testing {
namespace {

using test::Chunk;
using test::ScriptedResponse;
using StreamEndTest = ProxyTest;

constexpr std::string_view kLocalModel = "qwen2-vl-7b-instruct-q4_k_m";

std::string failures_of(const std::string& metrics, std::string_view kind) {
  const std::string name = fmt::format("wardline_upstream_failures_total{{kind=\"{}\"}} ", kind);
  const auto at = metrics.find(name);
  return at == std::string::npos ? "missing"
                                 : metrics.substr(at + name.size(), metrics.find('\n', at) - at - name.size());
}

TEST_P(StreamEndTest, StreamCutByTheTimeLimitIsATimeout) {
  start([](config::Config& c) { c.server.upstream_timeout_secs = 1; });
  struct Case {
    std::string_view name;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"chat stream", "/v1/chat/completions",
       R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"design a cache"}]})"},
      {"forwarded stream", "/v1/completions", R"({"model":"gpt-3.5-turbo-instruct","prompt":"Say","stream":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rest of the answer never comes.
    upstream.push(ScriptedResponse::sse(
        {Chunk("data: {\"choices\":[]}\n\n"), Chunk("data: [DONE]\n\n", {}, upstream.make_gate())}));
    auto r = send("POST", c.path, {{"content-type", "application/json"}}, c.body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200u);
    EXPECT_FALSE(r->complete);
  }
  const auto metrics = send("GET", "/metrics");
  ASSERT_TRUE(metrics) << metrics.error();
  EXPECT_EQ(failures_of(metrics->body, "timeout"), "2");
  EXPECT_EQ(failures_of(metrics->body, "body"), "0");
}

// The client has the whole answer at "[DONE]": the stream ends there, with no
// failure, and the upstream call is ended.
TEST_P(StreamEndTest, ChatStreamEndsAtDoneThoughTheUpstreamKeepsItsBodyOpen) {
  start();
  struct Case {
    std::string_view name;
    test::FakePeer& peer;
    std::string model;
    std::vector<std::string> events;  // as the peer splits them
  };
  const std::string content = R"(data: {"choices":[{"index":0,"delta":{"content":"Hi"}}]})"
                              "\n\n";
  const std::string usage = R"(data: {"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1}})"
                            "\n\n";
  Case cases[] = {
      {"local", local, std::string(kLocalModel), {content, usage, "data: [DONE]\n\n"}},
      {"remote, the last event split", upstream, "gpt-4o", {content, usage, "data: [DO", "NE]\r\n", "\r\n"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Chunk> chunks(c.events.begin(), c.events.end());
    chunks.emplace_back("data: late\n\n", std::chrono::milliseconds(0), c.peer.make_gate());
    c.peer.push(ScriptedResponse::sse(std::move(chunks)));
    const auto closes = c.peer.client_closes();
    auto r =
        send("POST", "/v1/chat/completions", {{"content-type", "application/json"}},
             fmt::format(R"({{"model":"{}","stream":true,"messages":[{{"role":"user","content":"design a cache"}}]}})",
                         c.model));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200u);
    EXPECT_TRUE(r->complete);
    std::string events;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      if (i != 1) {
        events += c.events[i];  // the usage event the client did not ask for stays here
      }
    }
    EXPECT_EQ(r->body, events);
    EXPECT_TRUE(c.peer.wait_for_client_closes(closes + 1));
  }
  const auto metrics = send("GET", "/metrics");
  ASSERT_TRUE(metrics) << metrics.error();
  for (const auto* kind : {"connect", "timeout", "body", "status_5xx"}) {
    EXPECT_EQ(failures_of(metrics->body, kind), "0") << kind;
  }
  EXPECT_TRUE(counters_are(proxy->stats(), "llm", {{"stream_input_tokens", 3}, {"stream_output_tokens", 1}}));
}

INSTANTIATE_TEST_SUITE_P(Protocols, StreamEndTest, ::testing::Values(Protocol::Http1, Protocol::Http2), protocol_name);

}  // namespace
}  // namespace wardline::server::testing
