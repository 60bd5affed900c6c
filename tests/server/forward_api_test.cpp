// The rest of the API forwarded to the remote upstream: method, path, query
// and body as they came, the answer as it arrives, the client's head, the
// counts per path family, and error answers that clients can read.
#include "json/reader.hpp"
#include "server/proxy_fixture.hpp"

namespace wardline::server::testing {
namespace {

using test::Chunk;
using test::ScriptedResponse;
using ForwardApiTest = ProxyTest;

// One row is a whole exchange: the request to send, the answer the upstream is told to give, and
// what the proxy should add to its counters for it. The test compares the row on both sides, with
// what the client gets back and with what the upstream received.
struct ForwardCase {
  const char* name;
  std::string method;
  std::string target;  // as the client sends it
  test::Fields headers;
  std::string body;
  ScriptedResponse answer;
  // Last part of the counter path, as in "forwarded/embeddings", and the `family` label in the
  // metrics. The "/v1/files" calls have no family of their own and fall under "other".
  std::string family;
  // Tokens the proxy should read from the answer's usage, whichever naming it has:
  // "prompt_tokens":8 and "input_tokens":5 both count as input. An answer without usage, such as
  // an error body, adds 0.
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};

std::vector<ForwardCase> forward_cases() {
  // The middle piece starts with a NUL, so it is built with an explicit length; from the pointer
  // alone it would come out empty. The 11 is three raw bytes, the seven of {"x":1} and the
  // newline, and must change with the literal. The 0xff byte is not valid UTF-8, so the body only
  // survives if it is passed on as plain bytes.
  const std::string multipart =
      "--XyZ\r\ncontent-disposition: form-data; name=\"purpose\"\r\n\r\nbatch\r\n--XyZ\r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"a.jsonl\"\r\n\r\n" +
      std::string("\0\x01\xff{\"x\":1}\n", 11) + "\r\n--XyZ--\r\n";
  // The counts must come out as 11 and 13 although the first event has a null usage, the output
  // text contains the characters "usage":{} inside a string, and the completed event is split over
  // the last two chunks, with its real usage in the second.
  auto completed_stream = ScriptedResponse::sse(
      {Chunk("event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0,"
             "\"response\":{\"id\":\"resp_1\",\"usage\":null}}\n\n"),
       Chunk("event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"Hi\"}\n\n"),
       Chunk("event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\","
             "\"output\":[{\"content\":[{\"text\":\"\\\"usage\\\":{}\"}]}],"),
       Chunk("\"usage\":{\"input_tokens\":11,\"output_tokens\":13,\"total_tokens\":24}}}\n\n")});
  auto file_list = ScriptedResponse::json(200, R"({"object":"list","data":[]})");
  // Order matters: answers are queued in row order, and the upstream's request i is compared with
  // row i. The metrics lines at the end of the test hold fixed sums over these rows, so a new row
  // in the "other" or "responses" family changes them too.
  return {
      {"embeddings, usage without output",
       "POST",
       "/v1/embeddings",
       {{"content-type", "application/json"}},
       R"({"model":"text-embedding-3-small","input":["a","b"],"encoding_format":"base64"})",
       ScriptedResponse::json(200, R"({"object":"list","data":[{"embedding":"AAAA"}],"model":"m",)"
                                   R"("usage":{"prompt_tokens":8,"total_tokens":8}})"),
       "embeddings",
       8,
       0},
      {"responses, whole",
       "POST",
       "/v1/responses",
       {{"content-type", "application/json"}},
       R"({"model":"gpt-4o-mini","input":"hi","store":false})",
       ScriptedResponse::json(200, R"({"id":"resp_1","object":"response","output":[],)"
                                   R"("usage":{"input_tokens":5,"output_tokens":7,"total_tokens":12},"user":null})"),
       "responses",
       5,
       7},
      {"responses, streamed",
       "POST",
       "/v1/responses",
       {{"content-type", "application/json"}},
       R"({"model":"gpt-4o-mini","input":"hi","stream":true})",
       completed_stream,
       "responses",
       11,
       13},
      {"legacy completions",
       "POST",
       "/v1/completions?x=1",
       {{"content-type", "application/json"}},
       R"({"model":"gpt-3.5-turbo-instruct","prompt":"Say"})",
       ScriptedResponse::json(200, R"({"choices":[{"text":"hi"}],"usage":{"prompt_tokens":2,"completion_tokens":1}})"),
       "completions",
       2,
       1},
      {"moderations",
       "POST",
       "/v1/moderations",
       {{"content-type", "application/json"}},
       R"({"model":"omni-moderation-latest","input":"x"})",
       ScriptedResponse::json(200, R"({"id":"modr-1","results":[{"flagged":false}]})"),
       "moderations",
       0,
       0},
      {"multipart upload",
       "POST",
       "/v1/files",
       {{"content-type", "multipart/form-data; boundary=XyZ"}},
       multipart,
       ScriptedResponse::json(200, R"({"id":"file-1","object":"file"})"),
       "other",
       0,
       0},
      {"listing with a query", "GET", "/v1/files?limit=2&purpose=batch", {}, "", file_list, "other", 0, 0},
      {"deletion",
       "DELETE",
       "/v1/files/file-1",
       {},
       "",
       ScriptedResponse::json(200, R"({"deleted":true})"),
       "other",
       0,
       0},
      {"the provider's refusal passes as it is",
       "POST",
       "/v1/embeddings",
       {{"content-type", "application/json"}},
       R"({"model":"nope","input":"a"})",
       ScriptedResponse::json(404, R"({"error":{"message":"The model `nope` does not exist","type":)"
                                   R"("invalid_request_error","param":null,"code":"model_not_found"}})"),
       "embeddings",
       0,
       0},
  };
}

TEST_P(ForwardApiTest, CallsPassWholeBothWaysAndCountPerFamily) {
  const auto cases = forward_cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All answers are queued before the first call. The calls below run one after another, each
    // waiting for its answer, which keeps answer i with call i.
    upstream.push(c.answer);
  }
  start();
  // Expected sums per family, input first and output second. They grow with the rows, so families
  // that occur twice are checked on their total: embeddings ends at 2 requests and 8 input tokens,
  // the refused call adding a request but no tokens.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> tokens;
  std::map<std::string, std::uint64_t> requests;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A copy, because the row is const and the client's key is added to each call here.
    auto headers = c.headers;
    headers.emplace_back("authorization", "Bearer client-key");
    auto r = send(c.method, c.target, headers, c.body);
    ASSERT_TRUE(r) << r.error();
    // A scripted answer has its content in `body` or in `chunks`. Joining both gives the bytes the
    // client should see in either case, wherever the proxy happens to split a stream.
    std::string expected_body = c.answer.body;
    for (const auto& chunk : c.answer.chunks) {
      expected_body += chunk.data;
    }
    EXPECT_EQ(r->status, c.answer.status);
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(r->body, expected_body);
    // Responses requests are routed (here remote); the rest is forwarded as it came.
    const bool routed = c.method == "POST" && c.target == "/v1/responses";
    EXPECT_EQ(r->header("x-wardline-route"), routed ? "remote" : "forward");
    // Holds for this table because the answers with chunks are event streams and the others are
    // JSON.
    EXPECT_EQ(r->header("content-type"), c.answer.chunks.empty() ? "application/json" : "text/event-stream");

    // The upstream must have recorded request i before it is read by index, hence i + 1.
    ASSERT_TRUE(upstream.wait_for_requests(i + 1));
    const auto sent = upstream.request(i);
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.header("authorization"), "Bearer client-key");
    // The listing and the deletion have no content type, so the two checks below are skipped for
    // them.
    const auto content_type = std::find_if(c.headers.begin(), c.headers.end(),
                                           [](const auto& field) { return field.first == "content-type"; });
    if (content_type != c.headers.end()) {
      EXPECT_EQ(sent.header("content-type"), content_type->second);
      // One field exactly: the value check alone would not notice a second copy added on the way.
      EXPECT_EQ(sent.count("content-type"), 1u);
    }
    ++requests[c.family];
    tokens[c.family].first += c.input;
    tokens[c.family].second += c.output;
  }
  // The local model saw none of these calls, not even the Responses requests that go through
  // routing.
  EXPECT_EQ(local.request_count(), 0u);
  const auto stats = proxy->stats();
  // Both maps were filled side by side, so each family found here has its sums in `tokens`. For
  // "responses" that is 2 requests, 5 + 11 = 16 input and 7 + 13 = 20 output tokens.
  for (const auto& [family, count] : requests) {
    EXPECT_TRUE(counters_are(
        stats, "forwarded/" + family,
        {{"requests", count}, {"input_tokens", tokens[family].first}, {"output_tokens", tokens[family].second}}));
  }
  // The Responses calls carry the route "remote" in their answer but are counted under
  // "forwarded/responses"; counting them here as well would count them twice.
  EXPECT_TRUE(counters_are(stats, "remote", {{"requests", 0}, {"stream_requests", 0}}));
  const auto metrics = send("GET", "/metrics");
  ASSERT_TRUE(metrics) << metrics.error();
  // Upload, listing and deletion make the 3. The newline in the searched text ends the number, so
  // 30 would not match.
  EXPECT_NE(metrics->body.find("wardline_forwarded_requests_total{family=\"other\"} 3\n"), std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find("wardline_forwarded_tokens_total{family=\"responses\",kind=\"output\"} 20\n"),
            std::string::npos);
}

// The upstream is chosen by the body's model, or by the id of a model looked
// up; the entry's key and user agent replace the client's.
TEST_P(ForwardApiTest, UpstreamFollowsTheModel) {
  test::FakePeer keyed;
  keyed.set_default(ScriptedResponse::json(200, R"({"id":"special-embedder","object":"model"})"));
  // The entry lists, after its name and base URL, the key, the user agent and the models it
  // serves. It is set before the proxy starts, and models it does not list go to the default
  // `upstream`.
  start([&](config::Config& c) {
    c.upstreams = {{"keyed", keyed.url("/v1"), "sk-entry", "entry-agent/1", {"special-embedder"}}};
  });
  const test::Fields client = {
      {"content-type", "application/json"}, {"authorization", "Bearer client-key"}, {"user-agent", "client-agent/2"}};
  // "model" stands after "input" here, so the choice of upstream cannot rest on the model being
  // the first key.
  auto r = send("POST", "/v1/embeddings", client, R"({"input":"a","model":"special-embedder"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u);
  ASSERT_TRUE(keyed.wait_for_requests(1));
  // The entry's base URL ends in "/v1" and the client's path begins with it; the upstream must see
  // it once.
  EXPECT_EQ(keyed.request(0).target, "/v1/embeddings");
  EXPECT_EQ(keyed.request(0).header("authorization"), "Bearer sk-entry");
  EXPECT_EQ(keyed.request(0).header("user-agent"), "entry-agent/1");

  // Listed models are answered here; others are asked of their upstream.
  auto listed = send("GET", "/v1/models/special-embedder", client);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->status, 200u);
  EXPECT_FALSE(listed->header("x-wardline-route"));
  // Still the one embeddings call: the listed model was answered without asking its upstream. The
  // missing route field says the same from the client's side.
  EXPECT_EQ(keyed.request_count(), 1u);
  // No entry lists "gpt-4o-mini", so this lookup goes to the default upstream. That one has no key
  // or user agent configured here, so the client's own values must arrive there.
  upstream.push(ScriptedResponse::json(200, R"({"id":"gpt-4o-mini","object":"model","owned_by":"system"})"));
  auto other = send("GET", "/v1/models/gpt-4o-mini", client);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->status, 200u);
  EXPECT_EQ(other->body, R"({"id":"gpt-4o-mini","object":"model","owned_by":"system"})");
  EXPECT_EQ(other->header("x-wardline-route"), "forward");
  ASSERT_TRUE(upstream.wait_for_requests(1));
  EXPECT_EQ(upstream.request(0).target, "/v1/models/gpt-4o-mini");
  EXPECT_EQ(upstream.request(0).header("authorization"), "Bearer client-key");
  EXPECT_EQ(upstream.request(0).header("user-agent"), "client-agent/2");
}

// JSON bodies as large as the providers take are read whole and passed on:
// an embeddings batch or a conversation with pasted images runs to megabytes.
TEST_P(ForwardApiTest, LargeJsonBodiesPassWhole) {
  start();
  upstream.set_default(ScriptedResponse::json(200, R"({"object":"list","data":[]})"));
  // The array is built as text. Each round adds 4096 letters, two quotes and a comma, 4099 bytes,
  // until the body reaches 10 MiB, which takes 2559 rounds.
  std::string body = R"({"model":"text-embedding-3-small","input":[)";
  const std::string chunk = '"' + std::string(4096, 'w') + '"';
  while (body.size() < 10 * 1024 * 1024) {
    body += chunk;
    body += ',';
  }
  // Turns the comma after the last element into the closing bracket. This needs at least one round
  // of the loop; without an element it would overwrite the opening bracket.
  body.back() = ']';
  body += '}';
  auto r = send("POST", "/v1/embeddings", {{"content-type", "application/json"}}, body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u) << r->body;
  ASSERT_TRUE(upstream.wait_for_requests(1));
  EXPECT_EQ(upstream.request(0).body, body);
}

// An entry that speaks the Anthropic API gets its key as "x-api-key" in place
// of the client's credentials, and an API version when the client named none.
TEST_P(ForwardApiTest, AnthropicEntriesGetTheirKeyAndVersionTheirWay) {
  test::FakePeer keyed;
  test::FakePeer open;
  keyed.set_default(ScriptedResponse::json(200, R"({"type":"message"})"));
  open.set_default(ScriptedResponse::json(200, R"({"type":"message"})"));
  start([&](config::Config& c) {
    // The sixth field makes an entry speak the Anthropic API. The first has a key and takes models
    // by pattern, so "claude-sonnet-4-5" matches "claude-sonnet-*"; the second has no key and
    // names its model in full.
    c.upstreams = {{"keyed", keyed.url("/v1"), "sk-entry", std::nullopt, {"claude-sonnet-*"}, "anthropic"},
                   {"open", open.url("/v1"), std::nullopt, std::nullopt, {"claude-haiku-4-5"}, "anthropic"}};
  });
  // Both kinds of credentials are sent, so that the keyed entry has one to replace and one to
  // drop.
  const test::Fields client = {{"content-type", "application/json"},
                               {"x-api-key", "sk-client"},
                               {"authorization", "Bearer client-token"},
                               {"anthropic-beta", "interleaved-thinking-2025-05-14"}};
  auto r = send("POST", "/v1/messages?beta=true", client, R"({"model":"claude-sonnet-4-5","max_tokens":1})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u);
  // Only the call to the entry without a key names a version. The first call leaves it out, and
  // the proxy has to fill it in there.
  test::Fields versioned = client;
  versioned.emplace_back("anthropic-version", "2023-01-01");
  auto o = send("POST", "/v1/messages", versioned, R"({"model":"claude-haiku-4-5","max_tokens":1})");
  ASSERT_TRUE(o) << o.error();
  ASSERT_TRUE(keyed.wait_for_requests(1));
  ASSERT_TRUE(open.wait_for_requests(1));

  const auto to_keyed = keyed.request(0);
  EXPECT_EQ(to_keyed.target, "/v1/messages?beta=true");
  EXPECT_EQ(to_keyed.header("x-api-key"), "sk-entry");
  // The entry's key takes the place of the client's; a second field beside it would still hand the
  // client's key to the upstream.
  EXPECT_EQ(to_keyed.count("x-api-key"), 1u);
  EXPECT_FALSE(to_keyed.header("authorization"));
  // The client named no version in this call, so this value comes from the proxy.
  EXPECT_EQ(to_keyed.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(to_keyed.header("anthropic-beta"), "interleaved-thinking-2025-05-14");

  // Without a key of its own the client's credentials and version pass.
  const auto to_open = open.request(0);
  EXPECT_EQ(to_open.header("x-api-key"), "sk-client");
  EXPECT_EQ(to_open.header("authorization"), "Bearer client-token");
  EXPECT_EQ(to_open.header("anthropic-version"), "2023-01-01");
  // The proxy's default version must not be added next to the one the client chose.
  EXPECT_EQ(to_open.count("anthropic-version"), 1u);

  // A pattern is no model to list.
  auto listed = send("GET", "/v1/models", {});
  ASSERT_TRUE(listed) << listed.error();
  // The entry's pattern serves to match models and is no id a client could call, so the list must
  // not contain it.
  EXPECT_EQ(listed->body.find("claude-sonnet-*"), std::string::npos) << listed->body;
}

// A direct call would carry the client's own fields; those of the hop and of
// wardline stay here. Chat requests carry them too; the local model gets none.
TEST_P(ForwardApiTest, ClientHeadPassesButHopAndOwnFieldsStay) {
  start();
  // One head with fields of both sorts, sent with both calls, so passing and holding back are
  // checked on the same request. Keep "content-type" first, because the chat call cuts it off by
  // position.
  const test::Fields head = {{"content-type", "application/json"},
                             {"api-key", "azure-key"},
                             {"http-referer", "https://app.example"},
                             {"x-title", "My App"},
                             {"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
                             {"openai-beta", "assistants=v2"},
                             {"x-wardline-bypass", "true"},
                             {"accept-encoding", "gzip, br"},
                             {"proxy-authorization", "Basic c2VjcmV0"},
                             {"te", "trailers"}};
  const std::vector<std::string> passed = {"api-key", "http-referer", "x-title", "traceparent", "openai-beta"};
  // "keep-alive" is not among the fields in `head`; it is listed so that the request to the
  // upstream is shown to carry none either.
  const std::vector<std::string> kept = {"x-wardline-bypass", "accept-encoding", "proxy-authorization", "te",
                                         "keep-alive"};
  auto r = send("POST", "/v1/responses", head, R"({"model":"gpt-4o","input":"x"})");
  ASSERT_TRUE(r) << r.error();
  // The slice leaves out "content-type", yet the loop below wants exactly one on both requests.
  // This chat has to go to the remote upstream: answered by the local model, it would leave the
  // wait for two requests to fail.
  auto c = chat(R"({"model":"gpt-4o","messages":[{"role":"user","content":"Explain the design of this module"}]})",
                {head.begin() + 1, head.end()});
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(upstream.wait_for_requests(2));
  for (std::size_t i = 0; i < 2; ++i) {
    const auto sent = upstream.request(i);
    SCOPED_TRACE(sent.target);
    for (const auto& name : passed) {
      // Presence and count are checked apart, so a failure tells a dropped field from a doubled
      // one.
      EXPECT_TRUE(sent.header(name)) << name;
      EXPECT_EQ(sent.count(name), 1u) << name;
    }
    for (const auto& name : kept) {
      EXPECT_FALSE(sent.header(name)) << name;
    }
    EXPECT_EQ(sent.header("api-key"), "azure-key");
    EXPECT_EQ(sent.count("content-type"), 1u);
  }
}

// Every answer wardline writes itself has the error body clients parse.
TEST_P(ForwardApiTest, OwnErrorsHaveTheBodyClientsRead) {
  // The default upstream cannot be reached, which gives the "upstream down" row its 502. The other
  // rows expect their own status, so they must be refused before any upstream is tried; otherwise
  // they would end in 502 as well.
  start([this](config::Config& c) { c.server.upstream_url = closed.url("/v1"); });
  const struct {
    const char* name;
    std::string method;
    std::string path;
    test::Fields headers;
    std::string body;
    unsigned status;
    // The exact body, or empty where only the status and the shape of the error are checked. The
    // first row needs the raw string delimiter `j` because its message contains a parenthesis
    // followed by a quote, which would end a plain raw string.
    std::string expected;
  } cases[] = {
      {"unknown path outside the API",
       "GET",
       "/nothing/here",
       {},
       "",
       404,
       R"j({"error":{"message":"Invalid URL (GET /nothing/here)","type":"not_found_error","param":null,)j"
       R"("code":"NOT_FOUND"}})"},
      {"chat without a JSON content type",
       "POST",
       "/v1/chat/completions",
       {{"content-type", "text/plain"}},
       "{}",
       415,
       R"({"error":{"message":"Expected request with `Content-Type: application/json`","type":)"
       R"("invalid_request_error","param":null,"code":"UNSUPPORTED_MEDIA_TYPE"}})"},
      {"chat body that is no JSON",
       "POST",
       "/v1/chat/completions",
       {{"content-type", "application/json"}},
       "{",
       400,
       ""},
      {"chat body of the wrong shape",
       "POST",
       "/v1/chat/completions",
       {{"content-type", "application/json"}},
       R"({"model":1,"messages":[]})",
       422,
       ""},
      {"dot segments",
       "GET",
       "/v1/files/../../admin",
       {},
       "",
       400,
       R"({"error":{"message":"Invalid path: dot segments are not forwarded","type":"invalid_request_error",)"
       R"("param":null,"code":"INVALID_PATH"}})"},
      {"upstream down", "POST", "/v1/embeddings", {{"content-type", "application/json"}}, R"({"model":"m"})", 502, ""},
      {"foreign origin",
       "GET",
       "/v1/files",
       {{"origin", "https://evil.example"}},
       "",
       403,
       R"({"error":{"message":"Origin not allowed: https://evil.example","type":"permission_error","param":null,)"
       R"("code":"ORIGIN_NOT_ALLOWED"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(c.method, c.path, c.headers, c.body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("content-type"), "application/json");
    if (!c.expected.empty()) {
      EXPECT_EQ(r->body, c.expected);
    }
    // The shape is checked for every row, also for those whose exact text is left open.
    const auto body = json::parse(r->body);
    ASSERT_TRUE(body && body->is_object()) << r->body;
    const auto* error = body->find("error");
    ASSERT_TRUE(error && error->is_object()) << r->body;
    for (const auto* key : {"message", "type", "code"}) {
      ASSERT_TRUE(error->find(key) && error->find(key)->is_string()) << key << " in " << r->body;
    }
    // "param" has to be there with the value null; a body without the key fails, since `find` then
    // gives a null pointer.
    EXPECT_TRUE(error->find("param") && error->find("param")->is_null());
  }
  // The chat rows fail on their content type or body, before the local model is asked anything.
  EXPECT_EQ(local.request_count(), 0u);
}

// An upload (a body that is not JSON) goes to the upstream as it arrives:
// longer than any body held whole, with a declared length or without one.
struct UploadFraming {
  const char* name;
  bool declared;  // with "content-length"; else chunked (HTTP/1.1) or unframed (HTTP/2)
};
// The declared framing comes first, and the limit test below picks it by index 0 for its last
// upload.
constexpr UploadFraming kUploadFramings[] = {{"declared length", true}, {"no declared length", false}};

// Writes a body in HTTP/1.1 chunked coding: each part has its size in hex before it, and a chunk
// of size 0 ends the body. "hello" in pieces of 2 gives the sizes 2, 2, 1 and 0; an empty body
// gives the last chunk alone. `piece` must not be 0, or the loop would not move on.
std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    // `substr` stops at the end of the body, so the last part may be shorter than `piece`. The
    // size line is therefore taken from the part itself.
    const auto part = body.substr(at, piece);
    out += fmt::format("{:x}\r\n", part.size());
    out.append(part).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

class ForwardUploadTest : public ProxyTest {
 protected:
  // Sends the body with the length declared or left open, in the way the protocol under test
  // allows. The caller passes the plain body in each case and can compare it with what the
  // upstream got.
  test::Result<test::HttpResponse> upload(const UploadFraming& framing, std::string_view body) {
    test::Fields headers{{"content-type", "multipart/form-data; boundary=XyZ"}, {"authorization", "Bearer k"}};
    if (framing.declared) {
      headers.emplace_back("content-length", std::to_string(body.size()));
    }
    // HTTP/2 marks the end of a body with its own frames and forbids "transfer-encoding", so there
    // the body goes out as it is. HTTP/1.1 needs either a length or the chunked coding to show
    // where the body ends.
    if (GetParam() == Protocol::Http2 || framing.declared) {
      return send("POST", "/v1/files?purpose=batch", headers, body);
    }
    headers.emplace_back("transfer-encoding", "chunked");
    return send("POST", "/v1/files?purpose=batch", headers, chunked(body, 100'000));
  }
};

TEST_P(ForwardUploadTest, UploadsPassAsTheyArrivePastTheWholeBodyLimit) {
  std::string body = "--XyZ\r\ncontent-disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n";
  // Fills up to 3 MiB, the part head included, with bytes of every value. The multiplication alone
  // would repeat every 256 bytes; mixing in `i >> 7` changes the pattern every 128 bytes, so a
  // piece lost, doubled or moved is likely to show in the comparison.
  for (std::size_t i = 0; body.size() < 3 * 1024 * 1024; ++i) {
    body.push_back(static_cast<char>((i * 131) ^ (i >> 7)));
  }
  body += "\r\n--XyZ--\r\n";
  for (std::size_t i = 0; i < std::size(kUploadFramings); ++i) {
    upstream.push(ScriptedResponse::json(200, R"({"id":"file-1","object":"file"})"));
  }
  start();
  for (std::size_t i = 0; i < std::size(kUploadFramings); ++i) {
    const auto& framing = kUploadFramings[i];
    SCOPED_TRACE(framing.name);
    auto r = upload(framing, body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, R"({"id":"file-1","object":"file"})");
    ASSERT_TRUE(upstream.wait_for_requests(i + 1));
    const auto sent = upstream.request(i);
    EXPECT_EQ(sent.target, "/v1/files?purpose=batch");
    EXPECT_EQ(sent.header("content-type"), "multipart/form-data; boundary=XyZ");
    EXPECT_EQ(sent.header("authorization"), "Bearer k");
    // The client sends no "expect" here, so one at the upstream could only have been added by the
    // proxy.
    EXPECT_EQ(sent.header("expect"), std::nullopt);
    // Compared as a bool, so that a failure prints the two sizes and not megabytes of binary data.
    EXPECT_TRUE(sent.body == body) << "received " << sent.body.size() << " of " << body.size() << " bytes";
  }
  EXPECT_TRUE(counters_are(proxy->stats(), "forwarded/other", {{"requests", std::size(kUploadFramings)}}));
}

TEST_P(ForwardUploadTest, UploadsPastTheirLimitAreRefused) {
  upstream.push(ScriptedResponse::json(200, R"({"id":"file-1"})"));
  upstream.push(ScriptedResponse::json(200, R"({"id":"file-2"})"));
  constexpr std::size_t kLimit = 64 * 1024;
  // `kLimit` needs no capture, being a constexpr local of which only the value is used.
  start([](config::Config& c) { c.server.max_forward_body_bytes = kLimit; });
  // 102400 bytes against a limit of 65536. Without a declared length over HTTP/1.1 that makes two
  // chunks, 100000 and 2400 bytes, so the limit is already passed within the first.
  const std::string body(100 * 1024, 'x');
  for (const auto& framing : kUploadFramings) {
    SCOPED_TRACE(framing.name);
    // The upstream's byte count only grows, so each framing is measured by its difference.
    const std::size_t before = upstream.bytes_received();
    auto r = upload(framing, body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 413u);
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_NE(r->body.find("\"code\":\"BODY_TOO_LARGE\""), std::string::npos) << r->body;
    // A declared length past the limit is refused before anything is sent;
    // an upload without one is cut off at the limit (a head and chunk sizes
    // come on top of the body's bytes).
    const std::size_t received = upstream.bytes_received() - before;
    if (framing.declared) {
      // Zero means not even a request head was written for an upload that is refused by its
      // declared length.
      EXPECT_EQ(received, 0u);
    } else {
      EXPECT_LE(received, kLimit + 4096);
    }
  }
  // No refused upload reached the upstream whole; the proxy serves the next
  // upload as usual.
  auto r = upload(kUploadFramings[0], std::string(1000, 'y'));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u);
  ASSERT_TRUE(upstream.wait_for_requests(1));
  // The upload that was cut off may have left bytes at the upstream but must not appear as a
  // request, so this last one is the only entry and stands at index 0.
  EXPECT_EQ(upstream.request_count(), 1u);
  EXPECT_EQ(upstream.request(0).body, std::string(1000, 'y'));
}

// Each test of the suite runs once per protocol, and `GetParam()` tells it which. Suites are
// instantiated by name, so the upload tests need a line of their own.
INSTANTIATE_TEST_SUITE_P(Protocols, ForwardApiTest, ::testing::Values(Protocol::Http1, Protocol::Http2), protocol_name);
INSTANTIATE_TEST_SUITE_P(Protocols, ForwardUploadTest, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         protocol_name);

}  // namespace
}  // namespace wardline::server::testing
