#pragma once

#include <memory>
#include <string>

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

  LogCapture logs;
  test::FakePeer upstream;
  test::FakePeer local;
  test::ClosedPort closed;
  std::unique_ptr<Proxy> proxy;
};

}  // namespace wardline::server::testing
