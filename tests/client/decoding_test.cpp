// Answers a peer compressed arrive decoded, labelled as what they are.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "client/worker.hpp"
#include "support/fake_peer.hpp"
#include "support/gzip.hpp"

namespace wardline::client::testing {
namespace {

using test::Chunk;
using test::FakePeer;
using test::ScriptedResponse;

ClientRequest chat_request(const FakePeer& peer) {
  return ClientRequest{peer.url("/v1/chat/completions"), {{"content-type", "application/json"}}, "{}"};
}

// The comparison is exact, so the name must be given in the lower case the client stores.
bool has_field(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& field) { return field.first == name; });
}

TEST(ClientDecoding, CompressedBodiesArriveDecodedWithoutTheirEncodingFields) {
  const std::string json = R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})";
  const std::vector<std::string> events = {"data: 1\n\n", "data: 2\n\n", "data: [DONE]\n\n"};
  struct Case {
    std::string_view name;
    ScriptedResponse answer;
    std::string want;
    bool encoded;
  };
  // The body handed over is already compressed, so the length sent with it counts compressed bytes
  // and no longer fits what the reader gets.
  auto gzipped = ScriptedResponse::json(200, test::gzip(json));
  gzipped.headers.emplace_back("Content-Encoding", "gzip");
  std::vector<Chunk> pieces;
  for (auto& piece : test::gzip_pieces(events)) {
    pieces.emplace_back(std::move(piece));
  }
  auto chunked = ScriptedResponse::sse(std::move(pieces));
  // The upper-case value checks that the coding is recognised without regard to case.
  chunked.headers.emplace_back("content-encoding", "GZIP");
  auto identity = ScriptedResponse::json(200, json);
  identity.headers.emplace_back("Content-Encoding", "identity");
  const Case cases[] = {
      {"gzip, with a length", gzipped, json, true},
      {"gzip, chunked and flushed per event", chunked, events[0] + events[1] + events[2], true},
      {"identity", identity, json, false},
  };

  FakePeer peer;
  Worker worker;
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.push(c.answer);
    auto result = worker.run(fetch(client, chat_request(peer)));
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->body, c.want);
    // Decoding removes the field, because the body no longer has that encoding. With "identity"
    // nothing was decoded, so the field stays.
    EXPECT_EQ(has_field(result->headers, "content-encoding"), !c.encoded);
    if (c.encoded) {
      EXPECT_FALSE(has_field(result->headers, "content-length")) << "the length of the compressed bytes";
    }
  }
  // Nothing is asked for: a peer that compresses does so unasked.
  for (const auto& request : peer.requests()) {
    EXPECT_FALSE(request.header("accept-encoding")) << request.head;
  }
}

TEST(ClientDecoding, AnEncodingThatCannotBeDecodedIsADecodingFailure) {
  FakePeer peer;
  Worker worker;
  auto client = make_client();
  auto answer = ScriptedResponse::json(200, "\x1f\x9d\x90 not decodable");
  answer.headers.emplace_back("Content-Encoding", "compress");
  peer.push(answer);
  auto result = worker.run(fetch(client, chat_request(peer)));
  // The status is 200 and the transfer itself is sound, so only the failed decoding can turn this
  // result into an error.
  ASSERT_FALSE(result) << result->body;
  EXPECT_TRUE(result.error().decode) << result.error().debug();
  EXPECT_TRUE(result.error().body);
  EXPECT_EQ(result.error().description, "error decoding response body");
}

// Pausing the transfer while curl decodes must lose nothing.
TEST(ClientDecoding, ASlowReaderGetsTheWholeDecodedStream) {
  // The numbers never repeat, since 7919 and 100003 share no factor and i stays below 100003: i =
  // 1 gives 7919, i = 13 gives 2944. A lost, doubled or swapped event therefore changes the text.
  // With 200 bytes of padding each, the 4000 events exceed 800,000 bytes once decoded.
  std::vector<std::string> events;
  std::string want;
  for (int i = 0; i < 4000; ++i) {
    events.push_back("data: {\"n\":" + std::to_string(i * 7919 % 100003) + ",\"pad\":\"" + std::string(200, 'p') +
                     "\"}\n\n");
    want += events.back();
  }
  std::vector<Chunk> pieces;
  for (auto& piece : test::gzip_pieces(events)) {
    pieces.emplace_back(std::move(piece));
  }
  auto answer = ScriptedResponse::sse(std::move(pieces));
  answer.headers.emplace_back("Content-Encoding", "gzip");

  FakePeer peer;
  Worker worker;
  auto client = make_client();
  peer.push(answer);
  // The coroutine reads its captures through the lambda object, so the lambda is kept in a
  // variable that outlives the run below rather than called as a temporary.
  auto task = [&]() -> asio::awaitable<std::string> {
    auto response = co_await client.post(chat_request(peer));
    if (!response) {
      ADD_FAILURE() << response.error().chain();
      co_return std::string();
    }
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::string body;
    for (int reads = 0;; ++reads) {
      // A read has three results: an error, an empty optional at the end of the body, or a piece
      // of decoded text.
      auto chunk = co_await response->body->next();
      if (!chunk) {
        ADD_FAILURE() << chunk.error().chain();
        break;
      }
      if (!*chunk) {
        break;
      }
      body += **chunk;
      // Twenty rests of 20 ms add about 400 ms, far below the 30 s limit; after them the reader
      // runs at full speed.
      if (reads < 20) {
        // Rest now and then, so that the peer's bytes pile up behind a pause.
        pause.expires_after(20ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
    co_return body;
  };
  const std::string body = worker.run(task(), 30s);
  EXPECT_EQ(body.size(), want.size());
  // Compared as a bool so that a mismatch does not print both long texts; the size check above
  // gives the first hint.
  EXPECT_TRUE(body == want);
}

}  // namespace
}  // namespace wardline::client::testing
