// HTTP/2: settings, concurrency on one connection, flow control, the reset guard.

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "http/test_app.hpp"

namespace wardline::http::testing {
namespace {

using test::H2Client;

// Checks the server's HTTP/2 behaviour from both ends: the client reports what came over the wire,
// and the server's probe reports what the handlers saw. A test sets its limits before it builds
// its own TestServer, opens one connection through this helper, then submits streams and waits on
// them by id. Handlers run apart from the test, so their counts are waited for rather than read at
// once.
std::unique_ptr<H2Client> connect(const TestServer& server) {
  auto client = H2Client::connect(server.port());
  EXPECT_TRUE(client.has_value()) << client.error();
  return client ? std::move(*client) : nullptr;
}

TEST(Http2, AnnouncesItsStreamLimit) {
  TestServer server;
  auto client = connect(server);
  std::int32_t id = client->submit("GET", "/a");
  ASSERT_TRUE(client->wait_closed(id));
  // SETTINGS is the first frame a server sends, so once a response has closed its stream the
  // announced limit is known to the client.
  EXPECT_EQ(client->peer_max_concurrent_streams(), 100u);
}

TEST(Http2, ManyStreamsOnOneConnectionRunConcurrently) {
  TestServer server;
  auto client = connect(server);
  // 60 waiting streams and 30 quick ones make 90, below the 100 the server announces, so none is
  // held back by the stream limit.
  constexpr int kWaiting = 60;
  for (int i = 0; i < kWaiting; ++i) {
    ASSERT_GT(client->submit("GET", "/wait"), 0);
  }
  // While those wait, more streams come and go on the same connection.
  std::vector<std::int32_t> quick;
  for (int i = 0; i < 30; ++i) {
    // Sizes run from 0 to 29,000 bytes, the first being an empty body. Together they are 435,000
    // bytes, more than the 65,535 a connection may send by default, so the uploads also need the
    // server to widen the connection window.
    quick.push_back(client->submit("POST", "/echo", {}, std::string(static_cast<std::size_t>(i) * 1000, 'q')));
  }
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(client->wait_closed(quick[static_cast<std::size_t>(i)]));
    auto response = client->stream(quick[static_cast<std::size_t>(i)]).response();
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("x-request-body-size"), std::to_string(i * 1000));
  }
  ASSERT_TRUE(server.probe->wait([](Probe& p) { return p.handlers_waiting == kWaiting; }));
  EXPECT_EQ(server.server().active_requests(), static_cast<std::size_t>(kWaiting));

  // The connection going away cancels every handler on it.
  client.reset();
  // The reset above is the unique_ptr's and destroys the client, unlike client->reset(id), which
  // resets one stream.
  EXPECT_TRUE(server.probe->wait([](Probe& p) { return p.handlers_cancelled == kWaiting; }));
  EXPECT_TRUE(eventually([&] { return server.server().active_requests() == 0; }));
}

TEST(Http2, OversizedHeadGets431AndTheConnectionGoesOn) {
  TestServer server;
  auto client = connect(server);
  // Repeated fields compress to a byte each, so the block is small while the list is large.
  test::Fields fields(80, {"x-pad", std::string(1000, 'p')});
  // 80 fields of 1,005 bytes come to 80,400 bytes, and 80 is far below the thousand-field limit,
  // so it is the size that gets refused.
  std::int32_t big = client->submit("GET", "/a", fields);
  ASSERT_GT(big, 0);
  ASSERT_TRUE(client->wait_closed(big));
  EXPECT_EQ(client->stream(big).status, 431u) << "stream error " << client->stream(big).error_code;
  const auto refusal = client->stream(big).response();
  EXPECT_EQ(refusal.header("content-type"), "application/json");
  EXPECT_NE(refusal.body.find(R"("code":"HEADERS_TOO_LARGE")"), std::string::npos) << refusal.body;

  std::int32_t next = client->submit("GET", "/a");
  ASSERT_TRUE(client->wait_closed(next));
  EXPECT_EQ(client->stream(next).status, 200u);
  // Only the second request is recorded: the refused head never reached the handler.
  EXPECT_EQ(server.probe->read([](Probe& p) { return p.requests.size(); }), 1u);
}

TEST(Http2, TooLargeBodyIsAnsweredEarlyAndTheConnectionGoesOn) {
  TestServer server;
  auto client = connect(server);
  // The body never ends; the answer comes once the limit is passed.
  std::int32_t id = client->submit("POST", "/upload", {}, std::string(2 * 1024 * 1024 + 100, 'x'), false);
  ASSERT_GT(id, 0);
  // The client keeps its side open, so only a reset can close this stream; end_stream below shows
  // that the answer was finished first.
  ASSERT_TRUE(client->wait_closed(id));
  EXPECT_EQ(client->stream(id).status, 413u);
  EXPECT_TRUE(client->stream(id).end_stream);

  std::int32_t next = client->submit("GET", "/a");
  ASSERT_TRUE(client->wait_closed(next));
  EXPECT_EQ(client->stream(next).status, 200u);
}

TEST(Http2, RapidResetsEndTheConnection) {
  ServerLimits limits;
  limits.h2_max_resets_per_window = 20;
  TestServer server(limits);
  auto client = connect(server);
  // Up to 40 resets, twice the limit; the loop stops early because no new stream may be opened
  // after a GOAWAY.
  for (int i = 0; i < 40 && !client->goaway_received(); ++i) {
    std::int32_t id = client->submit("GET", "/wait");
    client->reset(id);
  }
  ASSERT_TRUE(client->wait_goaway());
  EXPECT_EQ(client->goaway_error(), static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_TRUE(client->wait_disconnected());
}

TEST(Http2, ResetsWithinTheLimitAreFine) {
  ServerLimits limits;
  limits.h2_max_resets_per_window = 20;
  TestServer server(limits);
  auto client = connect(server);
  // Exactly 20 resets: reaching the limit is allowed, only passing it ends the connection.
  for (int i = 0; i < 20; ++i) {
    client->reset(client->submit("GET", "/wait"));
  }
  std::int32_t id = client->submit("GET", "/a");
  ASSERT_TRUE(client->wait_closed(id));
  EXPECT_EQ(client->stream(id).status, 200u);
  EXPECT_FALSE(client->goaway_received());
}

TEST(Http2, ClientThatStopsReadingStallsTheBodyStream) {
  TestServer server;
  auto client = connect(server);
  constexpr std::size_t kChunk = 16 * 1024;
  constexpr std::size_t kChunks = 256;
  // 256 chunks of 16 KiB are 4 MiB, 64 times the stream window, so the body cannot fit in it.
  std::int32_t id = client->submit("GET", "/count?" + std::to_string(kChunk) + "," + std::to_string(kChunks));
  ASSERT_TRUE(client->wait_head(id));

  // The client reads nothing more: no WINDOW_UPDATE, so the stream window
  // (64 KiB) bounds what the producer is asked for.
  const int stalled_at = wait_until_stable([&] { return server.probe->read([](Probe& p) { return p.next_calls; }); });
  // The window covers about 4 chunks; 16 allows for some buffering and is still far from 256.
  EXPECT_LE(stalled_at, 16);

  // Waiting reads again, which reopens the window and lets the producer run to its end.
  ASSERT_TRUE(client->wait_closed(id, std::chrono::seconds(30)));
  auto response = client->stream(id).response();
  EXPECT_TRUE(response.complete);
  EXPECT_EQ(response.body, counting_body(kChunk, kChunks));
}

TEST(Http2, IdleConnectionGetsGoawayAndIsClosed) {
  ServerLimits limits;
  limits.idle_timeout = std::chrono::milliseconds(300);
  TestServer server(limits);
  auto client = connect(server);
  std::int32_t id = client->submit("GET", "/a");
  ASSERT_TRUE(client->wait_closed(id));
  EXPECT_TRUE(client->wait_goaway(std::chrono::seconds(5)));
  // An idle close is orderly, so the GOAWAY carries no error.
  EXPECT_EQ(client->goaway_error(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(client->wait_disconnected(std::chrono::seconds(5)));
}

TEST(Http2, StreamFailureResetsWithInternalError) {
  TestServer server;
  auto client = connect(server);
  std::int32_t id = client->submit("GET", "/stream");
  // With the head already received, the status can no longer change, so a reset is the only way
  // left to report the failure.
  ASSERT_TRUE(client->wait_head(id));
  server.feed->push(StreamFailure{"broken"});
  ASSERT_TRUE(client->wait_closed(id));
  EXPECT_EQ(client->stream(id).error_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
}

}  // namespace
}  // namespace wardline::http::testing
