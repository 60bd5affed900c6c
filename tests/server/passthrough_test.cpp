// Requests as real clients send them reach every peer whole, and the headers
// that clients and providers rely on pass both ways.
#include <fmt/format.h>

#include "json/reader.hpp"
#include "server/proxy_fixture.hpp"
#include "support/client_bodies.hpp"

namespace wardline::server::testing {
namespace {

using test::Chunk;
using test::ScriptedResponse;
using PassthroughTest = ProxyTest;

// Bad text is reported here with its content, and the caller gets a default value instead of a
// dereferenced error.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// What a road may change, applied to the body the client sent.
enum class Road { Remote, Bypass, Stream, Local };

// Works out what the peer should receive from the text the client sent. Optional nulls are dropped
// on all four roads; beyond that Remote and Bypass change nothing, Stream touches stream_options,
// and Local touches the model and the roles.
json::Value expected_arrival(std::string_view sent, Road road, const config::Config& config) {
  auto want = test::without_optional_nulls(parsed(sent));
  auto& request = want.as_object();
  if (road == Road::Stream) {
    // wardline asks for the usage report; other stream options stay.
    auto& options = request["stream_options"];
    // Looking the key up creates it when absent, so a missing stream_options and a client's null
    // both end here and become an object.
    if (!options.is_object()) {
      options = json::Object{};
    }
    // An include_usage the client set itself, even false, stays as it was.
    if (options.find("include_usage") == nullptr) {
      options.as_object()["include_usage"] = true;
    }
  }
  if (road == Road::Local) {
    request["model"] = config.llm.model;
    for (auto& message : request["messages"].as_array()) {
      auto& role = message.as_object()["role"];
      if (role == json::Value("developer")) {
        role = "system";
      }
    }
  }
  return want;
}

// The client's body, sent on one road (a stream asks for it, the local road
// names the local model).
std::string as_sent(std::string_view body, Road road, const config::Config& config) {
  // Parsed and written again, so the proxy gets normalized JSON and not the client's own spacing.
  // Bypass has no branch, since it is chosen by a header and not by the body.
  auto value = parsed(body);
  auto& request = value.as_object();
  if (road == Road::Stream) {
    request["stream"] = true;
  }
  if (road == Road::Local) {
    request["model"] = config.llm.model;
  }
  return json::write(value);
}

// Crosses the client bodies with the four roads. What the peer recorded is compared with
// expected_arrival(), which starts from the same text that was sent, so a field the proxy lost,
// added or altered shows up.
TEST_P(PassthroughTest, EveryClientBodyArrivesWholeOnEveryRoad) {
  // No fast routing: each body takes the road chosen here.
  start([](config::Config& c) { c.routing.fast_local_intents.clear(); });
  const auto& config = proxy->state().config;
  for (const Road road : {Road::Remote, Road::Bypass, Road::Stream, Road::Local}) {
    for (const auto& c : test::kClientBodies) {
      SCOPED_TRACE(std::string(c.name) + " on road " + std::to_string(static_cast<int>(road)));
      const std::string body = as_sent(c.body, road, config);
      auto& peer = road == Road::Local ? local : upstream;
      // The peers keep their requests for the whole test, so the count before the call is also the
      // index of the request it will make.
      const std::size_t before = peer.request_count();
      if (road == Road::Stream) {
        peer.push(ScriptedResponse::sse({Chunk("data: [DONE]\n\n")}));
      } else {
        peer.push(ScriptedResponse::json(200, R"({"choices":[]})"));
      }
      test::Fields headers;
      if (road == Road::Bypass) {
        headers.emplace_back("x-wardline-bypass", "true");
      }
      auto r = chat(body, headers);
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->status, 200u) << r->body;
      // Exactly one more: a retry, or a road other than the chosen one, fails here before the
      // bodies are compared.
      ASSERT_EQ(peer.request_count(), before + 1);
      // Written back out, equal values compare as equal texts (keys sorted).
      EXPECT_EQ(json::write(parsed(peer.request(before).body)), json::write(expected_arrival(body, road, config)));
    }
  }
}

// Provider headers have to survive on remote answers, whole or streamed, accepted or refused,
// while the local road lets none of them through in either direction.
TEST_P(PassthroughTest, ProviderHeadersPassBothWaysOnRemoteRoadsOnly) {
  start();
  const test::Fields client_headers = {{"authorization", "Bearer client-key"},
                                       {"openai-organization", "org-1"},
                                       {"openai-project", "proj-1"},
                                       {"openai-beta", "assistants=v2"}};
  const std::vector<std::pair<std::string, std::string>> provider = {{"x-request-id", "req-7"},
                                                                     {"retry-after", "2"},
                                                                     {"retry-after-ms", "1500"},
                                                                     {"x-ratelimit-remaining-requests", "0"},
                                                                     {"x-ratelimit-reset-tokens", "6m0s"},
                                                                     {"openai-processing-ms", "12"},
                                                                     {"request-id", "req_011"},
                                                                     {"anthropic-ratelimit-tokens-remaining", "0"}};
  // Takes the answer by value, so the scripted case stays as it was. The added x-other stands for
  // headers that are not passed on, and the client must not see it.
  const auto with_provider_headers = [&](ScriptedResponse answer) {
    for (const auto& field : provider) {
      answer.headers.push_back(field);
    }
    answer.headers.emplace_back("x-other", "kept back");
    return answer;
  };
  const std::string_view remote_body = R"({"model":"gpt-4o","messages":[{"role":"user","content":"design a cache"}]})";
  struct Case {
    std::string_view name;
    std::string body;
    test::Fields extra;
    ScriptedResponse answer;
    unsigned status;
    std::string_view content_type;
  };
  // Four remote shapes. The refused stream is the odd one: the client asked for a stream, but the
  // 429 comes as JSON and must keep that content type instead of text/event-stream.
  const Case cases[] = {
      {"remote 429",
       std::string(remote_body),
       {},
       ScriptedResponse::json(429, R"({"error":"slow down"})"),
       429,
       "application/json"},
      {"bypass",
       std::string(remote_body),
       {{"x-wardline-bypass", "true"}},
       ScriptedResponse::json(200, "{}"),
       200,
       "application/json"},
      {"stream",
       R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"design a cache"}]})",
       {},
       ScriptedResponse::sse({Chunk("data: [DONE]\n\n")}),
       200,
       "text/event-stream"},
      {"stream refused",
       R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"design"}]})",
       {},
       ScriptedResponse::json(429, R"({"error":"slow down"})"),
       429,
       "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = upstream.request_count();
    upstream.push(with_provider_headers(c.answer));
    auto headers = client_headers;
    headers.insert(headers.end(), c.extra.begin(), c.extra.end());
    auto r = chat(c.body, headers);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("content-type"), c.content_type);
    for (const auto& [name, value] : provider) {
      EXPECT_EQ(r->header(name), value) << name;
    }
    EXPECT_FALSE(r->header("x-other"));
    const auto sent = upstream.request(before);
    EXPECT_EQ(sent.header("openai-organization"), "org-1");
    EXPECT_EQ(sent.header("openai-project"), "proj-1");
    EXPECT_EQ(sent.header("openai-beta"), "assistants=v2");
  }

  // The local model gets none of them, and its answer's headers stay behind.
  local.push(with_provider_headers(ScriptedResponse::json(200, "{}")));
  auto r =
      chat(R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"hi"}]})", client_headers);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u);
  EXPECT_FALSE(r->header("x-request-id"));
  EXPECT_FALSE(r->header("retry-after"));
  // Index 0 holds because the four cases above went to the upstream, which makes this the first
  // request the local peer saw.
  const auto sent = local.request(0);
  // One of the four being present is enough to fail; the client's key in particular must not reach
  // the local server.
  EXPECT_FALSE(sent.header("openai-organization") || sent.header("openai-project") || sent.header("openai-beta") ||
               sent.header("authorization"));
}

// An upstream header value too long for a client, or holding control bytes,
// is dropped with a warning: the answer itself still goes out.
TEST_P(PassthroughTest, UnsafeUpstreamHeaderValuesAreDropped) {
  start();
  // The first value is too long, the second carries the control byte 0x01. The escape ends there
  // because the i that follows is not a hex digit.
  for (const std::string& bad : {std::string(9000, 'r'), std::string("req\x01id")}) {
    auto answer = ScriptedResponse::json(200, "{}");
    answer.headers.emplace_back("x-request-id", bad);
    // A good header beside the bad one shows that the drop concerns a single field.
    answer.headers.emplace_back("retry-after", "1");
    upstream.push(answer);
    auto r = chat(R"({"model":"gpt-4o","messages":[{"role":"user","content":"design a cache"}]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, "{}");
    EXPECT_FALSE(r->header("x-request-id"));
    EXPECT_FALSE(r->header("x-wardline-request-id"));
    EXPECT_EQ(r->header("retry-after"), "1");
  }
  EXPECT_EQ(logs.starting_with("Upstream header dropped: x-request-id").size(), 2u) << logs.dump();
}

// Local model servers know four roles: developer messages go as system
// messages, and trimming keeps them as it keeps system messages.
TEST_P(PassthroughTest, LocalRoadsSendDeveloperMessagesAsSystemMessages) {
  start();
  // Queued in the order the bodies are sent: a JSON answer for the whole request, then a stream
  // for the streamed one.
  local.push(ScriptedResponse::json(200, "{}"));
  local.push(ScriptedResponse::sse({Chunk("data: [DONE]\n\n")}));
  const std::string_view bodies[] = {
      R"({"model":"gpt-4o","messages":[{"role":"developer","content":"Be terse."},{"role":"user","content":"list the files"}]})",
      R"({"model":"gpt-4o","stream":true,"messages":[{"role":"developer","content":"Be terse."},{"role":"user","content":"list the files"}]})",
  };
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    auto r = chat(bodies[i]);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200u);
    ASSERT_EQ(local.request_count(), i + 1);
    const auto sent = parsed(local.request(i).body);
    const auto& messages = sent.find("messages")->as_array();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(*messages[0].find("role"), json::Value("system"));
  }
  // A fallback would hide a local failure behind a 200; no upstream request means the local peer
  // answered both.
  EXPECT_EQ(upstream.request_count(), 0u);
}

TEST_P(PassthroughTest, ModelsAnswerOneModelById) {
  // The upstream that lists these models is unreachable, so a 200 for them shows that the proxy
  // answers from its own configuration.
  start([this](config::Config& c) {
    c.upstreams = {{"org", closed.url("/v1"), std::nullopt, std::nullopt, {"gpt-4o", "meta/llama-3"}}};
  });
  struct Case {
    std::string_view path;
    unsigned status;
    std::string_view body;
  };
  // An id with a slash works escaped as %2F or written plainly, and both give meta/llama-3. The {}
  // for gpt-5 comes from the upstream and is passed on.
  const Case cases[] = {
      {"/v1/models/gpt-4o", 200, R"({"created":1700000000,"id":"gpt-4o","object":"model","owned_by":"org"})"},
      {"/v1/models/meta%2Fllama-3", 200,
       R"({"created":1700000000,"id":"meta/llama-3","object":"model","owned_by":"org"})"},
      {"/v1/models/meta/llama-3", 200,
       R"({"created":1700000000,"id":"meta/llama-3","object":"model","owned_by":"org"})"},
      {"/v1/models/qwen2-vl-7b-instruct-q4_k_m", 200,
       R"({"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model","owned_by":"wardline-local"})"},
      // Not listed here: asked of the upstream that would serve it.
      {"/v1/models/gpt-5", 200, R"({})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = send("GET", c.path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("content-type"), "application/json");
  }
}

// Every chat answer names the way it went, failures included, and browsers
// may read the header.
TEST_P(PassthroughTest, EveryAnswerNamesItsRoute) {
  // The second entry lists the local model's own name under a live upstream. Requests for that
  // name must still go to the local peer, as the local and overflow cases below show.
  start([this](config::Config& c) {
    c.upstreams = {{"down", closed.url("/v1"), std::nullopt, std::nullopt, {"gpt-down"}},
                   {"main", upstream.url("/v1"), std::nullopt, std::nullopt, {"qwen2-vl-7b-instruct-q4_k_m"}}};
  });
  const std::string_view shell = R"("messages":[{"role":"user","content":"list the files"}])";
  const std::string_view design = R"("messages":[{"role":"user","content":"design a cache"}])";
  // An answer left empty means that nothing is queued at that peer, because the case should not
  // reach it.
  struct Case {
    std::string_view name;
    std::string body;
    test::Fields headers;
    std::optional<ScriptedResponse> upstream_answer;
    std::optional<ScriptedResponse> local_answer;
    unsigned status;
    std::string_view route;
  };
  // The same local 400 ends in two ways. With gpt-4o the local model was the proxy's choice, so
  // the request falls back and the client gets 200; when the client named the local model, the 400
  // goes back to it with route local. Failures to connect are still named remote, the road that
  // was tried. In the fmt strings doubled braces stand for single ones.
  const Case cases[] = {
      {"remote",
       fmt::format(R"({{"model":"gpt-4o",{}}})", design),
       {},
       ScriptedResponse::json(200, "{}"),
       {},
       200,
       "remote"},
      {"bypass",
       fmt::format(R"({{"model":"gpt-4o",{}}})", shell),
       {{"x-wardline-bypass", "true"}},
       ScriptedResponse::json(200, "{}"),
       {},
       200,
       "bypass"},
      {"fast local",
       fmt::format(R"({{"model":"gpt-4o",{}}})", shell),
       {},
       {},
       ScriptedResponse::json(200, "{}"),
       200,
       "fast-local"},
      {"local",
       fmt::format(R"({{"model":"qwen2-vl-7b-instruct-q4_k_m",{}}})", design),
       {},
       {},
       ScriptedResponse::json(200, "{}"),
       200,
       "local"},
      {"stream",
       fmt::format(R"({{"model":"gpt-4o","stream":true,{}}})", design),
       {},
       ScriptedResponse::sse({Chunk("data: [DONE]\n\n")}),
       {},
       200,
       "remote"},
      {"fallback",
       R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"list the files"}]})",
       {},
       ScriptedResponse::sse({Chunk("data: [DONE]\n\n")}),
       ScriptedResponse::json(400, R"({"error":"exceeds the context"})"),
       200,
       "fallback-remote"},
      {"overflow of a stream naming the local model",
       fmt::format(R"({{"model":"qwen2-vl-7b-instruct-q4_k_m","stream":true,{}}})", design),
       {},
       {},
       ScriptedResponse::json(400, R"({"error":"exceeds the context"})"),
       400,
       "local"},
      {"failure of a road", fmt::format(R"({{"model":"gpt-down",{}}})", design), {}, {}, {}, 502, "remote"},
      {"failure of a stream",
       fmt::format(R"({{"model":"gpt-down","stream":true,{}}})", design),
       {},
       {},
       {},
       502,
       "remote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued for this case alone: an answer left unused would be served to a later one and shift
    // the results.
    if (c.upstream_answer) {
      upstream.push(*c.upstream_answer);
    }
    if (c.local_answer) {
      local.push(*c.local_answer);
    }
    auto r = chat(c.body, c.headers);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->header("x-wardline-route"), c.route);
    // Browsers hide a header like this from scripts of another origin unless it is named here.
    EXPECT_EQ(r->header("access-control-expose-headers"), "x-wardline-route");
  }
}

// PassthroughTest is another name for ProxyTest, so the suite is registered under its own name and
// run over both HTTP versions.
INSTANTIATE_TEST_SUITE_P(Protocols, PassthroughTest, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         protocol_name);

}  // namespace
}  // namespace wardline::server::testing
