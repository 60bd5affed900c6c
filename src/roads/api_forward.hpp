#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"
#include "http/message.hpp"
#include "json/member_capture.hpp"
#include "roads/app_state.hpp"
#include "roads/exchange.hpp"

namespace wardline::server {

// Every path of the API under "/v1/" that is not chat completions: sent to the
// remote upstream with its method, the path after "/v1", query and body as
// they came, to the upstream chosen by the body's "model" (or `model`, for a
// model looked up by its id), with the client's head as chat requests carry
// it. The answer passes as it arrives, with its status, content type and the
// provider's headers; its outcome is that of a forwarded call of its path
// family, with the tokens it reports. Every answer, failures included, carries
// "x-wardline-route: forward". With `timer`, the call answers an exchange
// that a road began, whose route and family stay as the road set them.
boost::asio::awaitable<http::Response> forward_api(std::shared_ptr<const AppState> state, http::Request request,
                                                   std::optional<std::string> model = std::nullopt,
                                                   std::unique_ptr<ExchangeTimer> timer = nullptr);

// Whether a forwarded path holds a "." or ".." segment as an upstream may
// read it: percent-encoded too ("%2e%2e", ".%2e"), ended by an encoded slash
// ("..%2f") or a backslash ("..\", "..%5c"), or with parameters ("..;x").
// Joined to the upstream's URL, such a path would reach beyond the API.
bool has_dot_segment(std::string_view path);

// The top-level "model" of a body when it is a text, read without decoding
// the rest of the body, which may not be JSON at all.
std::optional<std::string> body_model(std::string_view body);

// Whether the body of a request goes to the upstream as it arrives, decided
// from its head: a forwarded call's body that is not JSON (uploads of files
// and audio). JSON bodies, and every body of chat, Responses and Messages requests, are
// read whole, for the "model" that picks the upstream and for the roads that
// read them.
bool streams_body(const http::Request& head);

// The body of a forwarded answer: each chunk goes on as it came while the
// usage it reports is read on the way, then noted once in the exchange's
// outcome when the body ends, breaks or is dropped. A JSON document reports
// it in its top-level "usage"; an event stream in its data lines, as its
// dialect says.
class ForwardTap final : public http::BodyStream {
 public:
  enum class Kind { Opaque, Json, EventStream };
  // Where an event stream reports its usage. Plain: each event's top-level
  // "usage", the last one counting (chat, completions). Responses: the
  // "response.usage" of its events. Messages: message_start's
  // "message.usage" (input, cache and a first output count), then
  // message_delta's "usage", whose counts replace those it names.
  enum class Dialect { Plain, Responses, Messages };

  // `timer` ends with the body, its outcome holding the tokens and bytes.
  ForwardTap(std::unique_ptr<client::ResponseBody> inner, Dialect dialect, Kind kind,
             std::unique_ptr<ExchangeTimer> timer);
  ForwardTap(const ForwardTap&) = delete;
  ForwardTap& operator=(const ForwardTap&) = delete;
  ~ForwardTap() override;

  boost::asio::awaitable<http::StreamItem> next() override;

 private:
  void scan(std::string_view chunk);
  void end_line();
  void note_usage(std::string_view usage_json);
  // The body ended, broke or was dropped: the usage read and the size go to
  // the outcome, and the outcome to the views.
  void finish();

  std::unique_ptr<client::ResponseBody> inner_;
  Dialect dialect_;
  Kind kind_;
  json::MemberCapture capture_;
  // Messages streams: message_start's "message.usage".
  std::optional<json::MemberCapture> start_capture_;
  std::optional<json::TokenUsage> usage_;
  // Event streams: the start of the current line while it may still turn out
  // to be a data line, and whether it is one.
  std::string line_start_;
  bool line_decided_ = false;
  bool data_line_ = false;
  std::unique_ptr<ExchangeTimer> timer_;
  std::uint64_t bytes_ = 0;
};

// The dialect of the answers of a forwarded path family (an index of
// kForwardFamilies), whichever road sent the call.
ForwardTap::Dialect usage_dialect(std::size_t family);

}  // namespace wardline::server
