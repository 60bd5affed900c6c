#pragma once

// One request over either protocol whose response the test reads piece by
// piece, so that behaviours shared by both sessions are tested once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/test_client.hpp"

namespace wardline::http::testing {

enum class Protocol { Http1, Http2 };

inline std::string protocol_name(Protocol p) { return p == Protocol::Http1 ? "Http1" : "Http2"; }

class Exchange {
 public:
  virtual ~Exchange() = default;
  // Waits for the response head.
  virtual test::Result<test::HttpResponse> head() = 0;
  // The next piece of the body; nullopt once the body ended, properly or not.
  virtual std::optional<std::string> next_chunk() = 0;
  // After the body ended: whether it ended properly (last chunk / END_STREAM).
  virtual bool ended_properly() = 0;
  // Waits until the server has ended the response abnormally (HTTP/1.1: the
  // connection closed; HTTP/2: the stream reset).
  virtual bool ended_abnormally() = 0;
  // The client goes away (HTTP/1.1: closes the connection; HTTP/2: resets the stream).
  virtual void abandon() = 0;
};

class Http1Exchange final : public Exchange {
 public:
  explicit Http1Exchange(test::H1Client client) : client_(std::move(client)) {}
  test::Result<test::HttpResponse> head() override { return client_.read_head(); }
  std::optional<std::string> next_chunk() override {
    test::TimedChunk chunk;
    last_ = client_.read_chunk(chunk);
    if (last_ == test::H1Client::Piece::Chunk) {
      return std::move(chunk.data);
    }
    return std::nullopt;
  }
  bool ended_properly() override { return last_ == test::H1Client::Piece::End; }
  bool ended_abnormally() override {
    while (next_chunk()) {
    }
    return last_ == test::H1Client::Piece::Closed;
  }
  void abandon() override { client_.close(); }

 private:
  test::H1Client client_;
  test::H1Client::Piece last_ = test::H1Client::Piece::Chunk;
};

class Http2Exchange final : public Exchange {
 public:
  Http2Exchange(std::unique_ptr<test::H2Client> client, std::int32_t id) : client_(std::move(client)), id_(id) {}
  test::Result<test::HttpResponse> head() override {
    if (!client_->wait_head(id_)) {
      return std::unexpected(std::string("no response head"));
    }
    return client_->stream(id_).response();
  }
  std::optional<std::string> next_chunk() override {
    auto chunk = client_->next_chunk(id_);
    if (!chunk) {
      return std::nullopt;
    }
    return std::move(chunk->data);
  }
  bool ended_properly() override {
    client_->wait_closed(id_);
    const auto& s = client_->stream(id_);
    return s.end_stream && s.error_code == 0;
  }
  bool ended_abnormally() override {
    client_->wait_closed(id_);
    const auto& s = client_->stream(id_);
    return s.closed && s.error_code != 0;
  }
  void abandon() override { client_->reset(id_); }

  test::H2Client& client() { return *client_; }
  std::int32_t id() const { return id_; }

 private:
  std::unique_ptr<test::H2Client> client_;
  std::int32_t id_;
};

inline std::unique_ptr<Exchange> open_exchange(Protocol protocol, std::uint16_t port, std::string_view method,
                                               std::string_view target, const test::Fields& headers = {},
                                               std::string_view body = {}) {
  if (protocol == Protocol::Http1) {
    auto client = test::H1Client::connect(port);
    if (!client || !client->send_request(method, target, headers, body)) {
      return nullptr;
    }
    return std::make_unique<Http1Exchange>(std::move(*client));
  }
  auto client = test::H2Client::connect(port);
  if (!client) {
    return nullptr;
  }
  std::int32_t id = (*client)->submit(method, target, headers, body);
  if (id <= 0) {
    return nullptr;
  }
  return std::make_unique<Http2Exchange>(std::move(*client), id);
}

inline test::Result<test::HttpResponse> request(Protocol protocol, std::uint16_t port, std::string_view method,
                                                std::string_view target, const test::Fields& headers = {},
                                                std::string_view body = {}) {
  return protocol == Protocol::Http1 ? test::h1_request(port, method, target, headers, body)
                                     : test::h2_request(port, method, target, headers, body);
}

}  // namespace wardline::http::testing
