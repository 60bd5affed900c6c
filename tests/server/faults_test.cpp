// Upstream faults and secrets: the proxy keeps answering, loses nothing and
// never shows a credential.
#include <cstdlib>

#include "json/reader.hpp"
#include "server/proxy_fixture.hpp"

namespace wardline::server::testing {
namespace {

using test::Chunk;
using test::ScriptedResponse;
using FaultsTest = ProxyTest;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_P(FaultsTest, LargeAndTricklingAnswersArriveWhole) {
  start();
  ScriptedResponse big;
  big.headers = {{"Content-Type", "application/json"}};
  big.generated_bytes = 10 * 1024 * 1024;
  upstream.push(big);
  auto r = chat(R"({"model":"gpt-4o","messages":[]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body.size(), 10u * 1024 * 1024);

  std::string events;
  for (int i = 0; i < 20; ++i) {
    events += "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::to_string(i) + "\"}}]}\n\n";
  }
  ScriptedResponse trickle;
  trickle.headers = {{"Content-Type", "text/event-stream"}};
  trickle.body = events;
  trickle.trickle_bytes = 7;
  trickle.trickle_delay = std::chrono::milliseconds(1);
  upstream.push(trickle);
  auto s = chat(R"({"model":"gpt-4o","stream":true,"messages":[]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->complete);
  EXPECT_EQ(s->body, events);
}

TEST_P(FaultsTest, CloseBeforeTheHeadIsAnUpstreamError) {
  start();
  ScriptedResponse closing;
  closing.close_before_head = true;
  upstream.push(closing);
  auto r = chat(R"({"model":"gpt-4o","messages":[]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 502u);
  EXPECT_NE(r->body.find("Failed to call upstream: error sending request for url ("), std::string::npos) << r->body;
  // The proxy goes on serving.
  auto again = chat(R"({"model":"gpt-4o","messages":[]})");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, 200u);
}

TEST_P(FaultsTest, TlsUpstreamsAreVerified) {
  test::FakePeer secure(test::FakePeer::Options{.tls = true});
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted test authority" : "unknown authority");
    std::optional<ScopedEnv> ca;
    if (trusted) {
      ca.emplace("SSL_CERT_FILE", test::FakePeer::ca_file());
    }
    LogCapture case_logs;
    Proxy p(test_config(secure.url("/v1"), local.url("/v1/chat/completions")));
    const test::Fields headers = {{"content-type", "application/json"}};
    const std::string body = R"({"model":"gpt-4o","messages":[]})";
    auto r = GetParam() == Protocol::Http1 ? test::h1_request(p.port(), "POST", "/v1/chat/completions", headers, body)
                                           : test::h2_request(p.port(), "POST", "/v1/chat/completions", headers, body);
    ASSERT_TRUE(r) << r.error();
    if (trusted) {
      EXPECT_EQ(r->status, 200u) << r->body;
    } else {
      EXPECT_EQ(r->status, 502u);
      const auto failed = case_logs.starting_with("Non-stream connect failed");
      ASSERT_EQ(failed.size(), 1u) << case_logs.dump();
      EXPECT_NE(failed[0].message.find("connect=true"), std::string::npos);
      EXPECT_NE(failed[0].message.find("certificate"), std::string::npos) << failed[0].message;
    }
  }
}

TEST_P(FaultsTest, NoCredentialReachesLogsErrorsOrStats) {
  start([&](config::Config& c) {
    c.upstreams = {{"keyed", upstream.url("/v1"), "sk-upstream-SECRET", "ua", {"keyed-model"}},
                   {"down", closed.url("/v1"), "sk-down-SECRET", std::nullopt, {"down-model"}}};
  });
  upstream.set_default(ScriptedResponse::json(200, R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})"));
  local.push(ScriptedResponse::json(400, R"({"error":"context exceeded"})"));
  local.set_default(ScriptedResponse::json(200, "{}"));
  const test::Fields client = {{"authorization", "Bearer client-SECRET"}};
  const std::string requests[] = {
      R"({"model":"keyed-model","messages":[{"role":"user","content":"Hello"}]})",
      R"({"model":"other","messages":[{"role":"user","content":"Hello"}]})",
      R"({"model":"down-model","messages":[{"role":"user","content":"Hello"}]})",
      R"({"model":"down-model","stream":true,"messages":[{"role":"user","content":"Hello"}]})",
      R"({"model":"keyed-model","stream":true,"messages":[{"role":"user","content":"Hello"}]})",
      R"({"model":"qwen2-vl-7b-instruct-q4_k_m","stream":true,"messages":[{"role":"user","content":"Hello"}]})",
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"list the files"}]})",
  };
  std::string answers;
  for (const auto& body : requests) {
    auto r = chat(body, client);
    ASSERT_TRUE(r) << r.error();
    answers += r->body;
    for (const auto& [name, value] : r->headers) {
      answers += value;
    }
  }
  auto bypass = chat(requests[0], {{"authorization", "Bearer client-SECRET"}, {"x-wardline-bypass", "true"}});
  ASSERT_TRUE(bypass) << bypass.error();
  answers += bypass->body;
  ASSERT_TRUE(logs.wait_for("TCP probe"));
  answers += proxy->stats_json();

  EXPECT_EQ(answers.find("SECRET"), std::string::npos) << answers;
  EXPECT_EQ(logs.dump().find("SECRET"), std::string::npos) << logs.dump();
  EXPECT_GT(upstream.request_count(), 0u);
}

// Configured URLs may carry user information; its password shows in no
// failure line, error text or report, and the URL shows as "http://***@host".
TEST_P(FaultsTest, NoUrlPasswordReachesLogsErrorsOrStats) {
  const std::string down = "http://user:url-PASSWORD@" + closed.address() + "/v1";
  const std::string local_url =
      "http://user:url-PASSWORD@127.0.0.1:" + std::to_string(local.port()) + "/v1/chat/completions";
  start([&](config::Config& c) {
    c.server.upstream_url = down;
    c.llm.endpoint = local_url;
    c.upstreams = {{"listed", "https://key:url-PASSWORD@listed.example/v1", std::nullopt, std::nullopt, {"listed"}}};
  });
  ScriptedResponse closing;
  closing.close_before_head = true;
  local.push(closing);                                                         // local, non-stream
  local.push(ScriptedResponse::json(400, R"({"error":"context exceeded"})"));  // fast local stream, overflow
  local.push(closing);                                                         // fast local, falls back
  const std::string local_model = config::Config{}.llm.model;
  struct Road {
    std::string_view name;
    std::string body;
    test::Fields headers;
    std::string_view failure_line;
  };
  const Road roads[] = {
      {"remote non-stream", R"({"model":"gpt-4o","messages":[]})", {}, "Non-stream connect failed"},
      {"bypass", R"({"model":"gpt-4o","messages":[]})", {{"x-wardline-bypass", "true"}}, ""},
      {"local", R"({"model":")" + local_model + R"(","messages":[]})", {}, "Local LLM failed"},
      {"stream", R"({"model":"gpt-4o","stream":true,"messages":[]})", {}, "Stream connect failed"},
      {"fallback",
       R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"list the files"}]})",
       {},
       "Fallback request"},
      {"fast local fallback",
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"list the files"}]})",
       {},
       "Local model failed"},
  };
  std::string answers;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    auto r = chat(road.body, road.headers);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 502u) << r->body;
    EXPECT_NE(r->body.find("(http://***@127.0.0.1:"), std::string::npos) << r->body;
    answers += r->body;
    if (!road.failure_line.empty()) {
      EXPECT_EQ(logs.starting_with(road.failure_line).size(), 1u) << logs.dump();
    }
  }
  ASSERT_TRUE(logs.wait_for("TCP probe"));
  const auto fallback = logs.starting_with("Fallback request: url=");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_TRUE(
      fallback[0].message.starts_with("Fallback request: url=http://***@" + closed.address() + "/v1/chat/completions "))
      << fallback[0].message;

  const std::string stats = proxy->stats_json();
  const auto report = *json::parse(stats);
  EXPECT_EQ(report.find("upstream")->as_string(), "http://***@" + closed.address() + "/v1");
  EXPECT_TRUE(report.find("local_llm")->as_string().starts_with("http://***@127.0.0.1:"));
  EXPECT_EQ(report.find("upstreams")->as_array()[0].find("url")->as_string(), "https://***@listed.example/v1");
  // No whole answer came: none counts as answered, bypassed or not.
  EXPECT_TRUE(counters_are(report, "remote", {{"requests", 0}, {"bypass_requests", 0}}));
  if (report.find("per_model")->find("gpt-4o")) {
    EXPECT_TRUE(counters_are(report, "per_model/gpt-4o", {{"requests", 0}}));
  }
  for (const std::string_view text : {std::string_view(answers), std::string_view(stats)}) {
    EXPECT_EQ(text.find("PASSWORD"), std::string::npos) << text;
  }
  EXPECT_EQ(logs.dump().find("PASSWORD"), std::string::npos) << logs.dump();
}

INSTANTIATE_TEST_SUITE_P(Protocols, FaultsTest, ::testing::Values(Protocol::Http1, Protocol::Http2), protocol_name);

}  // namespace
}  // namespace wardline::server::testing
