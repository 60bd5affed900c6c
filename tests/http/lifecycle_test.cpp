// Orderly stop: stop_accepting, active_requests and close_all.

#include <gtest/gtest.h>

#include <utility>

#include "http/exchange.hpp"
#include "http/test_app.hpp"

namespace wardline::http::testing {
namespace {

// Checks how a server starts and stops: a failed listen comes back as an error value,
// stop_accepting turns new connections away while open responses run to their end, and close_all
// cancels handlers and drops their connections. The stop tests first bring requests to a known
// point, then stop the server and watch both the clients and active_requests.
TEST(Lifecycle, ListenFailureIsReturned) {
  Workers workers(1);
  Server first(workers, make_app(std::make_shared<Probe>(), std::make_shared<Feeds>()));
  // Port 0 has the system pick a free port, which local_endpoint then gives to the second server.
  ASSERT_TRUE(first.listen({asio::ip::address_v4::loopback(), 0}).has_value());
  Server second(workers, make_app(std::make_shared<Probe>(), std::make_shared<Feeds>()));
  auto result = second.listen(first.local_endpoint());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::errc::address_in_use);
}

TEST(Lifecycle, StopAcceptingLetsInFlightResponsesFinish) {
  TestServer server;
  // An idle HTTP/1.1 connection, an HTTP/1.1 stream and an HTTP/2 stream in flight.
  auto idle = test::H1Client::connect(server.port());
  ASSERT_TRUE(idle.has_value());
  auto h1 = open_exchange(Protocol::Http1, server.port(), "GET", "/stream?h1");
  auto h2 = open_exchange(Protocol::Http2, server.port(), "GET", "/stream?h2");
  ASSERT_TRUE(h1 && h2);
  ASSERT_TRUE(h1->head().has_value());
  ASSERT_TRUE(h2->head().has_value());
  EXPECT_EQ(server.server().active_requests(), 2u);

  server.server().stop_accepting();
  // Nothing is in flight on this connection, so it is closed without waiting.
  EXPECT_TRUE(idle->wait_closed());
  auto& h2_client = static_cast<Http2Exchange&>(*h2).client();
  EXPECT_TRUE(h2_client.wait_goaway());
  EXPECT_EQ(h2_client.goaway_error(), 0u);
  // A late client may be refused or accepted and then closed; either counts, and polling allows
  // for the listener taking a moment to stop.
  EXPECT_TRUE(eventually([&] {
    auto late = test::H1Client::connect(server.port(), std::chrono::milliseconds(200));
    return !late.has_value() || late->wait_closed(std::chrono::milliseconds(500));
  }));

  // Both streams go on to their end.
  for (auto [exchange, feed] : {std::pair{h1.get(), "h1"}, std::pair{h2.get(), "h2"}}) {
    // The query of the target names the feed, so "/stream?h1" is driven by feed "h1" alone.
    server.feeds->get(feed)->push(std::string("last words"));
    EXPECT_EQ(exchange->next_chunk(), "last words");
    server.feeds->get(feed)->push(StreamEnd{});
  }
  EXPECT_EQ(h1->next_chunk(), std::nullopt);
  EXPECT_TRUE(h1->ended_properly());
  EXPECT_EQ(h2->next_chunk(), std::nullopt);
  EXPECT_TRUE(h2->ended_properly());
  EXPECT_TRUE(eventually([&] { return server.server().active_requests() == 0; }));
  // The GOAWAY left the connection open for its last stream; it closes once that has ended.
  EXPECT_TRUE(h2_client.wait_disconnected());
}

TEST(Lifecycle, CloseAllCancelsEverything) {
  TestServer server;
  auto h1 = test::H1Client::connect(server.port());
  ASSERT_TRUE(h1.has_value());
  ASSERT_TRUE(h1->send_request("GET", "/wait"));
  auto h2 = open_exchange(Protocol::Http2, server.port(), "GET", "/wait");
  ASSERT_TRUE(h2);
  // Both handlers must be waiting before close_all, or fewer than two might be there to cancel.
  ASSERT_TRUE(server.probe->wait([](Probe& p) { return p.handlers_waiting == 2; }));
  server.server().close_all();
  EXPECT_TRUE(server.probe->wait([](Probe& p) { return p.handlers_cancelled == 2; }));
  EXPECT_TRUE(h1->wait_closed());
  EXPECT_TRUE(static_cast<Http2Exchange&>(*h2).client().wait_disconnected());
  EXPECT_TRUE(eventually([&] { return server.server().active_requests() == 0; }));
}

}  // namespace
}  // namespace wardline::http::testing
