/*
 * Runs the HTTP client against scripted peers on the loopback address and checks both ends: what
 * the caller receives and what the peer saw on the wire. A test queues its scripted answers before
 * it makes the calls they are for, then runs the calls on a worker's event loop. The pool tests
 * judge reuse by the number of connections the peer accepted, not by looking into the client. Name
 * lookup is replaced for the whole program by the function at the end, which shares a counter with
 * the host name test.
 */
#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/worker.hpp"
#include "support/fake_peer.hpp"

namespace wardline::client::testing {
namespace {

using test::FakePeer;
using test::ScriptedResponse;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;

// A name under the reserved .test domain that getaddrinfo (at the end of this
// file) resolves to 127.0.0.1, and how often it was asked for it.
constexpr std::string_view kLoopbackName = "upstream.wardline.test";
// Atomic because curl's resolver thread raises it while the test thread reads it.
std::atomic<int> loopback_name_lookups{0};

ClientRequest chat_request(const FakePeer& peer, std::string body = R"({"model":"m"})") {
  return ClientRequest{peer.url("/v1/chat/completions"), {{"content-type", "application/json"}}, std::move(body)};
}

TEST(ClientExchange, PassesTheFinalAnswerThrough) {
  struct Case {
    std::string_view name;
    ScriptedResponse script;
    unsigned want_status;
    std::vector<std::pair<std::string, std::string>> want_headers;
    std::string want_body;
  };
  // The script gives no length, yet the expected fields end with content-length 8, the size of
  // {"id":1}. The padded value is expected without its outer spaces, and the repeated field as two
  // entries, not one joined value.
  ScriptedResponse with_fields;
  with_fields.status = 201;
  with_fields.headers = {{"Content-Type", "application/json"},
                         {"X-Request-Id", "req-1"},
                         {"X-Twice", "a"},
                         {"X-Twice", "b"},
                         {"X-Padded", "  v  "}};
  with_fields.body = R"({"id":1})";
  ScriptedResponse after_interim = ScriptedResponse::json(200, "{}");
  // Two interim heads come before the real one. If the client took the first for the answer, the
  // status would be 103 and the Link field would show up among the headers.
  after_interim.preface = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n";
  ScriptedResponse chunked = ScriptedResponse::sse({{"data: 1\n\n"}, {"data: 2\n\n"}});
  ScriptedResponse empty;
  empty.status = 204;

  const std::vector<Case> cases = {
      {"status and fields, names lower-case, in order",
       with_fields,
       201,
       {{"content-type", "application/json"},
        {"x-request-id", "req-1"},
        {"x-twice", "a"},
        {"x-twice", "b"},
        {"x-padded", "v"},
        {"content-length", "8"}},
       R"({"id":1})"},
      {"error status with its body",
       ScriptedResponse::json(401, R"({"error":"no key"})"),
       401,
       {{"content-type", "application/json"}, {"content-length", "18"}},
       R"({"error":"no key"})"},
      {"interim heads are skipped",
       after_interim,
       200,
       {{"content-type", "application/json"}, {"content-length", "2"}},
       "{}"},
      {"chunked body joined",
       chunked,
       200,
       {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"transfer-encoding", "chunked"}},
       "data: 1\n\ndata: 2\n\n"},
      {"no body", empty, 204, {{"content-length", "0"}}, ""},
  };

  FakePeer peer;
  Worker worker;
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.push(c.script);
    auto result = worker.run(fetch(client, chat_request(peer)));
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->status, c.want_status);
    EXPECT_EQ(result->headers, c.want_headers);
    EXPECT_EQ(result->body, c.want_body);
  }
  // The first answer carried this field, but its request must not: the client adds no request id
  // of its own.
  EXPECT_EQ(peer.request(0).header("x-request-id"), std::nullopt);
}

TEST(ClientExchange, FindsHeaderFieldsWithoutRegardToCase) {
  ClientResponse response;
  response.headers = {{"x-request-id", "abc"}, {"x-request-id", "second"}};
  // With a repeated field the first value wins. The next check uses a mere prefix of the stored
  // name, which must not match.
  EXPECT_EQ(response.header("X-Request-ID"), "abc");
  EXPECT_EQ(response.header("x-request"), std::nullopt);
}

TEST(ClientExchange, SendsTheRequestExactlyAsGiven) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<std::string> want_names;  // after "Host", before "Content-Length"
  };
  // The full list of names is compared, so any field libcurl adds by itself fails the test, such
  // as its default Accept, a form content type, or Expect for a large POST. The empty X-Empty
  // value matters because libcurl takes a bare "X-Empty:" as an order to drop the field.
  const std::vector<Case> cases = {
      {"json with authorization, 1 MB body",
       {{"content-type", "application/json"}, {"authorization", "Bearer sk-test"}},
       std::string(1 << 20, 'j'),
       {"content-type", "authorization"}},
      {"user agent only when set", {{"User-Agent", "agent/1.0"}, {"X-Empty", ""}}, "{}", {"User-Agent", "X-Empty"}},
      {"own accept and expect kept", {{"Accept", "text/plain"}, {"Expect", "x-y"}}, "", {"Accept", "Expect"}},
      {"no headers at all", {}, "", {}},
      {"another key",
       {{"content-type", "application/json"}, {"authorization", "Bearer sk-other"}},
       "{}",
       {"content-type", "authorization"}},
  };

  FakePeer peer;
  Worker worker;
  auto client = make_client();
  // The pool keeps the header lists it built: the second round sends from
  // them, and every call must still send its own fields.
  for (std::size_t n = 0; n < 2 * cases.size(); ++n) {
    // Ten calls go through the five cases twice; call 7, for example, sends case 2 again.
    const auto& c = cases[n % cases.size()];
    SCOPED_TRACE(c.name);
    auto result = worker.run(fetch(client, ClientRequest{peer.url("/v1/chat/completions?x=1"), c.headers, c.body}));
    ASSERT_TRUE(result) << result.error().chain();
    ASSERT_TRUE(peer.wait_for_requests(n + 1));
    auto sent = peer.request(n);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/chat/completions?x=1");
    EXPECT_EQ(sent.version, "HTTP/1.1");
    std::vector<std::string> want = {"Host"};
    want.insert(want.end(), c.want_names.begin(), c.want_names.end());
    want.push_back("Content-Length");
    EXPECT_THAT(sent.header_names(), ElementsAreArray(want)) << sent.head;
    EXPECT_EQ(sent.header("host"), "127.0.0.1:" + std::to_string(peer.port()));
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(sent.header(name), value);
    }
    EXPECT_EQ(sent.header("content-length"), std::to_string(c.body.size()));
    // Compared as a bool to keep a megabyte of text out of a failure message.
    EXPECT_TRUE(sent.body == c.body);
  }
  // More distinct field sets than the pool keeps lists for.
  for (int i = 0; i < 40; ++i) {
    // Twenty agents are sent in two rounds, so each one returns after 19 others: i = 23 sends
    // agent/3 again, as request 33, since the loop above made 10 requests.
    const std::string agent = "agent/" + std::to_string(i % 20);
    ASSERT_TRUE(worker.run(fetch(client, ClientRequest{peer.url("/x"), {{"user-agent", agent}}, "{}"})));
    const std::size_t n = 2 * cases.size() + static_cast<std::size_t>(i);
    ASSERT_TRUE(peer.wait_for_requests(n + 1));
    EXPECT_EQ(peer.request(n).header("user-agent"), agent);
  }
}

// The status of a GET, its body left unread.
asio::awaitable<std::expected<unsigned, ClientError>> get_status(HttpClient client, ClientRequest request) {
  auto response = co_await client.get(std::move(request));
  if (!response) {
    co_return std::unexpected(response.error());
  }
  co_return response->status;
}

TEST(ClientExchange, GetSendsNoBodyAndAPostAfterItDoes) {
  FakePeer peer;
  Worker worker;
  auto client = make_client();
  // The request carries a body on purpose, to show that a GET drops it and sends no content-length
  // either.
  auto status = worker.run(get_status(client, ClientRequest{peer.url("/v1/models"), {}, "ignored"}));
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(*status, 200u);
  ASSERT_TRUE(worker.run(fetch(client, ClientRequest{peer.url("/v1/chat/completions"), {}, "{}"})));
  ASSERT_EQ(peer.request_count(), 2u);
  EXPECT_EQ(peer.request(0).method, "GET");
  EXPECT_EQ(peer.request(0).body, "");
  EXPECT_FALSE(peer.request(0).header("content-length"));
  // The handle that served the GET posts again.
  EXPECT_EQ(peer.request(1).method, "POST");
  EXPECT_EQ(peer.request(1).body, "{}");
}

TEST(ClientExchange, RefusesFieldsThatWouldBreakTheHead) {
  struct Case {
    std::string_view name;
    std::pair<std::string, std::string> field;
    std::string want_cause;
  };
  const std::vector<Case> cases = {
      {"line break in a value",
       {"authorization", "Bearer sk-1\r\nX-Injected: 1"},
       "invalid value for header field \"authorization\""},
      {"colon in a name", {"x-a:b", "v"}, "invalid header field name"},
      {"empty name", {"", "v"}, "invalid header field name"},
  };
  FakePeer peer;
  Worker worker;
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = worker.run(fetch(client, ClientRequest{peer.url("/x"), {c.field}, "{}"}));
    ASSERT_FALSE(result);
    // The cause names the field at fault but not its value, and the chain is searched for the key
    // as well, since a header value may hold a credential that must not reach a log.
    EXPECT_THAT(result.error().causes, ElementsAre(c.want_cause));
    EXPECT_EQ(result.error().chain().find("sk-1"), std::string::npos);
  }
  // The fields are checked before anything is sent: not even a connection is opened.
  EXPECT_EQ(peer.connections(), 0u);
}

TEST(ClientPool, SequentialCallsShareOneConnection) {
  FakePeer peer;
  Worker worker;
  auto client = make_client();
  // Copies of a client share its pool, so alternating between the two must still need only one
  // connection.
  auto copy = client;
  for (int i = 0; i < 100; ++i) {
    auto result = worker.run(fetch(i % 2 == 0 ? client : copy, chat_request(peer)));
    ASSERT_TRUE(result) << result.error().chain();
  }
  EXPECT_EQ(peer.request_count(), 100u);
  EXPECT_EQ(peer.connections(), 1u);
}

TEST(ClientPool, EachOriginKeepsItsConnectionWhateverThePath) {
  FakePeer first;
  FakePeer second;
  Worker worker;
  auto client = make_client();
  for (int i = 0; i < 12; ++i) {
    // Calls go to the first peer twice and then to the second, so of 12 calls 8 and 4 reach them.
    // The switches in between must not cost either origin its idle connection, nor may the
    // changing path open another.
    const FakePeer& peer = i % 3 == 2 ? second : first;
    const std::string path = i % 3 == 0 ? "/v1/chat/completions" : "/v1/models?x=1";
    auto result = worker.run(fetch(client, ClientRequest{peer.url(path), {}, "{}"}));
    ASSERT_TRUE(result) << result.error().chain();
  }
  EXPECT_EQ(first.connections(), 1u);
  EXPECT_EQ(second.connections(), 1u);
}

TEST(ClientPool, KeepsConnectionsOfABurstForTheNextBurst) {
  FakePeer peer;
  Worker worker;
  auto client = make_client();
  constexpr std::size_t kBurst = 16;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Every answer of the burst waits until all its requests are in, so the
    // burst needs kBurst connections at once.
    auto gate = peer.make_gate();
    // All answers share one gate, and they are queued before the calls start so that each call of
    // the burst meets a gated one.
    for (std::size_t i = 0; i < kBurst; ++i) {
      auto answer = ScriptedResponse::json(200, "{}");
      answer.head_gate = gate;
      peer.push(answer);
    }
    const std::size_t before = peer.request_count();
    std::vector<std::future<std::expected<Exchange, ClientError>>> calls;
    for (std::size_t i = 0; i < kBurst; ++i) {
      // Spawned without waiting: running the calls one by one would block on the first, whose
      // answer is held until the gate opens further down.
      calls.push_back(asio::co_spawn(worker.context(), fetch(client, chat_request(peer)), asio::use_future));
    }
    ASSERT_TRUE(peer.wait_for_requests(before + kBurst));
    gate->release();
    for (auto& call : calls) {
      auto result = Worker::wait(std::move(call));
      ASSERT_TRUE(result) << result.error().chain();
    }
    // A quiet moment with a single call between bursts.
    ASSERT_TRUE(worker.run(fetch(client, chat_request(peer))));
  }
  // Three rounds make 51 requests, 17 each. The gate forces at least 16 connections; a higher
  // count would mean that some were closed between bursts and had to be opened again.
  EXPECT_EQ(peer.connections(), kBurst);
}

TEST(ClientPool, EachClientHasItsOwnPool) {
  FakePeer peer;
  Worker worker;
  auto first = make_client();
  auto second = make_client();
  // The list holds copies, which share the pool of the client they came from, so four calls need
  // two connections.
  for (const auto& client : {first, second, first, second}) {
    ASSERT_TRUE(worker.run(fetch(client, chat_request(peer))));
  }
  EXPECT_EQ(peer.connections(), 2u);
}

TEST(ClientPool, EachWorkerHasItsOwnPool) {
  FakePeer peer;
  Worker one;
  Worker two;
  auto client = make_client();
  // One client used on two workers gets a separate pool on each, so connections are not passed
  // between their event loops.
  for (auto* worker : {&one, &two, &one, &two}) {
    ASSERT_TRUE(worker->run(fetch(client, chat_request(peer))));
  }
  EXPECT_EQ(peer.connections(), 2u);
}

TEST(ClientPool, ClosesIdleConnectionsWhenTheClientGoes) {
  FakePeer peer;
  Worker worker;
  {
    // The inner scope ends the client while the worker is still running, so the idle connection
    // has to close without the worker's own shutdown helping.
    auto client = make_client();
    ASSERT_TRUE(worker.run(fetch(client, chat_request(peer))));
  }
  EXPECT_TRUE(peer.wait_for_client_close());
}

TEST(ClientPool, ClosesConnectionsWhenTheWorkerStopsBeforeTheClient) {
  FakePeer peer;
  auto client = make_client();
  // Held by pointer so that the worker can be destroyed in the middle of the test, ahead of the
  // client.
  auto worker = std::make_unique<Worker>();
  ASSERT_TRUE(worker->run(fetch(client, chat_request(peer))));
  ScriptedResponse silent;
  silent.never_answer = true;
  // Queued only after the first call is done, or that call would take the silent answer and never
  // return.
  peer.push(silent);
  auto pending = asio::co_spawn(worker->context(), fetch(client, chat_request(peer)), asio::use_future);
  // Waits until the second request has arrived, so the worker stops with an exchange truly under
  // way and not before it began. The pending future is never read; destroying it does not block.
  ASSERT_TRUE(peer.wait_for_requests(2));
  worker.reset();
  EXPECT_TRUE(peer.wait_for_client_closes(1));
  // The client outlives the worker and still works on another one.
  Worker next;
  EXPECT_TRUE(next.run(fetch(client, chat_request(peer))));
}

TEST(ClientExchange, ResolvesHostNames) {
  // A name, unlike an address or "localhost", goes through curl's resolver
  // thread and its wake-up descriptor. The name is answered by getaddrinfo
  // below, so the machine's hosts file and DNS play no part.
  FakePeer peer;
  Worker worker;
  auto client = make_client();
  // The counter belongs to the whole process, so the test compares with its value at the start. It
  // asks for an increase, not for three, because later calls may reuse the connection or a cached
  // address.
  const int before = loopback_name_lookups.load();
  std::string url = "http://" + std::string(kLoopbackName) + ":" + std::to_string(peer.port()) + "/v1/chat/completions";
  for (int i = 0; i < 3; ++i) {
    auto result = worker.run(fetch(client, ClientRequest{url, {}, "{}"}));
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->status, 200u);
  }
  EXPECT_GT(loopback_name_lookups.load(), before) << "curl did not look the name up";
}

}  // namespace
}  // namespace wardline::client::testing

// Every getaddrinfo of this program, curl's resolver thread's included, comes
// here before the C library's: the test's name resolves as the loopback
// address, every other name as the C library says.
extern "C" int getaddrinfo(const char* name, const char* service, const addrinfo* hints, addrinfo** found) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  // RTLD_NEXT finds the definition that follows this one in the search order. Calling getaddrinfo
  // by name here would recurse. A static local is initialised once even when several threads
  // arrive together.
  static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  // A null name is legal for getaddrinfo, but building a string_view from null is not, so the null
  // test must come first.
  if (name != nullptr && std::string_view(name) == wardline::client::testing::kLoopbackName) {
    ++wardline::client::testing::loopback_name_lookups;
    // The caller's hints are const, so a copy takes the extra flag and keeps the wanted family and
    // socket type. AI_NUMERICHOST has the address parsed without any lookup. The result still
    // comes from the next getaddrinfo, so the caller can release it with freeaddrinfo as usual.
    addrinfo numeric = hints != nullptr ? *hints : addrinfo{};
    numeric.ai_flags |= AI_NUMERICHOST;
    return next("127.0.0.1", service, &numeric, found);
  }
  return next(name, service, hints, found);
}
