/*
 * Runs real calls of the HTTP client into refused ports, silent peers, broken answers and an
 * untrusted certificate, and checks how each failure is classified and worded. Most tests push a
 * script to a FakePeer, send request_to through fetch on a Worker thread and block until the
 * result is back, so the checks read a finished value. A script has to be pushed before the call
 * it is meant for. The ClientError tests at the end need neither peer nor worker and check the
 * text building alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/failure.hpp"
#include "client/worker.hpp"
#include "support/closed_port.hpp"
#include "support/fake_peer.hpp"

namespace wardline::client::testing {
namespace {

using test::Chunk;
using test::Ending;
using test::FakePeer;
using test::ScriptedResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Goes out in the authorization header of each request_to request. expect_no_secret searches for
// the part after "Bearer ", so a change here needs the same change there, or that check passes
// without testing anything.
constexpr std::string_view kSecret = "Bearer sk-very-secret";

ClientRequest request_to(std::string url) {
  return ClientRequest{
      std::move(url), {{"content-type", "application/json"}, {"authorization", std::string(kSecret)}}, "{}"};
}

void expect_no_secret(const ClientError& error) {
  EXPECT_EQ(error.chain().find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(error.debug().find("sk-very-secret"), std::string::npos);
}

TEST(ClientFailure, RefusedConnectionIsAConnectFailure) {
  Worker worker;
  auto client = make_client();
  test::ClosedPort closed;
  auto port = std::to_string(closed.port());
  std::string url = "http://127.0.0.1:" + port + "/v1/chat/completions";
  auto result = worker.run(fetch(client, request_to(url)));
  ASSERT_FALSE(result);
  const auto& error = result.error();
  EXPECT_TRUE(error.connect);
  EXPECT_FALSE(error.timeout);
  EXPECT_FALSE(error.body);
  EXPECT_FALSE(error.decode);
  EXPECT_EQ(error.description, "error sending request for url (" + url + ")");
  ASSERT_EQ(error.causes.size(), 2u);
  EXPECT_EQ(error.causes[0], "Couldn't connect to server");
  // The causes go from curl's general text for its code to the detail of this call. The detail is
  // matched in pieces, as it can hold an elapsed time that differs from run to run.
  EXPECT_THAT(error.causes[1], StartsWith("Failed to connect to 127.0.0.1 port " + port));
  EXPECT_THAT(error.causes[1], HasSubstr("Connection refused"));
  EXPECT_EQ(error.chain(), error.description + " \u2192 " + error.causes[0] + " \u2192 " + error.causes[1]);
  EXPECT_THAT(error.debug(), HasSubstr("connect: true"));
  expect_no_secret(error);
}

TEST(ClientFailure, RequestsThatCannotBeSent) {
  struct Case {
    std::string_view name;
    std::string url;
    std::string want_cause;
  };
  // Neither URL gets as far as a connection: the first has a scheme the client refuses, so its
  // port is irrelevant, and the second has no host. Hence connect has to stay false although
  // nothing was sent.
  const std::vector<Case> cases = {
      {"scheme other than http", "ftp://127.0.0.1:1/x", "Unsupported protocol"},
      {"not a URL", "http://", "URL using bad/illegal format or missing URL"},
  };
  Worker worker;
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = worker.run(fetch(client, request_to(c.url)));
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().connect);
    EXPECT_FALSE(result.error().body);
    EXPECT_EQ(result.error().description, "error sending request for url (" + c.url + ")");
    ASSERT_FALSE(result.error().causes.empty());
    EXPECT_EQ(result.error().causes[0], c.want_cause);
  }
}

TEST(ClientFailure, TimeLimits) {
  struct Case {
    std::string_view name;
    ClientOptions options;
    bool tls_to_plain;  // a TLS handshake the peer never answers
    bool head_sent;     // the limit expires while the body is read
    bool want_connect;
    // Also the offset at which the elapsed time is parsed, so with names_elapsed set it must end
    // right before the digits.
    std::string want_detail;
    bool names_elapsed;  // the detail goes on "N milliseconds"
  };
  // The last row sets two limits: 300 ms for connecting falls long before 5 s in total, so the
  // handshake ends on the first. The text expected for it holds no number, hence the false at its
  // end.
  const std::vector<Case> cases = {
      {"no head ever", {.total_timeout = 300ms}, false, false, false, "Operation timed out after ", true},
      {"body stalls", {.total_timeout = 300ms}, false, true, false, "Operation timed out after ", true},
      {"handshake stalls", {.total_timeout = 300ms}, true, false, true, "Connection timed out after ", true},
      {"connect limit",
       {.total_timeout = 5s, .connect_timeout = 300ms},
       true,
       false,
       true,
       "SSL connection timeout",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    Worker worker;
    auto client = make_client(c.options);
    ScriptedResponse script;
    if (c.head_sent) {
      // The first event follows the head at once; the second waits for a gate that nothing here
      // opens, so the total limit expires while the body is read.
      script = ScriptedResponse::sse({{"data: 1\n\n"}, {"data: 2\n\n", {}, peer.make_gate()}});
    } else {
      script.never_answer = true;
    }
    peer.push(script);
    auto url = c.tls_to_plain ? "https://127.0.0.1:" + std::to_string(peer.port()) + "/v1/chat/completions"
                              : peer.url("/v1/chat/completions");
    auto result = worker.run(fetch(client, request_to(url)));
    ASSERT_FALSE(result);
    const auto& error = result.error();
    EXPECT_TRUE(error.timeout);
    EXPECT_EQ(error.connect, c.want_connect);
    EXPECT_EQ(error.body, c.head_sent);
    EXPECT_EQ(error.causes.at(0), "Timeout was reached");
    EXPECT_THAT(error.causes.at(1), StartsWith(c.want_detail));
    // With "Operation timed out after 301 milliseconds", cutting off want_detail leaves "301
    // milliseconds", and stoul stops at the space with 301.
    if (c.names_elapsed) {
      // The 300 ms limit, not a longer one, ended it: curl names the time it
      // noticed, which a busy machine makes late but never several seconds.
      const auto elapsed = std::stoul(error.causes.at(1).substr(c.want_detail.size()));
      EXPECT_GE(elapsed, 250u) << error.causes.at(1);
      EXPECT_LT(elapsed, 5000u) << error.causes.at(1);
    }
    expect_no_secret(error);
    // A call that ran out of time must close its connection, not leave it open in the pool.
    EXPECT_TRUE(peer.wait_for_client_close());
  }
}

TEST(ClientFailure, HeadTimeLimitBoundsOnlyTheWaitForTheHead) {
  FakePeer peer;
  Worker worker;
  auto client = make_client();
  ScriptedResponse silent;
  silent.never_answer = true;
  peer.push(silent);
  auto request = request_to(peer.url("/v1/chat/completions"));
  request.head_timeout = 200ms;
  auto result = worker.run(fetch(client, request));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().timeout);
  EXPECT_FALSE(result.error().connect) << "the peer took the request";
  EXPECT_FALSE(result.error().body);
  EXPECT_THAT(result.error().causes, ElementsAre("Timeout was reached", "no answer head within 200 ms"));
  expect_no_secret(result.error());
  EXPECT_TRUE(peer.wait_for_client_close());

  // A body slower than the limit is no head waited for.
  peer.push(ScriptedResponse::sse({{"data: 1\n\n"}, {"data: 2\n\n", 400ms}}));
  // fetch takes the request by value, so this one still has its 200 ms limit. The second event is
  // delayed by 400 ms, twice the limit, and the body must still arrive whole.
  auto slow_body = worker.run(fetch(client, request));
  ASSERT_TRUE(slow_body) << slow_body.error().chain();
  EXPECT_EQ(slow_body->body, "data: 1\n\ndata: 2\n\n");
}

TEST(ClientFailure, AnswersCutShort) {
  struct Case {
    std::string_view name;
    ScriptedResponse script;
    // Decides both the body flag and the description: once the head is in, the failure is one of
    // reading the body and its description no longer names the URL.
    bool head_arrives;
    std::string want_code_text;
  };
  // The text is 6 bytes long while 100 are declared, so the client still waits for 94 when the
  // connection closes.
  ScriptedResponse short_length = ScriptedResponse::json(200, R"({"id":)");
  short_length.content_length = 100;
  short_length.ending = Ending::Close;
  ScriptedResponse stream_closed = ScriptedResponse::sse({{"data: 1\n\n"}});
  stream_closed.ending = Ending::Close;
  ScriptedResponse stream_reset = ScriptedResponse::sse({{"data: 1\n\n"}});
  stream_reset.ending = Ending::Reset;
  ScriptedResponse no_head;
  no_head.close_before_head = true;

  const std::vector<Case> cases = {
      {"fewer bytes than declared", short_length, true, "Transferred a partial file"},
      {"stream without its last chunk", stream_closed, true, "Transferred a partial file"},
      {"stream reset", stream_reset, true, "Failure when receiving data from the peer"},
      {"closed before the head", no_head, false, "Server returned nothing (no headers, no data)"},
  };
  FakePeer peer;
  Worker worker;
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.push(c.script);
    auto url = peer.url("/v1/chat/completions");
    auto result = worker.run(fetch(client, request_to(url)));
    ASSERT_FALSE(result);
    const auto& error = result.error();
    EXPECT_FALSE(error.connect);
    EXPECT_FALSE(error.timeout);
    EXPECT_FALSE(error.decode);
    EXPECT_EQ(error.body, c.head_arrives);
    EXPECT_EQ(error.description,
              c.head_arrives ? "error reading a body from connection" : "error sending request for url (" + url + ")");
    EXPECT_EQ(error.causes.at(0), c.want_code_text);
    expect_no_secret(error);
  }
}

TEST(ClientFailure, ReadAllStopsAtItsLimit) {
  FakePeer peer;
  Worker worker;
  auto client = make_client();
  ScriptedResponse big;
  big.generated_bytes = 1 << 20;
  peer.push(big);
  // fetch reads the body without passing a limit, so this calls post itself and gives read_all
  // one: 1000 bytes against an answer of 1048576. Capturing by reference holds because worker.run
  // returns only after the task is done.
  auto task = [&]() -> asio::awaitable<std::expected<std::string, ClientError>> {
    auto response = co_await client.post(request_to(peer.url("/x")));
    if (!response) {
      co_return std::unexpected(response.error());
    }
    co_return co_await response->body->read_all(1000);
  };
  auto result = worker.run(task());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().body);
  EXPECT_THAT(result.error().causes, ElementsAre("the response body is longer than 1000 bytes"));
}

TEST(ClientTls, VerifiesThePeerAgainstTheTrustStore) {
  FakePeer peer(FakePeer::Options{.tls = true});
  Worker worker;
  {
    // The client is made and used while both variables are set as the test needs them. Clearing
    // SSL_CERT_DIR keeps a directory from the surrounding environment from adding authorities.
    ScopedEnv trust("SSL_CERT_FILE", FakePeer::ca_file().c_str());
    ScopedEnv no_dir("SSL_CERT_DIR", nullptr);
    auto client = make_client();
    auto result = worker.run(fetch(client, request_to(peer.url("/v1/chat/completions"))));
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->status, 200u);
    // The name in the URL is checked too: "localhost" is in the certificate.
    auto by_name = worker.run(
        fetch(client, request_to("https://localhost:" + std::to_string(peer.port()) + "/v1/chat/completions")));
    ASSERT_TRUE(by_name) << by_name.error().chain();
  }
  {
    // The system store does not know the test authority.
    ScopedEnv trust("SSL_CERT_FILE", nullptr);
    ScopedEnv no_dir("SSL_CERT_DIR", nullptr);
    // A new client has no pooled connection from the block above, so this call has to do a
    // handshake of its own.
    auto client = make_client();
    auto url = peer.url("/v1/chat/completions");
    auto result = worker.run(fetch(client, request_to(url)));
    ASSERT_FALSE(result);
    const auto& error = result.error();
    EXPECT_TRUE(error.connect);
    EXPECT_FALSE(error.timeout);
    EXPECT_EQ(error.description, "error sending request for url (" + url + ")");
    EXPECT_THAT(error.chain(), HasSubstr("SSL certificate problem: unable to get local issuer certificate"));
    expect_no_secret(error);
    EXPECT_TRUE(peer.wait_for_tls_failures(1));
  }
}

TEST(ClientError, ChainJoinsTheCausesInOrder) {
  ClientError error;
  error.description = "error sending request for url (http://h/x)";
  EXPECT_EQ(error.chain(), "error sending request for url (http://h/x)");
  error.causes = {"first", "second"};
  EXPECT_EQ(error.chain(), "error sending request for url (http://h/x) \u2192 first \u2192 second");
  error.connect = true;
  error.curl_code = 7;
  // Compared as a whole, so a new field or another field order in debug() fails here.
  EXPECT_EQ(error.debug(),
            "ClientError { description: \"error sending request for url (http://h/x)\", connect: true, timeout: false, "
            "body: false, decode: false, curl_code: 7, causes: [\"first\", \"second\"] }");
}

TEST(ClientError, UrlsInTextsLoseTheirUserInformation) {
  struct Case {
    std::string_view url, want;
  };
  for (const auto& c : {Case{"https://user:pw@host:8/a@b", "https://***@host:8/a@b"},
                        Case{"http://user@host", "http://***@host"}, Case{"user:pw@host/v1", "***@host/v1"},
                        Case{"http://host/path?q=a@b", "http://host/path?q=a@b"}, Case{"not a url", "not a url"}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url(c.url), c.want);
    // call_failure is given the raw URL and has to redact it itself.
    EXPECT_EQ(detail::call_failure(c.url, false, "x").description,
              "error sending request for url (" + std::string(c.want) + ")");
  }
}

}  // namespace
}  // namespace wardline::client::testing
