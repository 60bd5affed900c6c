// HTTP/1.1 framing, keep-alive, limits and timeouts.

#include <gtest/gtest.h>

#include "http/test_app.hpp"

namespace wardline::http::testing {
namespace {

using test::H1Client;

H1Client connect(const TestServer& server) {
  auto client = H1Client::connect(server.port());
  EXPECT_TRUE(client.has_value()) << client.error();
  return std::move(*client);
}

TEST(Http1, ChunkedRequestBodyIsAssembled) {
  TestServer server;
  H1Client client = connect(server);
  // The three chunks hold hello, one space and world, 5 + 1 + 5 = 11 bytes. The second size line
  // carries an extension that must not end up in the body, and the chunk of size 0 ends it.
  ASSERT_TRUE(
      client.send("POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\n\r\n"));
  auto response = client.read_response();
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 200u);
  // The lambda returns by value, so the checks below work on a copy of the recorded requests and
  // not on the probe itself.
  auto requests = server.probe->read([](Probe& p) { return p.requests; });
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "hello world");
  // The application still sees the header, although the chunk framing has been taken off the body.
  EXPECT_EQ(requests[0].headers.get("transfer-encoding"), "chunked");
}

TEST(Http1, RequestSentWhileAnAnswerStreamsIsReadWhole) {
  // While an answer streams, the connection is watched with a small buffer;
  // a request the client sends meanwhile, far larger than that buffer, must
  // still come whole, and so must one after it.
  TestServer server;
  H1Client client = connect(server);
  ASSERT_TRUE(client.send_request("GET", "/stream?watch"));
  // The answer's body is being asked for: its head is on its way.
  ASSERT_TRUE(server.probe->wait([](Probe& p) { return p.next_calls == 1; }));
  std::string body(20'000, 'b');
  // The first answer cannot end before StreamEnd is pushed below, so this request is sent while
  // that answer is still open.
  ASSERT_TRUE(client.send(H1Client::format_request("POST", "/two", {}, body)));
  auto feed = server.feeds->get("watch");
  feed->push(std::string("data: one\n\n"));
  feed->push(StreamEnd{});
  // Answers must come in the order of the requests: the streamed one is read to its end before the
  // one for /two.
  auto streamed = client.read_response();
  ASSERT_TRUE(streamed.has_value()) << streamed.error();
  EXPECT_EQ(streamed->body, "data: one\n\n");
  auto second = client.read_response();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->header("x-request-body-size"), "20000");
  // By now no answer is streaming, so this request shows that ordinary reading works again
  // afterwards.
  ASSERT_TRUE(client.send(H1Client::format_request("POST", "/three", {}, body)));
  auto third = client.read_response();
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(third->header("x-request-body-size"), "20000");
}

TEST(Http1, KeepAliveServesSeveralAndPipelinedRequests) {
  TestServer server;
  H1Client client = connect(server);
  ASSERT_TRUE(client.send_request("GET", "/one"));
  auto first = client.read_response();
  ASSERT_TRUE(first.has_value()) << first.error();
  // HTTP/1.1 connections stay open by default, so the answer needs no Connection header to say so.
  EXPECT_FALSE(first->header("connection").has_value());

  // Two requests in one write; the answers come in order on the same connection.
  ASSERT_TRUE(
      client.send(H1Client::format_request("POST", "/two", {}, "2") + H1Client::format_request("GET", "/three")));
  // The body of /two is the single byte 2 and /three has none, so the sizes 1 and 0 also prove the
  // order of the answers.
  for (std::string_view expected_body_size : {"1", "0"}) {
    auto response = client.read_response();
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->header("x-request-body-size"), expected_body_size);
  }

  // A large body is read in larger reads; a request behind it in the same
  // write, and one after the buffer went back to its usual size, still come whole.
  std::string large(300'000, '\0');
  // The letters repeat every 23 bytes, which divides no power of two. If a block of 4096 bytes
  // were lost, the letters after it would be off by 4096 % 23 = 2, so the comparison below would
  // notice.
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>('a' + i % 23);
  }
  ASSERT_TRUE(client.send(H1Client::format_request("POST", "/four", {}, large) +
                          H1Client::format_request("POST", "/five", {}, "55555")));
  for (std::string_view expected_body_size : {"300000", "5"}) {
    auto response = client.read_response();
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->header("x-request-body-size"), expected_body_size);
  }
  ASSERT_TRUE(client.send_request("GET", "/six"));
  ASSERT_TRUE(client.read_response().has_value());

  auto requests = server.probe->read([](Probe& p) { return p.requests; });
  std::vector<std::string> targets;
  for (const auto& r : requests) {
    targets.push_back(r.target);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/one", "/two", "/three", "/four", "/five", "/six"}));
  ASSERT_EQ(requests.size(), 6u);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 300,000 bytes, as EXPECT_EQ would.
  EXPECT_TRUE(requests[3].body == large);
  EXPECT_EQ(requests[4].body, "55555");
}

TEST(Http1, ConnectionCloseAndHttp10EndTheConnection) {
  struct Case {
    std::string_view name, request, connection_header;
    bool closes;
  };
  // HTTP/1.1 stays open unless the client asks for a close; HTTP/1.0 closes unless the client asks
  // to stay, and the answer then has to confirm keep-alive.
  const Case cases[] = {
      {"1.1 close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", true},
      {"1.0 default", "GET /a HTTP/1.0\r\n\r\n", "close", true},
      {"1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
  };
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H1Client client = connect(server);
    ASSERT_TRUE(client.send(c.request));
    auto response = client.read_head();
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->header("connection"), c.connection_header);
    if (c.closes) {
      EXPECT_TRUE(client.wait_closed());
    } else {
      // The body must be taken off the socket before the connection is used again, or its bytes
      // would stand in front of the second head.
      test::TimedChunk body;
      EXPECT_EQ(client.read_chunk(body), H1Client::Piece::Chunk);
      EXPECT_EQ(body.data, "ok");
      ASSERT_TRUE(client.send(c.request));
      EXPECT_TRUE(client.read_head().has_value());
    }
  }
}

TEST(Http1, StreamToHttp10ClientEndsWithTheConnection) {
  TestServer server;
  H1Client client = connect(server);
  // HTTP/1.0 has no chunked coding, so the pieces are sent bare and the close of the connection
  // marks the end of the body. The query 3,2 gives two pieces of three bytes, aaa and bbb.
  ASSERT_TRUE(client.send("GET /count?3,2 HTTP/1.0\r\n\r\n"));
  auto response = client.read_response();
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_FALSE(response->header("transfer-encoding").has_value());
  EXPECT_EQ(response->body, "aaabbb");
  EXPECT_TRUE(response->complete);
}

TEST(Http1, MalformedHeadsAreRefused) {
  struct Case {
    std::string_view name;
    std::string request;
    unsigned status;
  };
  // The padding of the first case alone is 70 * 1024 = 71,680 bytes. In the second no line is
  // long, but each of the 2000 takes at least 43 bytes, as in "X-Field-0: " with 30 letters and a
  // line end, which makes over 86,000 in total.
  const Case cases[] = {
      {"head over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(70 * 1024, 'p') + "\r\n\r\n", 431},
      {"many fields over the limit",
       "GET / HTTP/1.1\r\n" +
           [] {
             std::string s;
             for (int i = 0; i < 2000; ++i)
               s += "X-Field-" + std::to_string(i) + ": " + std::string(30, 'v') + "\r\n";
             return s;
           }() +
           "\r\n",
       431},
      {"bad request line", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9.9\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: nope\r\n\r\n", 400},
  };
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server closes the connection after a refusal, so each case needs a new one.
    H1Client client = connect(server);
    ASSERT_TRUE(client.send(c.request));
    auto response = client.read_response();
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->header("connection"), "close");
    // The error shape API clients read.
    EXPECT_EQ(response->header("content-type"), "application/json");
    EXPECT_TRUE(response->body.starts_with(R"({"error":{"message":")")) << response->body;
    EXPECT_NE(response->body.find(c.status == 431 ? R"("code":"HEADERS_TOO_LARGE")" : R"("code":"BAD_REQUEST")"),
              std::string::npos)
        << response->body;
    EXPECT_TRUE(client.wait_closed());
  }
  // A head that cannot be parsed must be answered by the server itself, without the application
  // seeing a request.
  EXPECT_TRUE(server.probe->read([](Probe& p) { return p.requests.empty(); }));
}

// A body framed by anything but one "chunked" coding may be framed
// otherwise by a peer in front: the request is refused and the connection
// closed, so that no bytes of it are read as a request of their own.
TEST(Http1, TransferCodingsOtherThanChunkedAreRefused) {
  // This stands directly behind each body. If the server took the wrong place for the end of the
  // body, these bytes could be read as a second request and would show up in the probe.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string_view name;
    std::string fields;
    std::string body;
  };
  // The last case shows the conflict: going by the length of 5, the body would be the bytes 5, CR,
  // LF, h, e; going by the chunks, it is hello. The two readings also disagree on where the next
  // request starts.
  const Case cases[] = {
      {"unknown coding beside a length", "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", "hello"},
      {"length, then an unknown coding", "Content-Length: 5\r\nTransfer-Encoding: xchunked\r\n", "hello"},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
      {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
      {"codings over two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n"},
      {"identity beside a length", "Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello"},
      {"chunked, then a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "5\r\nhello\r\n0\r\n\r\n"},
  };
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H1Client client = connect(server);
    // Everything goes out in one send, so the trailing request may already be in the server's
    // buffer when it refuses the first.
    ASSERT_TRUE(client.send("POST /framed HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + c.body + smuggled));
    auto response = client.read_response();
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 400u);
    EXPECT_EQ(response->header("connection"), "close");
    EXPECT_TRUE(client.wait_closed());
  }
  // An HTTP/1.0 request has no transfer codings (RFC 9112 6.1).
  H1Client old = connect(server);
  ASSERT_TRUE(old.send("POST /framed HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  auto refused = old.read_response();
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(refused->status, 400u);
  // This is read before the valid request below is sent, so an empty list covers every refused
  // case and the requests trailing behind them.
  EXPECT_TRUE(server.probe->read([](Probe& p) { return p.requests.empty(); }));

  // One "chunked", in any case and with blanks around it, frames the body.
  H1Client client = connect(server);
  // Here the trailing request is a proper pipelined one: the chunk of size 0 ends the first body,
  // so what follows must be answered on the same connection.
  ASSERT_TRUE(
      client.send("POST /framed HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  ChUnKeD \t\r\n\r\n"
                  "5\r\nhello\r\n0\r\n\r\n" +
                  smuggled));
  auto framed = client.read_response();
  ASSERT_TRUE(framed.has_value()) << framed.error();
  EXPECT_EQ(framed->header("x-request-body-size"), "5");
  auto next = client.read_response();
  ASSERT_TRUE(next.has_value()) << next.error();
  const auto requests = server.probe->read([](Probe& p) { return p.requests; });
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/smuggled");
}

TEST(Http1, TooLargeBodyClosesTheConnectionAfterTheAnswer) {
  struct Case {
    std::string_view name;
    std::string head;
  };
  const Case cases[] = {
      {"declared length", "POST /big-upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n"},
      {"chunked", "POST /big-upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H1Client client = connect(server);
    ASSERT_TRUE(client.send(c.head));
    const bool chunked = c.head.find("chunked") != std::string::npos;
    // Send more than the limit; the server stops reading it after 2 MiB.
    for (int i = 0; i < 48; ++i) {
      // 48 pieces of 65,536 bytes make 3,145,728, well over the limit of 2,097,152 and also past
      // the declared length of 3,000,000.
      std::string piece(64 * 1024, 'b');
      if (chunked) {
        // The size line of a chunk is hexadecimal, so 65,536 is written as 10000.
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        piece = size + piece + "\r\n";
      }
      // A failed send is an expected outcome and does not fail the test. The five seconds bound a
      // send that is stuck because the server has stopped reading.
      if (!client.send(piece, std::chrono::seconds(5))) {
        break;  // the server closed after answering
      }
    }
    // The answer has to survive the close. A TCP socket closed with unread input may send a reset,
    // and the client could then lose the 413 before reading it.
    auto response = client.read_response();
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 413u);
    EXPECT_EQ(response->header("connection"), "close");
    EXPECT_TRUE(client.wait_closed());
  }
  // Unlike a malformed head, an oversized upload does reach the probe, once for each of the two
  // cases.
  EXPECT_EQ(server.probe->read([](Probe& p) { return p.requests.size(); }), 2u);
}

TEST(Http1, ExpectContinueIsAnsweredBeforeTheBody) {
  TestServer server;
  H1Client client = connect(server);
  ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // None of the body has been sent yet. A server that waited for it before answering would leave
  // both sides waiting until this read times out.
  auto interim = client.read_head(test::kClientTimeout, false);
  ASSERT_TRUE(interim.has_value()) << interim.error();
  EXPECT_EQ(interim->status, 100u);
  ASSERT_TRUE(client.send("body"));
  auto response = client.read_response();
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->header("x-request-body-size"), "4");
}

TEST(Http1, StalledHeadIsClosedAfterTheHeadTimeout) {
  ServerLimits limits;
  limits.head_timeout = std::chrono::milliseconds(300);
  TestServer server(limits);
  struct Case {
    std::string_view name, sent;
  };
  // The last case is the first 16 of the 24 bytes of the HTTP/2 connection preface. The head
  // timeout must also cover a client that stops before the preface is complete.
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a head", "GET /slow HTTP/1.1\r\nHost: x\r\nX-Partial"},
      {"preface prefix", "PRI * HTTP/2.0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H1Client client = connect(server);
    const auto start = test::Clock::now();
    ASSERT_TRUE(client.send(c.sent));
    EXPECT_TRUE(client.wait_closed(std::chrono::seconds(5)));
    // The lower bound shows that the close came from the timeout and not from an immediate
    // refusal. The clock starts after connecting, when the server may already be counting, so the
    // measured time can fall a little short of 300 ms.
    EXPECT_GE(test::Clock::now() - start, std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(server.probe->read([](Probe& p) { return p.requests.empty(); }));
}

TEST(Http1, IdleKeepAliveConnectionIsClosed) {
  ServerLimits limits;
  // Only the idle limit is shortened. One request is answered in full first, so the connection is
  // waiting for its next request when the time runs out.
  limits.idle_timeout = std::chrono::milliseconds(300);
  TestServer server(limits);
  H1Client client = connect(server);
  ASSERT_TRUE(client.send_request("GET", "/a"));
  ASSERT_TRUE(client.read_response().has_value());
  EXPECT_TRUE(client.wait_closed(std::chrono::seconds(5)));
}

TEST(Http1, ClientThatStopsReadingStallsTheBodyStream) {
  TestServer server;
  H1Client client = connect(server);
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kChunks = 4096;  // 256 MiB if nothing held it back
  ASSERT_TRUE(client.send_request("GET", "/count?" + std::to_string(kChunk) + "," + std::to_string(kChunks)));
  // The client reads nothing, so the server's requests for more body must come to a halt. The
  // count has to settle below 4096 / 8 = 512 chunks, which is 32 MiB of the possible 256.
  const int stalled_at = wait_until_stable([&] { return server.probe->read([](Probe& p) { return p.next_calls; }); });
  // Only what the socket buffers hold has been produced.
  EXPECT_LT(static_cast<std::size_t>(stalled_at), kChunks / 8);
  // The server must notice the loss of the client even while its writing is stalled; otherwise the
  // body stream would never be destroyed.
  client.close();
  EXPECT_TRUE(server.probe->wait([](Probe& p) { return p.streams_destroyed == 1; }));
}

TEST(Http1, ConnectionsBeyondTheWorkerLimitAreClosed) {
  ServerLimits limits;
  // The limit counts per worker, so the server is started with a single one; with more, the second
  // connection could land on a worker that has a free slot.
  limits.max_connections_per_worker = 1;
  TestServer server(limits, 1);
  H1Client first = connect(server);
  // A full answer proves that the first connection has been accepted and holds the slot before the
  // second one is opened.
  ASSERT_TRUE(first.send_request("GET", "/a"));
  ASSERT_TRUE(first.read_response().has_value());

  H1Client second = connect(server);
  // The second client sends nothing, so the close cannot be an answer to a request.
  EXPECT_TRUE(second.wait_closed());

  first.close();
  // The slot is free again once the first connection is gone.
  EXPECT_TRUE(eventually([&] {
    // The server learns of the first client's close a little later, so an early attempt may still
    // be turned away. Each attempt opens a new connection and waits 500 ms at most before the next
    // try.
    auto response = test::h1_request(server.port(), "GET", "/b", {}, {}, std::chrono::milliseconds(500));
    return response.has_value() && response->status == 200;
  }));
}

}  // namespace
}  // namespace wardline::http::testing
