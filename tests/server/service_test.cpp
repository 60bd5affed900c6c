// Service endpoints, CORS, the origin check and request intake, over both
// client protocols.
#include "base/version.hpp"
#include "json/reader.hpp"
#include "server/proxy_fixture.hpp"

namespace wardline::server::testing {
namespace {

// Compared as one exact string, so the order and spacing of the names matter as well as their
// presence.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

using ServiceTest = ProxyTest;

// Each TEST_P body here runs once per protocol listed at the end of the file, so its expectations
// must hold for both HTTP/1 and HTTP/2.
TEST_P(ServiceTest, HealthAnswersEveryMethodWithCors) {
  start();
  for (std::string_view method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    auto r = send(method, "/health");
    // Stops the test when no response came back, because the lines below dereference r.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200u);
    // The version, model and local URL are read from the code or the running fixture, so they may
    // change freely. The window of 8192 and the key order are written out, and a change to either
    // must be made here too.
    EXPECT_EQ(r->body, R"({"service":"wardline","status":"healthy","version":")" + std::string(base::kVersion) +
                           R"(","local":"unknown","local_server":{"context_window":8192,"kind":"unknown","model":")" +
                           config::Config{}.llm.model + R"(","url":")" + local.url("/v1/chat/completions") +
                           R"(","window_source":"llm.max_context"}})");
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->header("access-control-allow-origin"), "*");
    EXPECT_EQ(r->header("vary"), kVary);
  }
}

TEST_P(ServiceTest, UnknownPathsAre404WithAnErrorClientsRead) {
  start();
  // Each path is close to something real: a trailing slash, a bare prefix, or one extra letter
  // after /stats. All must miss, so a prefix match in the router would fail here.
  for (std::string_view path : {"/health/", "/index.html", "/v1", "/statsx"}) {
    SCOPED_TRACE(path);
    auto r = send("GET", path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 404u);
    // The j delimiter is needed because the message puts a closing parenthesis right before a
    // quote, which would end a plain raw string early.
    EXPECT_EQ(r->body, R"j({"error":{"message":"Invalid URL (GET )j" + std::string(path) +
                           R"j()","type":"not_found_error","param":null,"code":"NOT_FOUND"}})j");
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->header("access-control-allow-origin"), "*");
    EXPECT_EQ(r->header("vary"), kVary);
  }
}

TEST_P(ServiceTest, OptionsIsAnsweredByTheCorsLayer) {
  start();
  for (std::string_view path : {"/v1/chat/completions", "/nowhere"}) {
    SCOPED_TRACE(path);
    // No origins are configured in this test, so the foreign origin is answered like any other,
    // and the unknown path gets 200 rather than 404.
    auto r = send("OPTIONS", path, {{"origin", "https://evil.example"}, {"access-control-request-method", "POST"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("access-control-allow-origin"), "*");
    EXPECT_EQ(r->header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(r->header("access-control-allow-headers"), "*");
    EXPECT_EQ(r->header("vary"), kVary);
  }
  // One of the paths is the chat endpoint, so zero counts show that the OPTIONS request never
  // became a chat.
  EXPECT_EQ(proxy->state().requests_processed->read(), 0u);
  EXPECT_EQ(upstream.request_count(), 0u);
}

TEST_P(ServiceTest, ForeignOriginsAreRefusedBeforeAnyHandler) {
  // Listing one origin is what makes the chat below fail; the loopback origins further down pass
  // without being listed.
  start([](config::Config& c) { c.server.allowed_origins = {"https://ok.example"}; });
  auto refused = chat(R"({"model":"m","messages":[]})", {{"origin", "https://evil.example"}});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 403u);
  EXPECT_EQ(refused->header("content-type"), "application/json");
  EXPECT_EQ(refused->body,
            R"({"error":{"message":"Origin not allowed: https://evil.example","type":"permission_error",)"
            R"("param":null,"code":"ORIGIN_NOT_ALLOWED"}})");
  EXPECT_EQ(proxy->state().requests_processed->read(), 0u);
  EXPECT_EQ(upstream.request_count(), 0u);
  // The size is compared with 1, so both a missing and a repeated log line fail.
  EXPECT_EQ(logs.starting_with("Refused POST /v1/chat/completions from origin https://evil.example").size(), 1u);

  // Two loopback origins with different ports, then the listed one: the refusal must not spread to
  // local pages.
  for (std::string_view origin : {"http://localhost:3000", "http://127.0.0.1:8080", "https://ok.example"}) {
    SCOPED_TRACE(origin);
    auto r = send("GET", "/health", {{"origin", std::string(origin)}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200u);
  }
}

// A web page on a foreign name that resolves to 127.0.0.1 (DNS rebinding)
// sends no Origin on its own GETs; only its Host gives it away.
TEST_P(ServiceTest, ForeignHostsAreRefusedBeforeAnyHandler) {
  // Written in mixed case with port 9999, while the table sends "wardline.lan:8080" and expects it
  // to pass: neither case nor port takes part in the match.
  start([](config::Config& c) { c.server.allowed_hosts = {"Wardline.LAN:9999"}; });
  struct Case {
    std::string_view host;
    bool allowed;
  };
  // The allowed rows cover case, a trailing dot, names under .localhost, the 127 range and IPv6
  // loopback. The refused ones include names that merely begin with an allowed host, such as
  // "localhost.evil.example", so matching on a prefix would fail, and [::2], which is one off
  // loopback.
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST:8080", true},
      {"localhost.", true},
      {"app.localhost:5173", true},
      {"127.0.0.1:8080", true},
      {"127.9.8.7", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"wardline.lan:8080", true},
      {"evil.example", false},
      {"evil.example.", false},
      {"evil.example:8080", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"[::2]:8080", false},
  };
  // HTTP/2 carries the host as ":authority", which the session hands on as Host.
  const std::string host_field = GetParam() == Protocol::Http1 ? "host" : ":authority";
  for (const auto& c : cases) {
    for (std::string_view path : {"/stats", "/v1/models"}) {
      SCOPED_TRACE(std::string(c.host) + " " + std::string(path));
      auto r = send("GET", path, {{host_field, std::string(c.host)}});
      ASSERT_TRUE(r) << r.error();
      if (c.allowed) {
        EXPECT_EQ(r->status, 200u) << r->body;
        // The remaining checks describe a refusal, so allowed hosts skip them.
        continue;
      }
      EXPECT_EQ(r->status, 403u);
      EXPECT_EQ(r->header("content-type"), "application/json");
      // The host is echoed as it was sent, including its port or trailing dot, even though
      // matching ignores them.
      EXPECT_EQ(r->body, R"({"error":{"message":"Host not allowed: )" + std::string(c.host) +
                             R"(","type":"permission_error","param":null,"code":"HOST_NOT_ALLOWED"}})");
      // Refusals carry the CORS header too; without it a browser would hide the error body from
      // the page.
      EXPECT_EQ(r->header("access-control-allow-origin"), "*");
    }
  }
  // Three refused rows begin with evil.example and each is sent to two paths, but the port and the
  // path in this prefix leave exactly one matching line.
  const auto refused = logs.starting_with("Refused GET /stats for host evil.example:8080: not allowed");
  ASSERT_EQ(refused.size(), 1u) << logs.dump();
  EXPECT_EQ(refused[0].level, log::Level::Warn);

  // Nothing behind the check runs: no chat is counted or forwarded, and the
  // CORS layer does not answer a preflight.
  auto chat_refused = chat(R"({"model":"m","messages":[]})", {{host_field, "evil.example"}});
  ASSERT_TRUE(chat_refused) << chat_refused.error();
  EXPECT_EQ(chat_refused->status, 403u);
  // The same method and path get 200 in the OPTIONS test above, so a 403 here shows that the host
  // check comes before the CORS layer.
  auto preflight = send("OPTIONS", "/v1/chat/completions", {{host_field, "evil.example"}});
  ASSERT_TRUE(preflight) << preflight.error();
  EXPECT_EQ(preflight->status, 403u);
  EXPECT_EQ(proxy->state().requests_processed->read(), 0u);
  EXPECT_EQ(upstream.request_count(), 0u);

  if (GetParam() == Protocol::Http1) {
    // HTTP/1.0 needs no Host, and a request without one names no foreign host.
    auto client = test::H1Client::connect(proxy->port());
    ASSERT_TRUE(client) << client.error();
    // Written as raw bytes so that the request has no Host field at all; the empty line ends the
    // headers. HTTP/2 has no counterpart, so this part runs for HTTP/1 only.
    ASSERT_TRUE(client->send("GET /stats HTTP/1.0\r\n\r\n"));
    auto r = client->read_response();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200u);
  }
}

// Sends a host that the test above expects to be refused, so the 200 comes from the star alone.
TEST_P(ServiceTest, AStarInAllowedHostsAnswersEveryHost) {
  start([](config::Config& c) { c.server.allowed_hosts = {"*"}; });
  const std::string host_field = GetParam() == Protocol::Http1 ? "host" : ":authority";
  for (std::string_view path : {"/stats", "/v1/models", "/health"}) {
    SCOPED_TRACE(path);
    auto r = send("GET", path, {{host_field, "evil.example"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200u);
  }
}

TEST_P(ServiceTest, FreshStatsAndModelsReports) {
  start([](config::Config& c) {
    // The two entries are opposites: alpha has a key and a model but no user agent, beta has only
    // a user agent. Together they show how the report writes each optional field when set and when
    // absent.
    c.upstreams = {{"alpha", "https://alpha.example/v1", "sk-secret", std::nullopt, {"gpt-4o"}},
                   {"beta", "http://beta.example/v1", std::nullopt, "agent/1", {}}};
  });
  auto stats = send("POST", "/stats");
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->status, 200u);
  EXPECT_EQ(stats->header("content-type"), "application/json");
  // The zero counters shared by the six groups under "forwarded". It has no braces of its own; the
  // text around each use supplies them.
  const std::string idle =
      R"("cache_read_tokens":0,"cache_write_tokens":0,"input_tokens":0,"output_tokens":0,"requests":0)";
  // Compared byte for byte, with the keys at each level in alphabetical order, so a new counter
  // must be added at its sorted place. The local and upstream URLs come from the fixture at run
  // time.
  const std::string want =
      R"({"forwarded":{"completions":{)" + idle + R"(},"embeddings":{)" + idle +
      R"(},)"
      R"("messages":{)" +
      idle + R"(},"moderations":{)" + idle + R"(},"other":{)" + idle + R"(},"responses":{)" + idle +
      R"(}},"image_pipeline_enabled":true,"llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
      R"("stream_output_tokens":0,"stream_requests":0,"total_tokens":0},"local":{"input_tokens_estimated":0,"requests":0},)"
      R"("local_llm":")" +
      local.url("/v1/chat/completions") +
      R"(","per_model":{},"remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
      R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
      R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},"requests_processed":0,)"
      R"("tool_execution_enabled":true,"upstream":")" +
      upstream.url("/v1") +
      R"(","upstreams":[{"has_api_key":true,"models":["gpt-4o"],"name":"alpha","url":"https://alpha.example/v1",)"
      R"("user_agent":null},{"has_api_key":false,"models":[],"name":"beta","url":"http://beta.example/v1",)"
      R"("user_agent":"agent/1"}]})";
  EXPECT_EQ(stats->body, want);
  // Already implied by the exact match, but it still guards the key if the expected text is edited
  // later. The report shows only has_api_key.
  EXPECT_EQ(stats->body.find("sk-secret"), std::string::npos);

  auto models = send("GET", "/v1/models");
  ASSERT_TRUE(models) << models.error();
  // The local model comes first, then the models the upstreams list. Beta lists none and so adds
  // no entry.
  EXPECT_EQ(
      models->body,
      R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model","owned_by":"wardline-local"},)"
      R"({"created":1700000000,"id":"gpt-4o","object":"model","owned_by":"alpha"}],"object":"list"})");
}

TEST_P(ServiceTest, IntakeRefusalsAreExactAndNotCounted) {
  start();
  struct Case {
    std::string_view name;
    // Sent exactly as given, so an empty list means no content type. The rows with a charset
    // parameter and with a +json suffix both reach the 422 stage, which shows that those types are
    // accepted.
    test::Fields headers;
    std::string body;
    unsigned status;
    std::string want;
    std::string code;
  };
  // Columns count from 1 and point at the last character read. In {"messages":[]} that is the
  // closing brace, column 15; for the role 5 it is the digit at column 34, and for "critic" the
  // closing quote at column 41. A role of the wrong JSON type gives 400, while a string outside
  // the known roles gives 422. The oversized body is one byte past the default limit and gets 413,
  // not a parse error.
  const Case cases[] = {
      {"no content type",
       {},
       R"({"model":"m","messages":[]})",
       415,
       "Expected request with `Content-Type: application/json`",
       "UNSUPPORTED_MEDIA_TYPE"},
      {"text content type",
       {{"content-type", "text/plain"}},
       R"({"model":"m","messages":[]})",
       415,
       "Expected request with `Content-Type: application/json`",
       "UNSUPPORTED_MEDIA_TYPE"},
      {"not json",
       {{"content-type", "application/json"}},
       "{",
       400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1",
       "INVALID_JSON"},
      {"role not a string",
       {{"content-type", "application/json"}},
       R"({"model":"m","messages":[{"role":5}]})",
       400,
       "Failed to parse the request body as JSON: messages[0].role: expected value at line 1 column 34",
       "INVALID_JSON"},
      {"unknown role",
       {{"content-type", "application/json; charset=utf-8"}},
       R"({"model":"m","messages":[{"role":"critic","content":"x"}]})",
       422,
       "Failed to deserialize the JSON body into the target type: messages[0].role: unknown variant `critic`, "
       "expected one of `system`, `user`, `assistant`, `tool`, `developer` at line 1 column 41",
       "INVALID_REQUEST"},
      {"missing model",
       {{"content-type", "application/vnd.api+json"}},
       R"({"messages":[]})",
       422,
       "Failed to deserialize the JSON body into the target type: missing field `model` at line 1 column 15",
       "INVALID_REQUEST"},
      {"too large",
       {{"content-type", "application/json"}},
       std::string(config::Config{}.server.max_json_body_bytes + 1, ' '),
       413,
       "Failed to buffer the request body: length limit exceeded",
       "BODY_TOO_LARGE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send("POST", "/v1/chat/completions", c.headers, c.body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    // The refusal's text, word for word, as the message of the error clients read.
    const auto body = json::parse(r->body);
    ASSERT_TRUE(body && body->find("error")) << r->body;
    const auto& error = *body->find("error");
    // These must be fatal, since the checks below dereference what find returns.
    ASSERT_TRUE(error.find("message") && error.find("code") && error.find("type")) << r->body;
    EXPECT_EQ(error.find("message")->as_string(), c.want);
    EXPECT_EQ(error.find("code")->as_string(), c.code);
    EXPECT_EQ(error.find("type")->as_string(), "invalid_request_error");
    // The field has to be present and null; leaving it out would fail.
    EXPECT_TRUE(error.find("param") && error.find("param")->is_null());
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->header("access-control-allow-origin"), "*");
  }
  // A GET on the chat path goes through the same intake and fails on its missing content type. It
  // is the extra refusal in the log count below: seven rows plus this one make eight.
  auto get = send("GET", "/v1/chat/completions");
  ASSERT_TRUE(get) << get.error();
  EXPECT_EQ(get->status, 415u);
  EXPECT_EQ(proxy->state().requests_processed->read(), 0u);
  EXPECT_EQ(upstream.request_count(), 0u);
  // One warning per refusal, with its status and text.
  EXPECT_EQ(logs.starting_with("Chat request refused: 4").size(), std::size(cases) + 1) << logs.dump();
  EXPECT_EQ(logs.starting_with("Chat request refused: 413 Payload Too Large: Failed to buffer the request body").size(),
            1u)
      << logs.dump();
}

// Without this line none of the TEST_P bodies above would run. A third protocol added here would
// also need a look at host_field, which sends ":authority" for anything other than HTTP/1.
INSTANTIATE_TEST_SUITE_P(Protocols, ServiceTest, ::testing::Values(Protocol::Http1, Protocol::Http2), protocol_name);

}  // namespace
}  // namespace wardline::server::testing
