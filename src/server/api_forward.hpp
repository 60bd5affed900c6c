#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"
#include "http/message.hpp"
#include "json/member_capture.hpp"
#include "server/app_state.hpp"
#include "server/metrics.hpp"
#include "server/stats.hpp"

namespace wardline::server {

// Every path of the API under "/v1/" that is not chat completions: sent to the
// remote upstream with its method, the path after "/v1", query and body as
// they came, to the upstream chosen by the body's "model" (or `model`, for a
// model looked up by its id), with the client's head as chat requests carry
// it. The answer passes as it arrives, with its status, content type and the
// provider's headers, counted per path family with the tokens it reports.
// Every answer, failures included, carries "x-wardline-route: forward".
boost::asio::awaitable<http::Response> forward_api(std::shared_ptr<const AppState> state, http::Request request,
                                                   std::optional<std::string> model = std::nullopt);

// Whether the body of a request goes to the upstream as it arrives, decided
// from its head: a forwarded call's body that is not JSON (uploads of files
// and audio). JSON bodies, and every body of chat and Responses requests, are
// read whole, for the "model" that picks the upstream and for the roads that
// read them.
bool streams_body(const http::Request& head);

// The body of a forwarded answer: each chunk goes on as it came while the
// usage it reports is read on the way (a JSON document's top-level "usage",
// or the usage in an event stream's data lines: a Responses stream's
// "response.usage", another stream's "usage"), then counted once for its
// family when the body ends or is dropped.
class ForwardTap final : public http::BodyStream {
 public:
  enum class Kind { Opaque, Json, EventStream };

  // `timer`, when given, ends with the body, its outcome holding the tokens and bytes.
  ForwardTap(std::unique_ptr<client::ResponseBody> inner, std::shared_ptr<Stats> stats, std::size_t family, Kind kind,
             std::unique_ptr<ExchangeTimer> timer = nullptr);
  ForwardTap(const ForwardTap&) = delete;
  ForwardTap& operator=(const ForwardTap&) = delete;
  ~ForwardTap() override;

  boost::asio::awaitable<http::StreamItem> next() override;

 private:
  void scan(std::string_view chunk);
  void end_line();
  void count();

  std::unique_ptr<client::ResponseBody> inner_;
  std::shared_ptr<Stats> stats_;
  std::size_t family_;
  Kind kind_;
  json::MemberCapture capture_;
  std::optional<json::TokenUsage> usage_;
  // Event streams: the start of the current line while it may still turn out
  // to be a data line, and whether it is one.
  std::string line_start_;
  bool line_decided_ = false;
  bool data_line_ = false;
  bool counted_ = false;
  std::unique_ptr<ExchangeTimer> timer_;
  std::uint64_t bytes_ = 0;
};

}  // namespace wardline::server
