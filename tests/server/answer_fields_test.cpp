// Fields of an upstream's (or the local model's) answer that wardline passes
// on: a "content-type" that cannot go to a client turns the answer into a 502
// before anything is sent, on every road that copies it; other copied fields
// that cannot go on are dropped and the answer stands.
#include <fmt/format.h>

#include "server/proxy_fixture.hpp"

namespace wardline::server::testing {
namespace {

using test::ScriptedResponse;
using AnswerFieldsTest = ProxyTest;

// One of two ways a chat case below reaches the local server first; shell_chat gets there with
// gpt-4o and a request to list files.
constexpr std::string_view kLocalModel = "qwen2-vl-7b-instruct-q4_k_m";

// Replaces the whole header list, so this Content-Type is its one entry, fit to pass on or not.
ScriptedResponse typed(unsigned status, std::string content_type, std::string body) {
  ScriptedResponse answer;
  answer.status = status;
  answer.headers = {{"Content-Type", std::move(content_type)}};
  answer.body = std::move(body);
  return answer;
}

TEST_P(AnswerFieldsTest, ContentTypeThatCannotGoOnBecomesA502) {
  start();
  // Two separate reasons to refuse a type: a control byte in a short value of 17 bytes, and plain
  // characters at a length of 20 + 71,680 = 71,700 bytes. The size in the trace message tells
  // which one failed.
  const std::string bad_types[] = {std::string("application/json\x01"),
                                   "application/json; x=" + std::string(70 * 1024, 'a')};
  const std::string shell_chat =
      R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"list the files"}]})";
  const std::string local_chat =
      R"({"model":")" + std::string(kLocalModel) + R"(","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  struct Case {
    std::string_view name;
    bool local_first;  // the local model answers first, with this status and body
    unsigned local_status;
    // Also steers the loop: a body that contains "context" marks the case where the request moves
    // on to the upstream.
    std::string_view local_body;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"chat stream, the upstream's error", false, 0, "", "/v1/chat/completions",
       R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"design a cache"}]})"},
      {"chat stream, the local model's error", true, 404, "", "/v1/chat/completions", local_chat},
      {"chat stream, the local model's refusal read whole", true, 400, R"({"error":"bad"})", "/v1/chat/completions",
       local_chat},
      {"chat stream, the upstream's error after a context overflow", true, 400,
       R"({"error":"exceeds the context size"})", "/v1/chat/completions", shell_chat},
      {"forwarded call", false, 0, "", "/v1/embeddings", R"({"model":"text-embedding-3-small","input":"a"})"},
      {"Responses road, the local model's error", true, 404, "", "/v1/responses",
       R"({"model":"gpt-4o","input":"list the files"})"},
  };
  // All rounds share one proxy and its two scripted servers, so log lines and metrics add up until
  // the checks after the loop.
  for (const auto& c : cases) {
    for (const auto& bad : bad_types) {
      SCOPED_TRACE(::testing::Message() << c.name << ", a type of " << bad.size() << " bytes");
      const auto upstream_before = upstream.request_count();
      if (c.local_first) {
        // On a context overflow the local answer has a good type, since it is only the reason to
        // go upstream; the bad type then sits on the upstream's 429. In the other local cases the
        // local answer itself carries it.
        const bool falls_back = c.local_body.find("context") != std::string_view::npos;
        local.push(falls_back ? ScriptedResponse::json(c.local_status, std::string(c.local_body))
                              : typed(c.local_status, bad, std::string(c.local_body)));
        if (falls_back) {
          upstream.push(typed(429, bad, R"({"error":"slow down"})"));
        }
      } else {
        // The forwarded call gets its bad type on a 200 and the chat call on a 401, so a success
        // is refused just like an error.
        upstream.push(typed(c.path == "/v1/embeddings" ? 200 : 401, bad, R"({"error":"x"})"));
      }
      auto r = send("POST", c.path, {{"content-type", "application/json"}}, c.body);
      ASSERT_TRUE(r) << r.error() << logs.dump();
      // The same 502 whatever status the peer sent: 200, 400, 401, 404 or 429.
      EXPECT_EQ(r->status, 502u);
      // Though most cases ask for a stream, the refusal must arrive as one finished JSON answer,
      // not as a stream cut short.
      EXPECT_TRUE(r->complete);
      EXPECT_EQ(r->header("content-type"), "application/json");
      EXPECT_NE(r->body.find(R"("code":"UPSTREAM_ERROR")"), std::string::npos) << r->body;
      EXPECT_NE(r->body.find("content-type"), std::string::npos) << r->body;
      EXPECT_TRUE(r->header("x-wardline-route")) << "the answer still names its route";
      // A refused local answer must not be retried upstream. The count is compared with the one
      // taken at the start of the round because earlier rounds have used the upstream too.
      if (c.local_first && c.local_body.find("context") == std::string_view::npos) {
        EXPECT_EQ(upstream.request_count(), upstream_before);
      }
    }
  }
  // One line per round: 6 cases times 2 types make 12.
  EXPECT_EQ(logs.starting_with("Upstream answer refused: its content-type").size(),
            std::size(cases) * std::size(bad_types))
      << logs.dump();
  // The failed answers are the upstream's failures.
  const auto metrics = send("GET", "/metrics");
  ASSERT_TRUE(metrics) << metrics.error();
  // The doubled braces print as single ones, so the text sought is {kind="body"} 12. The newline
  // after the number keeps 120 from matching. Refused answers of the local model are part of the
  // 12.
  EXPECT_NE(metrics->body.find(fmt::format("wardline_upstream_failures_total{{kind=\"body\"}} {}\n",
                                           std::size(cases) * std::size(bad_types))),
            std::string::npos)
      << metrics->body;
}

// The provider's fields on a forwarded call are dropped when they cannot go
// on, as on the chat road: the answer itself stands.
TEST_P(AnswerFieldsTest, ProviderFieldThatCannotGoOnIsDroppedFromAForwardedCall) {
  start();
  auto answer = ScriptedResponse::json(200, R"({"data":[]})");
  // The escape ends at the "i", which is no hex digit, so the value is "req", a control byte and
  // "id".
  answer.headers.emplace_back("x-request-id", "req\x01id");
  // Digits alone are valid here, so only the length of 9,000 can be the reason to drop this field.
  answer.headers.emplace_back("x-ratelimit-remaining-requests", std::string(9000, '9'));
  // The field that must survive: it shows that dropping works field by field and does not strip
  // the rest.
  answer.headers.emplace_back("retry-after", "1");
  upstream.push(answer);
  auto r = send("POST", "/v1/embeddings", {{"content-type", "application/json"}}, R"({"model":"m","input":"a"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, R"({"data":[]})");
  EXPECT_EQ(r->header("content-type"), "application/json");
  // The id must be absent under both names, so it is not passed on under the second one either.
  EXPECT_FALSE(r->header("x-request-id"));
  EXPECT_FALSE(r->header("x-wardline-request-id"));
  EXPECT_FALSE(r->header("x-ratelimit-remaining-requests"));
  EXPECT_EQ(r->header("retry-after"), "1");
}

// Without this the TEST_P bodies would not run. Two tests over two protocols make four runs.
INSTANTIATE_TEST_SUITE_P(Protocols, AnswerFieldsTest, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         protocol_name);

}  // namespace
}  // namespace wardline::server::testing
