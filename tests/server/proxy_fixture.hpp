#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/harness.hpp"
#include "support/closed_port.hpp"
#include "support/fake_peer.hpp"
#include "support/test_client.hpp"

namespace wardline::server::testing {

enum class Protocol { Http1, Http2 };

inline std::string protocol_name(const ::testing::TestParamInfo<Protocol>& info) {
  return info.param == Protocol::Http1 ? "Http1" : "Http2";
}

// A fake upstream, a fake local model server and wardline in front of both,
// and a port that refuses connections, for a server that is down.
class ProxyTest : public ::testing::TestWithParam<Protocol> {
 protected:
  void start(const std::function<void(config::Config&)>& adjust = {}) {
    auto config = test_config(upstream.url("/v1"), local.url("/v1/chat/completions"));
    if (adjust) {
      adjust(config);
    }
    proxy = std::make_unique<Proxy>(std::move(config));
  }

  test::Result<test::HttpResponse> send(std::string_view method, std::string_view path, test::Fields headers = {},
                                        std::string_view body = {}) {
    if (GetParam() == Protocol::Http1) {
      return test::h1_request(proxy->port(), method, path, headers, body);
    }
    return test::h2_request(proxy->port(), method, path, headers, body);
  }

  test::Result<test::HttpResponse> chat(std::string_view body, test::Fields headers = {}) {
    headers.emplace_back("content-type", "application/json");
    return send("POST", "/v1/chat/completions", std::move(headers), body);
  }

  // A streamed POST whose local answer waits at `gate` after its first
  // token: the body read up to `marker`, whether the gate was still closed
  // then (the first token's event did not wait for the next token), and,
  // once the gate is released, the rest to the body's end.
  struct GatedStream {
    std::string body;
    bool marker_before_gate = false;
    std::optional<std::string> route;
    std::optional<std::string> content_type;
    bool ended = false;  // the body ended cleanly (last chunk, or END_STREAM)
  };
  GatedStream read_gated_stream(std::string_view path, std::string_view body, test::Gate& gate,
                                std::string_view marker) {
    GatedStream out;
    const test::Fields headers = {{"content-type", "application/json"}};
    if (GetParam() == Protocol::Http1) {
      auto client = test::H1Client::connect(proxy->port());
      EXPECT_TRUE(client) << client.error();
      if (!client || !client->send_request("POST", path, headers, body)) {
        return out;
      }
      auto head = client->read_head();
      EXPECT_TRUE(head) << head.error();
      if (!head) {
        return out;
      }
      out.route = head->header("x-wardline-route");
      out.content_type = head->header("content-type");
      test::TimedChunk chunk;
      while (out.body.find(marker) == std::string::npos) {
        if (client->read_chunk(chunk) != test::H1Client::Piece::Chunk) {
          ADD_FAILURE() << "no " << marker << " in " << out.body;
          return out;
        }
        out.body += chunk.data;
      }
      out.marker_before_gate = !gate.released();
      gate.release();
      for (;;) {
        const auto piece = client->read_chunk(chunk);
        if (piece != test::H1Client::Piece::Chunk) {
          out.ended = piece == test::H1Client::Piece::End;
          break;
        }
        out.body += chunk.data;
      }
      return out;
    }
    auto client = test::H2Client::connect(proxy->port());
    EXPECT_TRUE(client) << client.error();
    if (!client) {
      return out;
    }
    const auto id = (*client)->submit("POST", path, headers, body);
    while (out.body.find(marker) == std::string::npos) {
      auto chunk = (*client)->next_chunk(id);
      if (!chunk) {
        ADD_FAILURE() << "no " << marker << " in " << out.body;
        return out;
      }
      out.body += chunk->data;
    }
    out.marker_before_gate = !gate.released();
    gate.release();
    while (auto chunk = (*client)->next_chunk(id)) {
      out.body += chunk->data;
    }
    out.ended = (*client)->stream(id).end_stream;
    out.route = (*client)->stream(id).response().header("x-wardline-route");
    out.content_type = (*client)->stream(id).response().header("content-type");
    return out;
  }

  LogCapture logs;
  test::FakePeer upstream;
  test::FakePeer local;
  test::ClosedPort closed;
  std::unique_ptr<Proxy> proxy;
};

}  // namespace wardline::server::testing
