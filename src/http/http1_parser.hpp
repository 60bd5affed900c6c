#pragma once

// The HTTP/1.1 request parser: Beast's incremental parser writing straight
// into a `Request`, with our own body limit so that an oversized body stops
// the read without being stored. Only the HTTP/1.1 session (and its fuzz
// target) include it, to keep Beast out of other translation units.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/message.hpp"

namespace wardline::http::detail {

class RequestParser final : public boost::beast::http::basic_parser<true> {
  using error_code = boost::system::error_code;
  using BeastView = boost::beast::string_view;
  static std::string_view view(BeastView s) { return {s.data(), s.size()}; }

 public:
  RequestParser(Request& request, std::size_t max_head, std::size_t max_body) : request_(request), max_body_(max_body) {
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_head, UINT32_MAX)));
    body_limit(boost::none);
    eager(true);
  }

  int version() const { return version_; }

 private:
  void on_request_impl(boost::beast::http::verb, BeastView method, BeastView target, int version,
                       error_code&) override {
    request_.method.assign(view(method));
    request_.target.assign(view(target));
    version_ = version;
  }
  void on_response_impl(int, BeastView, int, error_code& ec) override { ec = boost::beast::http::error::bad_version; }
  void on_field_impl(boost::beast::http::field, BeastView name, BeastView value, error_code&) override {
    request_.headers.add(view(name), view(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (length && *length > max_body_) {
      ec = boost::beast::http::error::body_limit;
    } else if (length) {
      request_.body.reserve(static_cast<std::size_t>(*length));
    }
  }
  std::size_t on_body_impl(BeastView body, error_code& ec) override { return append(view(body), ec); }
  void on_chunk_header_impl(std::uint64_t, BeastView, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, BeastView body, error_code& ec) override {
    return append(view(body), ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t append(std::string_view body, error_code& ec) {
    if (request_.body.size() + body.size() > max_body_) {
      ec = boost::beast::http::error::body_limit;
      return 0;
    }
    request_.body.append(body);
    return body.size();
  }

  Request& request_;
  std::size_t max_body_;
  int version_ = 11;
};

}  // namespace wardline::http::detail
