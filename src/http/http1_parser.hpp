#pragma once

// The HTTP/1.1 request parser: Beast's incremental parser writing straight
// into a `Request`, with our own limits on the head (bytes and fields, counted
// across reads) and the body, so that an oversized request stops the read
// without being stored. Only the HTTP/1.1 session (and its fuzz target)
// include it, to keep Beast out of other translation units.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/ascii.hpp"
#include "http/message.hpp"

namespace wardline::http::detail {

class RequestParser final : public boost::beast::http::basic_parser<true> {
  using error_code = boost::system::error_code;
  using BeastView = boost::beast::string_view;
  static std::string_view view(BeastView s) { return {s.data(), s.size()}; }

 public:
  // `stream_body`, when given and true for the head, makes the body pass
  // through `request.body` piece by piece for the caller to take as it comes,
  // without the body limit.
  RequestParser(Request& request, std::size_t max_head, std::size_t max_body, std::size_t max_fields,
                const std::function<bool(const Request&)>* stream_body = nullptr)
      : request_(request),
        max_head_(max_head),
        max_body_(max_body),
        max_fields_(max_fields),
        stream_body_(stream_body) {
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_head, UINT32_MAX)));
    body_limit(boost::none);
  }

  // Parses what it can of `data` and returns how many bytes it used; the rest
  // is offered again with the bytes that follow. A call that completes the
  // head stops there, so that the caller can look at it before any of the
  // body is taken. Beast's own head limit holds only within one call
  // (complete fields are consumed and forgotten), so the head's bytes are
  // counted here across calls: a head passing `max_head` gives
  // `header_limit`, however its bytes are split.
  std::size_t feed(std::string_view data, error_code& ec) {
    if (is_header_done()) {
      eager(true);
      return put(boost::asio::buffer(data.data(), data.size()), ec);
    }
    eager(false);
    const std::size_t used = put(boost::asio::buffer(data.data(), data.size()), ec);
    head_bytes_ += used;
    const std::size_t pending = is_header_done() ? 0 : data.size() - used;
    if (head_bytes_ + pending > max_head_ && (!ec || ec == boost::beast::http::error::need_more)) {
      ec = boost::beast::http::error::header_limit;
    }
    return used;
  }

  int version() const { return version_; }
  std::size_t head_bytes() const { return head_bytes_; }
  bool streamed() const { return streamed_; }

 private:
  void on_request_impl(boost::beast::http::verb, BeastView method, BeastView target, int version,
                       error_code&) override {
    request_.method.assign(view(method));
    request_.target.assign(view(target));
    version_ = version;
  }
  void on_response_impl(int, BeastView, int, error_code& ec) override { ec = boost::beast::http::error::bad_version; }
  void on_field_impl(boost::beast::http::field field, BeastView name, BeastView value, error_code& ec) override {
    if (++fields_ > max_fields_) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    // Beast frames a body by a coding list that merely ends in "chunked", and
    // by the length beside a coding it does not know ("xchunked"). A peer in
    // front may frame the same bytes otherwise, so anything but one
    // "chunked" on an HTTP/1.1 request is refused (RFC 9112 6.1, 6.3).
    if (!header_seen_ && field == boost::beast::http::field::transfer_encoding &&
        (version_ < 11 || !is_only_chunked(view(value)))) {
      ec = boost::beast::http::error::bad_transfer_encoding;
      return;
    }
    // Fields after the head are trailers of a chunked body: read and dropped,
    // never merged into the head (RFC 9110 6.5.1), which the application
    // has already been promised is whole.
    if (!header_seen_) {
      request_.headers.add(view(name), view(value));
    }
  }
  void on_header_impl(error_code& ec) override {
    header_seen_ = true;
    if (stream_body_ != nullptr && *stream_body_ && (content_length().value_or(0) > 0 || chunked()) &&
        (*stream_body_)(request_)) {
      streamed_ = true;
      return;
    }
    // A declared length over the limit is refused before any of the body is
    // asked for (no `100 Continue`).
    if (const auto length = content_length(); length && *length > max_body_) {
      ec = boost::beast::http::error::body_limit;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length && !streamed_) {
      request_.body.reserve(static_cast<std::size_t>(*length));
    }
  }
  std::size_t on_body_impl(BeastView body, error_code& ec) override { return append(view(body), ec); }
  void on_chunk_header_impl(std::uint64_t, BeastView, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, BeastView body, error_code& ec) override {
    return append(view(body), ec);
  }
  void on_finish_impl(error_code&) override {}

  static bool is_only_chunked(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    return base::ascii_iequals(value, "chunked");
  }

  std::size_t append(std::string_view body, error_code& ec) {
    if (!streamed_ && request_.body.size() + body.size() > max_body_) {
      ec = boost::beast::http::error::body_limit;
      return 0;
    }
    request_.body.append(body);
    return body.size();
  }

  Request& request_;
  std::size_t max_head_;
  std::size_t max_body_;
  std::size_t max_fields_;
  std::size_t head_bytes_ = 0;
  std::size_t fields_ = 0;
  const std::function<bool(const Request&)>* stream_body_;
  bool header_seen_ = false;
  bool streamed_ = false;
  int version_ = 11;
};

}  // namespace wardline::http::detail
