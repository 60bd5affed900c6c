// What of a client's request stays here on the forwarded roads: paths that
// would reach beyond the API, fields the client's "connection" names, and
// uploads past their limit before the client sends them.
#include <fmt/format.h>

#include "roads/api_forward.hpp"
#include "roads/road_support.hpp"
#include "server/proxy_fixture.hpp"

namespace wardline::server::testing {
namespace {

using test::ScriptedResponse;

// Tests the path check alone, without a proxy. The rows want a segment found when it reads as "."
// or ".." after percent-decoding, with "/" and "\" both as separators, plain or encoded, and with
// whatever follows a ";" left aside.
TEST(ForwardPath, DotSegmentsAreFoundAsAnUpstreamMayReadThem) {
  struct Case {
    std::string_view path;
    bool dot;
  };
  // The rows with `false` bound the rule. "%2e%2e%2e" decodes to three dots, which is an ordinary
  // name; "meta%2Fllama-3" has an encoded slash but no dot segment on either side of it; "%2" is a
  // broken escape and must not be read as a dot.
  const Case cases[] = {
      {"/v1/files/../admin", true},
      {"/v1/files/.", true},
      {"/v1/files/./file-1", true},
      {"/v1/files/%2e%2e/admin", true},
      {"/v1/files/%2E%2e", true},
      {"/v1/files/.%2e/admin", true},
      {"/v1/files/%2e./admin", true},
      {"/v1/files/%2e", true},
      {"/v1/files/..%2fadmin", true},
      {"/v1/files/..%2F..%2Fadmin", true},
      {"/v1/files/%2e%2e%2f%2e%2e%2fadmin", true},
      {"/v1/files/..\\admin", true},
      {"/v1/files\\..\\admin", true},
      {"/v1/files/..%5cadmin", true},
      {"/v1/files/..;/admin", true},
      {"/v1/files/..;jsessionid=1", true},
      {"/v1/files/.;x/admin", true},
      {"/v1/files", false},
      {"/v1/files/file-1", false},
      {"/v1/files/...", false},
      {"/v1/files/..a", false},
      {"/v1/files/a..", false},
      {"/v1/files/.hidden", false},
      {"/v1/files/%2e%2e%2e", false},
      {"/v1/files/a;b", false},
      {"/v1/models/meta%2Fllama-3", false},
      {"/v1/files/%2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(has_dot_segment(c.path), c.dot);
  }
}

// Checks how `client_head` sorts a request's fields: credentials and user agent into places of
// their own, other fields to pass on into a list, and fields that "connection" names into neither.
TEST(ClientHead, FieldsNamedByConnectionStayOnTheClientsHop) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    bool authorization;
    bool user_agent;
    // Names in the order they were added; the comparison depends on that order. "connection"
    // itself is not expected in any row.
    std::vector<std::string> passed;
  };
  // In the second row the list is "keep-alive, Authorization ,X-Trace". Names have to match
  // without regard to case and to the spaces around commas, which leaves only "openai-beta" to
  // pass.
  const Case cases[] = {
      {"credentials named",
       {{"authorization", "Bearer client"}, {"user-agent", "app/1"}, {"connection", "authorization"}},
       false,
       true,
       {}},
      {"named among others, in any case",
       {{"authorization", "Bearer client"},
        {"x-trace", "1"},
        {"openai-beta", "v2"},
        {"connection", "keep-alive, Authorization ,X-Trace"}},
       false,
       false,
       {"openai-beta"}},
      {"user agent named", {{"user-agent", "app/1"}, {"connection", "user-agent"}}, false, false, {}},
      {"named in a second connection field",
       {{"connection", "close"}, {"authorization", "Bearer client"}, {"connection", "authorization"}},
       false,
       false,
       {}},
      {"nothing of the call named",
       {{"authorization", "Bearer client"}, {"x-trace", "1"}, {"connection", "keep-alive"}},
       true,
       false,
       {"x-trace"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers headers;
    for (const auto& [name, value] : c.fields) {
      // `add` keeps fields of the same name side by side; the row with two "connection" fields
      // depends on it, since the second one does the naming.
      headers.add(name, value);
    }
    const auto head = client_head(headers);
    EXPECT_EQ(head.authorization.has_value(), c.authorization);
    EXPECT_EQ(head.user_agent.has_value(), c.user_agent);
    std::vector<std::string> passed;
    for (const auto& field : head.passed) {
      // Only names are compared, so a wrong value would not fail this test.
      passed.push_back(field.first);
    }
    EXPECT_EQ(passed, c.passed);
  }
}

using ForwardGuardsTest = ProxyTest;

// The same rule seen from outside, over both protocols: the client gets a 400 with a code it can
// read. The last path is a model lookup, which takes its id from the path and so has to be checked
// as well.
TEST_P(ForwardGuardsTest, PercentEncodedDotSegmentsAreRefused) {
  start();
  for (std::string_view path : {"/v1/files/%2e%2e/%2e%2e/admin", "/v1/files/.%2E/admin", "/v1/files/..%2f..%2fadmin",
                                "/v1/files/..;/admin", "/v1/files/..%5c..%5cadmin", "/v1/models/..%2f..%2fadmin"}) {
    SCOPED_TRACE(path);
    auto r = send("GET", path, {{"authorization", "Bearer client"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 400u);
    EXPECT_NE(r->body.find(R"("code":"INVALID_PATH")"), std::string::npos) << r->body;
  }
  // Looked at once after the loop: a single path let through would already make the count differ
  // from 0.
  EXPECT_EQ(upstream.request_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ForwardGuardsTest, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         protocol_name);

// HTTP/1.1 alone: an HTTP/2 request has no "connection" field (one with it is
// malformed) and no "100 Continue".
using Http1GuardsTest = ProxyTest;

// A client that names its credentials as hop-by-hop keeps them from the
// upstream; an entry's own key still goes.
TEST_P(Http1GuardsTest, CredentialsNamedByConnectionAreNotForwarded) {
  test::FakePeer keyed;
  // "special" goes to the entry that has a key; "gpt-4o" is listed by no entry and goes to the
  // default upstream.
  start([&](config::Config& c) { c.upstreams = {{"keyed", keyed.url("/v1"), "sk-entry", std::nullopt, {"special"}}}; });
  const test::Fields head = {
      {"content-type", "application/json"}, {"authorization", "Bearer client"}, {"connection", "authorization"}};
  const auto chat_body = [](std::string_view model) {
    // `fmt` reads doubled braces as literal ones, so only the "{}" in quotes is replaced by the
    // model.
    return fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"design a cache"}}]}})", model);
  };
  const auto embeddings_body = [](std::string_view model) {
    return fmt::format(R"({{"model":"{}","input":"a"}})", model);
  };
  // Two upstreams times two paths. Chat and embeddings are both tried because a chat request is
  // routed while an embeddings request is forwarded, and the rule has to hold for either.
  for (const auto& [peer, model] : {std::pair{&upstream, "gpt-4o"}, std::pair{&keyed, "special"}}) {
    SCOPED_TRACE(model);
    for (const auto& [path, body] :
         {std::pair{"/v1/chat/completions", chat_body(model)}, std::pair{"/v1/embeddings", embeddings_body(model)}}) {
      SCOPED_TRACE(path);
      // Each upstream gets two calls, so the new request's index is the count from before the
      // call: 0 for the chat, 1 for the embeddings.
      const auto before = peer->request_count();
      auto r = send("POST", path, head, body);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, 200u);
      ASSERT_TRUE(peer->wait_for_requests(before + 1));
      const auto sent = peer->request(before);
      EXPECT_EQ(sent.target, path);
      // The client's "connection" covers only its own credentials. The key of the entry is set for
      // the next hop and must arrive even though it travels under the same field name.
      if (peer == &keyed) {
        EXPECT_EQ(sent.header("authorization"), "Bearer sk-entry");
      } else {
        EXPECT_FALSE(sent.header("authorization"));
      }
    }
  }
}

// An upload whose declared length is past `server.max_forward_body_bytes` is
// refused before the client is told to send it; one within the limit is
// told to go on.
TEST_P(Http1GuardsTest, ExpectContinueOverTheUploadLimitGets413AtOnce) {
  start([](config::Config& c) { c.server.max_forward_body_bytes = 64 * 1024; });
  // Written out by hand so that the head can be sent alone, with a length that promises a body
  // still to come.
  const auto head = [](std::size_t length) {
    return fmt::format(
        "POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
        "Expect: 100-continue\r\nContent-Length: {}\r\n\r\n",
        length);
  };
  auto refused = test::H1Client::connect(proxy->port());
  ASSERT_TRUE(refused) << refused.error();
  // No body follows, so an answer here shows that the proxy decided by the declared 102400 bytes
  // alone.
  ASSERT_TRUE(refused->send(head(100 * 1024)));
  // The same call returns the interim 100 for the accepted upload below, so a 100 sent ahead of
  // the refusal would show up here as a wrong status.
  auto answer = refused->read_head(test::kClientTimeout, false);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 413u);
  // The announced body was never sent. On a connection kept open, the next bytes could be taken
  // either for that body or for a new request, so it has to end here.
  EXPECT_EQ(answer->header("connection"), "close");

  upstream.push(ScriptedResponse::json(200, R"({"id":"file-1"})"));
  // A new connection, as the first one ends with its refusal.
  auto taken = test::H1Client::connect(proxy->port());
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_TRUE(taken->send(head(4)));
  auto interim = taken->read_head(test::kClientTimeout, false);
  ASSERT_TRUE(interim) << interim.error();
  EXPECT_EQ(interim->status, 100u);
  // Exactly the 4 bytes the head declared; with fewer the proxy would go on waiting for the rest.
  ASSERT_TRUE(taken->send("body"));
  auto r = taken->read_response();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u);
  ASSERT_TRUE(upstream.wait_for_requests(1));
  EXPECT_EQ(upstream.request(0).body, "body");
}

INSTANTIATE_TEST_SUITE_P(Http1, Http1GuardsTest, ::testing::Values(Protocol::Http1), protocol_name);

}  // namespace
}  // namespace wardline::server::testing
