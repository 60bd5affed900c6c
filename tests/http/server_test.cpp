// Behaviours both sessions share, run over HTTP/1.1 and HTTP/2.

#include <gtest/gtest.h>

#include <algorithm>

#include "http/exchange.hpp"
#include "http/test_app.hpp"

namespace wardline::http::testing {
namespace {

// Each test gets a fresh fixture, so its server, probe and feed start empty. That is why tests can
// compare the probe's counters with absolute numbers such as 1. TestServer listens and starts in
// its constructor, before the test body runs.
class BothProtocols : public ::testing::TestWithParam<Protocol> {
 protected:
  Protocol protocol() const { return GetParam(); }
  TestServer server_;
};

// The generator puts the protocol into the test name in place of an index. googletest accepts only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Server, BothProtocols, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return protocol_name(info.param); });

TEST_P(BothProtocols, RequestFieldsReachTheHandler) {
  auto response = request(protocol(), server_.port(), "POST", "/echo/x?q=1&r=two",
                          {{"Content-Type", "application/json"}, {"X-Mixed-Case", "Keep Value"}}, R"({"a":1})");
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, "ok");
  EXPECT_EQ(response->header("content-type"), "text/plain");
  EXPECT_EQ(response->header("content-length"), "2");
  EXPECT_TRUE(response->header("date").has_value());

  // The handler records the request on a worker thread, so the list is copied out under the
  // probe's lock and inspected afterwards without it. It records before it answers, so the entry
  // is there once the response has arrived.
  auto requests = server_.probe->read([](Probe& p) { return p.requests; });
  ASSERT_EQ(requests.size(), 1u);
  const Request& seen = requests[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/echo/x?q=1&r=two");
  EXPECT_EQ(seen.path(), "/echo/x");
  EXPECT_EQ(seen.headers.get("content-type"), "application/json");
  EXPECT_EQ(seen.headers.get("x-mixed-case"), "Keep Value");
  // HTTP/2 normally names the host in the :authority pseudo-header, yet a handler must find a host
  // field whichever protocol was used.
  EXPECT_TRUE(seen.headers.contains("host"));
  // Names arrive lower-case on both protocols.
  EXPECT_TRUE(std::any_of(seen.headers.fields().begin(), seen.headers.fields().end(),
                          [](const Headers::Field& f) { return f.name == "x-mixed-case"; }));
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.body_status, BodyStatus::Complete);
}

TEST_P(BothProtocols, HeadRequestGetsNoBody) {
  // For GET this target gives a 1000-byte body. HEAD must announce that length and send none of
  // it.
  auto response = request(protocol(), server_.port(), "HEAD", "/big?1000");
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->header("content-length"), "1000");
  EXPECT_EQ(response->body, "");
}

TEST_P(BothProtocols, LargeBodiesArriveWhole) {
  // Far beyond the HTTP/2 windows (64 KiB per stream, 1 MiB per connection).
  auto response = request(protocol(), server_.port(), "GET", "/big?5000000");
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 200u);
  // With a count of 1 the expected body is a single run of 'a', built by the same call the handler
  // makes for this path.
  EXPECT_EQ(response->body, counting_body(5'000'000, 1));

  // More than the 1 MiB connection window, so the upload only finishes if the window is reopened
  // on the way, yet below the 2 MiB body limit that the next test crosses.
  const std::string upload(1'500'000, 'u');
  auto posted = request(protocol(), server_.port(), "POST", "/upload", {}, upload);
  ASSERT_TRUE(posted.has_value()) << posted.error();
  EXPECT_EQ(posted->header("x-request-body-size"), "1500000");
}

TEST_P(BothProtocols, TooLargeBodyIsHandedToTheApplication) {
  // One byte over the limit: 2,097,153. The request still reaches the application, marked TooLarge
  // and with an empty body, and the 413 is the application's own answer after recording it. The
  // later substr(1) takes off that one byte to land exactly on the limit.
  const std::string body(2 * 1024 * 1024 + 1, 'x');
  auto response = request(protocol(), server_.port(), "POST", "/upload", {}, body);
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 413u);
  auto requests = server_.probe->read([](Probe& p) { return p.requests; });
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body_status, BodyStatus::TooLarge);
  EXPECT_TRUE(requests[0].body.empty());

  // Exactly at the limit is fine.
  auto at_limit = request(protocol(), server_.port(), "POST", "/upload", {}, body.substr(1));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(at_limit->status, 200u);
}

TEST_P(BothProtocols, HandlerExceptionBecomes500) {
  // The handler throws before it has a response to return, so the server has to make one itself.
  auto response = request(protocol(), server_.port(), "GET", "/throw");
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 500u);
}

TEST_P(BothProtocols, StreamedChunksArriveBeforeTheNextIsProduced) {
  auto exchange = open_exchange(protocol(), server_.port(), "POST", "/stream");
  ASSERT_NE(exchange, nullptr);
  auto head = exchange->head();  // the head goes out before any chunk exists
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->header("content-type"), "text/event-stream");
  // The total size is unknown while the stream is still open, so no length can be announced.
  EXPECT_FALSE(head->header("content-length").has_value());

  for (std::string chunk : {"data: one\n\n", "data: two\n\n", "x"}) {
    server_.feed->push(chunk);
    // Nothing else has been pushed: the chunk cannot be waiting for company.
    EXPECT_EQ(exchange->next_chunk(), chunk);
  }
  // In HTTP/1.1 chunked coding a zero-length chunk is the end marker, which is why an empty item
  // must not be written out as a chunk.
  server_.feed->push(std::string());  // an empty chunk is skipped, not an end
  server_.feed->push(StreamEnd{});
  EXPECT_EQ(exchange->next_chunk(), std::nullopt);
  EXPECT_TRUE(exchange->ended_properly());
  // The stream is destroyed on a worker, perhaps after the client has seen the end, so the test
  // waits for the count instead of reading it once.
  EXPECT_TRUE(server_.probe->wait([](Probe& p) { return p.streams_destroyed == 1; }));
  // Three chunks, the empty one and the end make five calls. A sixth would mean that next was
  // called again after StreamEnd.
  EXPECT_EQ(server_.probe->read([](Probe& p) { return p.next_calls; }), 5);
}

TEST_P(BothProtocols, StreamFailureEndsTheResponseAbnormally) {
  auto exchange = open_exchange(protocol(), server_.port(), "POST", "/stream");
  ASSERT_NE(exchange, nullptr);
  // Once the head with its status is out, a failure can no longer become a 500, so the broken
  // ending is what has to tell the client.
  ASSERT_TRUE(exchange->head().has_value());
  server_.feed->push(std::string("partial"));
  EXPECT_EQ(exchange->next_chunk(), "partial");
  server_.feed->push(StreamFailure{"upstream went away"});
  EXPECT_TRUE(exchange->ended_abnormally());
  EXPECT_FALSE(exchange->ended_properly());
  EXPECT_TRUE(server_.probe->wait([](Probe& p) { return p.streams_destroyed == 1; }));
}

TEST_P(BothProtocols, ClientLeavingCancelsAWaitingHandler) {
  auto exchange = open_exchange(protocol(), server_.port(), "GET", "/wait");
  ASSERT_NE(exchange, nullptr);
  // The client may only leave once the handler is known to be waiting, or there would be nothing
  // to cancel.
  ASSERT_TRUE(server_.probe->wait([](Probe& p) { return p.handlers_waiting == 1; }));
  EXPECT_EQ(server_.server().active_requests(), 1u);

  exchange->abandon();
  // The handler's timer runs for a minute and this wait gives up after 10 seconds, so the count
  // cannot come from the timer running out.
  EXPECT_TRUE(server_.probe->wait([](Probe& p) { return p.handlers_cancelled == 1; }));
  // The server's count is not signalled through the probe and may drop a moment after the handler
  // notes its cancellation, so it is polled.
  EXPECT_TRUE(eventually([&] { return server_.server().active_requests() == 0; }));
}

TEST_P(BothProtocols, ClientLeavingMidStreamCancelsThePendingNext) {
  auto exchange = open_exchange(protocol(), server_.port(), "POST", "/stream");
  ASSERT_NE(exchange, nullptr);
  ASSERT_TRUE(exchange->head().has_value());
  server_.feed->push(std::string("first"));
  EXPECT_EQ(exchange->next_chunk(), "first");
  ASSERT_TRUE(server_.probe->wait([](Probe& p) { return p.next_calls == 2; }));  // now waiting for the feed

  exchange->abandon();
  // The first call delivered "first"; the second is parked in the feed and is the one cancelled.
  // FedStream counts the cancellation before next returns and the destruction later, so both have
  // to be awaited.
  EXPECT_TRUE(server_.probe->wait([](Probe& p) { return p.next_cancelled == 1 && p.streams_destroyed == 1; }));
  EXPECT_TRUE(eventually([&] { return server_.server().active_requests() == 0; }));
}

}  // namespace
}  // namespace wardline::http::testing
