// The transport's limits against hostile clients: heads split across reads,
// clients that hold their window or never finish a body, body budgets,
// response heads that cannot be sent, trailers, reused stream ids and
// running out of descriptors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "http/exchange.hpp"
#include "http/test_app.hpp"

namespace wardline::http::testing {
namespace {

using test::H1Client;
using test::H2Client;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// ------------------------------------------------------------- request heads

TEST(Http1, HeadLimitsHoldHoweverTheHeadIsSplit) {
  // Each send ends just after a complete field, so that each read the server
  // makes does too: the parser consumes whole fields and keeps nothing.
  struct Case {
    std::string_view name;
    std::size_t count;
    std::string_view (*field)(std::size_t, std::string&);
    unsigned status;
  };
  const Case cases[] = {
      {"bytes past 64 KiB", 3000,
       [](std::size_t i, std::string& s) -> std::string_view {
         s = "X-Field-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
         return s;
       },
       431},
      {"fields past 1,000", 1001, [](std::size_t, std::string&) -> std::string_view { return "a: b\r\n"; }, 431},
      {"1,000 fields within 64 KiB", 999,
       [](std::size_t i, std::string& s) -> std::string_view {
         s = "X-F" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
         return s;
       },
       200},
  };
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H1Client client = std::move(*H1Client::connect(server.port()));
    ASSERT_TRUE(client.send("GET /split HTTP/1.1\r\nHost: x\r\n"));
    constexpr std::size_t kFieldsPerSend = 50;
    for (std::size_t i = 0; i < c.count; i += kFieldsPerSend) {
      std::string piece, scratch;
      for (std::size_t j = i; j < std::min(c.count, i + kFieldsPerSend); ++j) {
        piece += c.field(j, scratch);
      }
      ASSERT_TRUE(client.send(piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // one read per send
    }
    ASSERT_TRUE(client.send("\r\n"));
    auto response = client.read_response();
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, c.status);
  }
  auto requests = server.probe->read([](Probe& p) { return p.requests; });
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.size(), 1000u);  // host and the 999
}

class Limits : public ::testing::TestWithParam<Protocol> {};

INSTANTIATE_TEST_SUITE_P(Transport, Limits, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return protocol_name(info.param); });

TEST_P(Limits, HeadWithMoreThanAThousandFieldsGets431) {
  TestServer server;
  // The HTTP/1.1 client adds a host field (HTTP/2 sends :authority, not counted).
  const std::size_t own = GetParam() == Protocol::Http1 ? 1 : 0;
  for (auto [count, status] : {std::pair{std::size_t{1000}, 200u}, std::pair{std::size_t{1001}, 431u}}) {
    SCOPED_TRACE(count);
    test::Fields fields(count - own, {"x-f", "v"});
    auto response = request(GetParam(), server.port(), "GET", "/fields", fields);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, status);
  }
}

// ------------------------------------------------------------- trailers

TEST(Http1, ChunkedTrailersAreReadAndDropped) {
  TestServer server;
  H1Client client = std::move(*H1Client::connect(server.port()));
  ASSERT_TRUE(client.send(
      "POST /trailers HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n"
      "Authorization: Bearer from-the-trailer\r\nX-Wardline-Bypass: true\r\nContent-Type: text/evil\r\n\r\n"));
  auto response = client.read_response();
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 200u);
  // The framing held: the connection serves the next request.
  ASSERT_TRUE(client.send_request("GET", "/next"));
  ASSERT_TRUE(client.read_response().has_value());

  auto requests = server.probe->read([](Probe& p) { return p.requests; });
  ASSERT_EQ(requests.size(), 2u);
  const Request& r = requests[0];
  EXPECT_EQ(r.body, "hello");
  EXPECT_FALSE(r.headers.contains("authorization"));
  EXPECT_FALSE(r.headers.contains("x-wardline-bypass"));
  std::size_t content_types = 0;
  for (const auto& field : r.headers.fields()) {
    content_types += field.name == "content-type" ? 1 : 0;
  }
  EXPECT_EQ(content_types, 1u);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
}

// ------------------------------------------------------------- waiting on the client

TEST(Http1, ClientThatStopsReadingOrSendingIsCutOff) {
  ServerLimits limits;
  limits.idle_timeout = std::chrono::milliseconds(1000);
  TestServer server(limits);
  {
    SCOPED_TRACE("stops reading a streamed answer");
    H1Client client = std::move(*H1Client::connect(server.port()));
    ASSERT_TRUE(client.send_request("GET", "/count?65536,4096"));
    // The write that cannot finish ends the connection, and with it the body stream.
    EXPECT_TRUE(server.probe->wait([](Probe& p) { return p.streams_destroyed == 1; }));
  }
  {
    SCOPED_TRACE("stops sending its body");
    H1Client client = std::move(*H1Client::connect(server.port()));
    ASSERT_TRUE(client.send("POST /partial HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nonly this"));
    EXPECT_TRUE(client.wait_closed());
    auto requests = server.probe->read([](Probe& p) { return p.requests; });
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body_status, BodyStatus::ReadFailed);
  }
}

TEST(Http2, StreamsWaitingOnTheClientAreResetWhileOthersMoveOn) {
  ServerLimits limits;
  limits.idle_timeout = std::chrono::milliseconds(1000);
  TestServer server(limits);
  auto client = std::move(*H2Client::connect(server.port()));
  // The client reads nothing: once the stream window is spent, this answer waits on it.
  const std::int32_t unread = client->submit("GET", "/count?16384,256");
  // A request body that never ends.
  const std::int32_t unfinished = client->submit("POST", "/never", {}, "part", false);
  // A body that keeps coming, slowly: the connection as a whole makes progress.
  const std::int32_t slow = client->submit("POST", "/slow", {}, "", false);
  ASSERT_GT(unread, 0);
  ASSERT_GT(unfinished, 0);
  ASSERT_GT(slow, 0);
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(client->send_data(slow, "x", false));
  }
  // By now both stalled streams were reset; their resets wait unread, ahead of this answer.
  ASSERT_TRUE(server.probe->wait([](Probe& p) { return p.streams_destroyed == 1; }));
  ASSERT_TRUE(client->send_data(slow, "y", true));

  ASSERT_TRUE(client->wait_closed(slow));
  EXPECT_EQ(client->stream(slow).status, 200u);
  EXPECT_EQ(client->stream(slow).response().header("x-request-body-size"), "16");
  for (std::int32_t id : {unread, unfinished}) {
    ASSERT_TRUE(client->wait_closed(id));
    EXPECT_EQ(client->stream(id).error_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL)) << "stream " << id;
  }
  EXPECT_FALSE(client->goaway_received());
  // The unfinished request never reached the handler.
  EXPECT_EQ(server.probe->read([](Probe& p) { return p.requests.size(); }), 1u);
  EXPECT_TRUE(eventually([&] { return server.server().active_requests() == 0; }));
}

TEST(Http2, ClientThatHoldsEveryStreamLosesTheConnection) {
  ServerLimits limits;
  limits.idle_timeout = std::chrono::milliseconds(1000);
  TestServer server(limits);
  auto client = std::move(*H2Client::connect(server.port()));
  ASSERT_GT(client->submit("GET", "/count?16384,256"), 0);
  ASSERT_GT(client->submit("POST", "/never", {}, "part", false), 0);
  // Nothing read, nothing sent: the body stream goes with the connection.
  ASSERT_TRUE(server.probe->wait([](Probe& p) { return p.streams_destroyed == 1; }));
  EXPECT_TRUE(eventually([&] { return server.server().active_requests() == 0; }));
  ASSERT_TRUE(client->wait_goaway());
  EXPECT_EQ(client->goaway_error(), static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_TRUE(client->wait_disconnected());
}

// ------------------------------------------------------------- body budgets

TEST_P(Limits, ServerBodyBudgetAnswers503UntilBodiesAreReleased) {
  ServerLimits limits;
  limits.max_buffered_body_bytes = 64 * 1024;
  TestServer server(limits);
  const std::uint16_t port = server.port();
  auto held = open_exchange(GetParam(), port, "POST", "/wait", {}, std::string(48 * 1024, 'h'));
  ASSERT_TRUE(held);
  ASSERT_TRUE(server.probe->wait([](Probe& p) { return p.handlers_waiting == 1; }));

  const std::string body(32 * 1024, 'b');
  std::vector<test::Fields> heads = {{{"content-length", std::to_string(body.size())}}};
  if (GetParam() == Protocol::Http2) {
    heads.push_back({});  // no declared length: refused as the body arrives
  }
  for (const test::Fields& head : heads) {
    SCOPED_TRACE(head.empty() ? "undeclared length" : "declared length");
    auto busy = request(GetParam(), port, "POST", "/busy", head, body);
    ASSERT_TRUE(busy.has_value()) << busy.error();
    EXPECT_EQ(busy->status, 503u);
    EXPECT_EQ(busy->header("retry-after"), "1");
    EXPECT_EQ(busy->header("content-type"), "application/json");
    EXPECT_NE(busy->body.find(R"("code":"SERVER_BUSY"}})"), std::string::npos) << busy->body;
  }
  // Requests without a body are served as usual.
  auto get = request(GetParam(), port, "GET", "/get");
  ASSERT_TRUE(get.has_value()) << get.error();
  EXPECT_EQ(get->status, 200u);

  held->abandon();
  ASSERT_TRUE(server.probe->wait([](Probe& p) { return p.handlers_cancelled == 1; }));
  EXPECT_TRUE(eventually([&] {
    auto again = request(GetParam(), port, "POST", "/again", {}, body);
    return again.has_value() && again->status == 200;
  }));
  auto requests = server.probe->read([](Probe& p) { return p.requests; });
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/get");
  EXPECT_EQ(requests[1].target, "/again");
}

TEST(Http2, ConnectionBodyBudgetRefusesStreamsBeforeAnyHandler) {
  ServerLimits limits;
  limits.max_connection_body_bytes = 64 * 1024;
  TestServer server(limits);
  auto client = std::move(*H2Client::connect(server.port()));
  const std::int32_t held = client->submit("POST", "/wait", {}, std::string(48 * 1024, 'h'));
  ASSERT_TRUE(server.probe->wait([](Probe& p) { return p.handlers_waiting == 1; }));

  const std::string body(32 * 1024, 'b');
  for (const test::Fields& head : {test::Fields{{"content-length", std::to_string(body.size())}}, test::Fields{}}) {
    SCOPED_TRACE(head.empty() ? "undeclared length" : "declared length");
    const std::int32_t id = client->submit("POST", "/refused", head, body);
    ASSERT_TRUE(client->wait_closed(id));
    EXPECT_EQ(client->stream(id).status, 0u);
    EXPECT_EQ(client->stream(id).error_code, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  }
  // Another connection has its own budget.
  auto elsewhere = test::h2_request(server.port(), "POST", "/elsewhere", {}, body);
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
  EXPECT_EQ(elsewhere->status, 200u);

  client->reset(held);
  ASSERT_TRUE(server.probe->wait([](Probe& p) { return p.handlers_cancelled == 1; }));
  const std::int32_t retried = client->submit("POST", "/retried", {}, body);
  ASSERT_TRUE(client->wait_closed(retried));
  EXPECT_EQ(client->stream(retried).status, 200u);
  auto requests = server.probe->read([](Probe& p) { return p.requests; });
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/elsewhere");
  EXPECT_EQ(requests[1].target, "/retried");
}

TEST(Http1, ExpectContinueWithOversizedLengthGets413Instead) {
  TestServer server;
  H1Client client = std::move(*H1Client::connect(server.port()));
  ASSERT_TRUE(
      client.send("POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3000000\r\n\r\n"));
  auto head = client.read_head(test::kClientTimeout, false);
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(head->status, 413u);
  EXPECT_EQ(head->header("connection"), "close");
}

// A body passed on as it arrives is asked for by the handler: "100 Continue"
// goes out only then, so a request refused from its head gets its answer
// without one and the client never sends the body.
TEST(Http1, ExpectContinueOnAPassedBodyWaitsForTheHandler) {
  ServerLimits limits;
  limits.stream_body = [](const Request& head) { return head.path().starts_with("/passed/"); };
  TestServer server(limits);
  const std::string head = "HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";

  H1Client refused = std::move(*H1Client::connect(server.port()));
  ASSERT_TRUE(refused.send("POST /passed/refuse " + head));
  auto answer = refused.read_head(test::kClientTimeout, false);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 413u);
  EXPECT_EQ(answer->header("connection"), "close");

  H1Client taken = std::move(*H1Client::connect(server.port()));
  ASSERT_TRUE(taken.send("POST /passed/read " + head));
  auto interim = taken.read_head(test::kClientTimeout, false);
  ASSERT_TRUE(interim.has_value()) << interim.error();
  EXPECT_EQ(interim->status, 100u);
  ASSERT_TRUE(taken.send("body"));
  auto response = taken.read_response();
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->header("x-request-body-size"), "4");
}

// ------------------------------------------------------------- response heads

TEST_P(Limits, ResponseHeadThatCannotBeSentEndsTheExchange) {
  TestServer server;
  std::vector<std::string_view> kinds = {"ctl"};
  if (GetParam() == Protocol::Http2) {
    kinds.push_back("huge");  // over nghttp2's limit on a field block it sends
  }
  for (std::string_view kind : kinds) {
    SCOPED_TRACE(kind);
    const std::string target = "/bad-header?" + std::string(kind);
    if (GetParam() == Protocol::Http1) {
      H1Client client = std::move(*H1Client::connect(server.port()));
      ASSERT_TRUE(client.send_request("GET", target));
      EXPECT_FALSE(client.read_head().has_value());
      EXPECT_TRUE(client.wait_closed());
    }
    auto exchange = GetParam() == Protocol::Http2 ? open_exchange(GetParam(), server.port(), "GET", target) : nullptr;
    if (exchange) {
      EXPECT_FALSE(exchange->head().has_value());
      EXPECT_TRUE(exchange->ended_abnormally());
    }
    // Nothing is left in flight (a graceful stop would otherwise wait for it).
    EXPECT_TRUE(eventually([&] { return server.server().active_requests() == 0; }));
    if (auto* h2 = dynamic_cast<Http2Exchange*>(exchange.get())) {
      EXPECT_EQ(h2->client().stream(h2->id()).error_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
      const std::int32_t next = h2->client().submit("GET", "/next");
      ASSERT_TRUE(h2->client().wait_closed(next));
      EXPECT_EQ(h2->client().stream(next).status, 200u);
    }
  }
}

// ------------------------------------------------------------- stream ids

// Writes HTTP/2 frames as they are, for what a real client library will not send.
class RawH2 {
 public:
  struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::int32_t stream = 0;
    std::string payload;
  };

  explicit RawH2(std::uint16_t port) : socket_(std::move(*H1Client::connect(port))) {
    socket_.send(std::string(kPreface) + frame(NGHTTP2_SETTINGS, 0, 0, ""));
  }

  static std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
    std::string out;
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int shift : {16, 8, 0}) {
      out += static_cast<char>((n >> shift) & 0xff);
    }
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) {
      out += static_cast<char>((static_cast<std::uint32_t>(stream) >> shift) & 0xff);
    }
    return out + std::string(payload);
  }
  // GET /a, from HPACK's static table and literals that are not indexed.
  static std::string get_headers(std::int32_t stream, bool end_stream) {
    static constexpr char kBlock[] = "\x82\x86\x04\x02/a\x01\x01x";
    return frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | (end_stream ? NGHTTP2_FLAG_END_STREAM : 0), stream,
                 {kBlock, sizeof kBlock - 1});
  }
  // Trailers "authorization: secret" (the name from the static table) and "x-t: v".
  static std::string trailers(std::int32_t stream) {
    static constexpr char kBlock[] = "\x0f\x08\x06secret\x00\x03x-t\x01v";
    return frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, stream,
                 {kBlock, sizeof kBlock - 1});
  }

  bool send(std::string_view bytes) { return socket_.send(bytes); }

  // The next frame; nullopt once the connection ended or nothing came in time.
  std::optional<Frame> read() {
    while (true) {
      if (in_.size() >= 9) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(in_.data());
        const std::size_t length = (std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2];
        if (in_.size() >= 9 + length) {
          Frame f{b[3], b[4],
                  static_cast<std::int32_t>(
                      ((std::uint32_t{b[5]} << 24) | (std::uint32_t{b[6]} << 16) | (std::uint32_t{b[7]} << 8) | b[8]) &
                      0x7fffffff),
                  in_.substr(9, length)};
          in_.erase(0, 9 + length);
          if (f.type == NGHTTP2_SETTINGS && (f.flags & NGHTTP2_FLAG_ACK) == 0) {
            send(frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""));
          }
          return f;
        }
      }
      pollfd p{socket_.fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kWait.count() * 1000)) <= 0) {
        return std::nullopt;
      }
      char buf[16 * 1024];
      const ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
      if (n <= 0) {
        return std::nullopt;
      }
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads until `pred` holds for a frame (returned) or the connection ends.
  template <class F>
  std::optional<Frame> read_until(F pred) {
    while (auto f = read()) {
      if (pred(*f)) {
        return f;
      }
    }
    return std::nullopt;
  }
  // The error code of the GOAWAY that comes next, skipping other frames; nullopt when none does.
  std::optional<std::uint32_t> goaway() {
    auto f = read_until([](const Frame& f) { return f.type == NGHTTP2_GOAWAY; });
    if (!f || f->payload.size() < 8) {
      return std::nullopt;
    }
    const auto* b = reinterpret_cast<const std::uint8_t*>(f->payload.data()) + 4;
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }
  // Waits for the end of the response on `stream`; false if a GOAWAY or the end of the connection comes first.
  bool answered(std::int32_t stream) {
    auto f = read_until([&](const Frame& f) {
      return f.type == NGHTTP2_GOAWAY || (f.stream == stream && (f.flags & NGHTTP2_FLAG_END_STREAM) != 0);
    });
    return f && f->type != NGHTTP2_GOAWAY;
  }

 private:
  H1Client socket_;
  std::string in_;
};

TEST(Http2, HeadersOnAUsedStreamIdEndTheConnection) {
  TestServer server;
  for (std::int32_t used : {3, 5}) {
    SCOPED_TRACE(used == 3 ? "lower than the last id" : "the last id again");
    RawH2 conn(server.port());
    ASSERT_TRUE(conn.send(RawH2::get_headers(5, true)));
    ASSERT_TRUE(conn.answered(5));
    ASSERT_TRUE(conn.send(RawH2::get_headers(used, true) + RawH2::get_headers(7, true)));
    // Nothing after the offending frame is served.
    auto f = conn.read_until([](const RawH2::Frame& f) { return f.type == NGHTTP2_GOAWAY || f.stream == 7; });
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->type, NGHTTP2_GOAWAY);
    const auto* b = reinterpret_cast<const std::uint8_t*>(f->payload.data());
    EXPECT_EQ(b[7], NGHTTP2_PROTOCOL_ERROR);
    EXPECT_FALSE(conn.read().has_value());  // and the connection ends
  }
}

TEST(Http2, TrailersOnOpenOrJustResetStreamsAreNoError) {
  TestServer server;
  RawH2 conn(server.port());
  // Trailers end an open stream; they are not merged into the request's head.
  ASSERT_TRUE(conn.send(RawH2::get_headers(1, false) + RawH2::frame(NGHTTP2_DATA, 0, 1, "x") + RawH2::trailers(1)));
  ASSERT_TRUE(conn.answered(1));
  auto requests = server.probe->read([](Probe& p) { return p.requests; });
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "x");
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
  EXPECT_FALSE(requests[0].headers.contains("x-t"));
  // A body over the limit is answered and its stream reset before the client ends it;
  // its late trailers are then no fault of the client's.
  static constexpr char kPost[] =
      "\x83\x86\x04\x02/a\x01\x01x\x0f\x0d\x07"
      "3000000";
  ASSERT_TRUE(conn.send(RawH2::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 3, {kPost, sizeof kPost - 1})));
  ASSERT_TRUE(conn.read_until([](const RawH2::Frame& f) { return f.type == NGHTTP2_RST_STREAM && f.stream == 3; }));
  ASSERT_TRUE(conn.send(RawH2::trailers(3) + RawH2::get_headers(5, true)));
  EXPECT_TRUE(conn.answered(5));
}

// ------------------------------------------------------------- descriptors

// A limit on open files that leaves exactly `free` descriptor numbers unused
// (the kernel hands out the lowest free number and refuses numbers past the limit).
rlim_t limit_leaving(int free) {
  int fd = 0;
  for (int seen = 0; seen < free; ++fd) {
    seen += ::fcntl(fd, F_GETFD) == -1 ? 1 : 0;
  }
  return static_cast<rlim_t>(fd);
}

// Lowers the soft limit on open files for as long as it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(Listener, OutOfDescriptorsKeepsOpenConnectionsAndTurnsNewOnesAway) {
  TestServer server;
  H1Client kept = std::move(*H1Client::connect(server.port()));
  ASSERT_TRUE(kept.send_request("GET", "/before"));
  ASSERT_TRUE(kept.read_response().has_value());
  auto in_flight = open_exchange(Protocol::Http1, server.port(), "GET", "/stream");
  ASSERT_TRUE(in_flight);
  ASSERT_TRUE(in_flight->head().has_value());
  {
    // Client and server share this process's descriptors, and each connection
    // takes one on either side, the client's first: with an odd number left,
    // the server is the one that runs out.
    DescriptorLimit limit(limit_leaving(7));
    ASSERT_TRUE(limit.ok());
    int refused = 0;
    std::vector<H1Client> served;
    for (int i = 0; i < 64 && refused == 0; ++i) {
      auto client = H1Client::connect(server.port(), std::chrono::seconds(2));
      ASSERT_TRUE(client.has_value()) << "the client ran out of descriptors first: " << client.error();
      auto response = client->send_request("GET", "/extra")
                          ? client->read_response(std::chrono::seconds(5))
                          : test::Result<test::HttpResponse>(std::unexpected(std::string("send failed")));
      if (response.has_value()) {
        served.push_back(std::move(*client));
      } else {
        // Accepted and closed at once, not left waiting in the backlog.
        EXPECT_TRUE(client->wait_closed(std::chrono::seconds(1))) << response.error();
        ++refused;
      }
    }
    EXPECT_GT(refused, 0);
    // What was open goes on.
    ASSERT_TRUE(kept.send_request("GET", "/during"));
    auto during = kept.read_response();
    ASSERT_TRUE(during.has_value()) << during.error();
    EXPECT_EQ(during->status, 200u);
    server.feed->push(std::string("chunk"));
    EXPECT_EQ(in_flight->next_chunk(), "chunk");
  }
  server.feed->push(StreamEnd{});
  EXPECT_FALSE(in_flight->next_chunk().has_value());
  EXPECT_TRUE(in_flight->ended_properly());
  // With descriptors back, new connections are served again.
  auto after = test::h1_request(server.port(), "GET", "/after");
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(after->status, 200u);
}

}  // namespace
}  // namespace wardline::http::testing
