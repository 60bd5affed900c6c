#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/client.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "http/message.hpp"
#include "ledger/outcome.hpp"
#include "local/local_server.hpp"
#include "types/chat.hpp"

namespace wardline::server {

// A road's answer, or the failure that the server's edge turns into one.
using ChatResult = std::expected<http::Response, error::Error>;

// Whether the current coroutine has been cancelled (its client went away).
// Await it into a variable: g++ 12 miscompiles a co_await inside an if
// condition.
inline boost::asio::awaitable<bool> is_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// What of the client's request head goes on to a remote upstream, as a
// direct call would carry it: its authorization, and every other field but
// the hop-by-hop ones, "host", "content-length", "expect",
// "accept-encoding" (answers reach the client decoded), "content-type"
// (each road sets its own) and wardline's own "x-wardline-*". Provider
// account, feature and tracing headers, "api-key" and app attribution go
// through. None of it goes to the local model.
struct ClientHead {
  std::optional<std::string> authorization;
  std::optional<std::string> user_agent;
  std::vector<std::pair<std::string, std::string>> passed;
};

// The Anthropic API version sent to an entry that speaks it when the client
// named none.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The head of a call to the selected upstream at "{base}{path}": `content_type`
// when given, the upstream's own key over the client's credentials (as
// "authorization: Bearer", or as "x-api-key" to an entry that speaks the
// Anthropic API), its user agent over the client's, then the client's other
// fields.
inline client::ClientRequest upstream_call(const config::UpstreamSelection& selection, const ClientHead& client,
                                           std::string_view path, std::optional<std::string_view> content_type) {
  client::ClientRequest request;
  request.url.reserve(selection.url.size() + path.size());
  request.url = selection.url;
  request.url += path;
  request.headers.reserve(client.passed.size() + 4);
  if (content_type) {
    request.headers.emplace_back("content-type", *content_type);
  }
  const bool own_key = selection.api_key.has_value();
  if (own_key && selection.anthropic) {
    request.headers.emplace_back("x-api-key", *selection.api_key);
  } else if (own_key) {
    request.headers.emplace_back("authorization", "Bearer " + *selection.api_key);
  } else if (client.authorization) {
    request.headers.emplace_back("authorization", *client.authorization);
  }
  if (selection.user_agent) {
    request.headers.emplace_back("user-agent", *selection.user_agent);
  } else if (client.user_agent) {
    request.headers.emplace_back("user-agent", *client.user_agent);
  }
  bool versioned = false;
  for (const auto& field : client.passed) {
    // The entry's own key replaces the client's.
    if (own_key && selection.anthropic && field.first == "x-api-key") {
      continue;
    }
    versioned = versioned || field.first == "anthropic-version";
    request.headers.push_back(field);
  }
  if (selection.anthropic && !versioned) {
    request.headers.emplace_back("anthropic-version", kAnthropicVersion);
  }
  return request;
}

// A POST of a JSON body to "{base}/chat/completions" of the selected upstream.
inline client::ClientRequest upstream_request(const config::UpstreamSelection& selection, const ClientHead& client,
                                              std::string body) {
  auto request = upstream_call(selection, client, "/chat/completions", "application/json");
  request.body = std::move(body);
  return request;
}

// A POST of a JSON body to the local model server: no credentials, no user agent.
inline client::ClientRequest local_request(const LocalServerInfo& server, std::string body) {
  client::ClientRequest request;
  request.url = server.endpoint;
  request.headers.emplace_back("content-type", "application/json");
  request.body = std::move(body);
  return request;
}

// The failure of a request naming the local model while `llm.endpoint: auto`
// has found no server.
inline constexpr std::string_view kNoLocalServer =
    "No local model server found: llm.endpoint is auto and none lists a model at the usual addresses";

// How long the local model may take to start its answer before a request the
// router sent there goes remote; zero for no limit.
inline std::chrono::milliseconds local_head_timeout(const config::Config& config) {
  // Far beyond any upstream limit, and small enough for the clock's range.
  constexpr std::uint64_t kLongest = 365ULL * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(config.llm.head_timeout_secs, kLongest)));
}

// The "authorization" value when it holds only visible ASCII, blanks and tabs.
std::optional<std::string> client_authorization(const http::Headers& headers);
// "x-wardline-bypass" equal to "true" without regard to ASCII case.
bool bypass_requested(const http::Headers& headers);
// The client's head fields that go to remote upstreams.
ClientHead client_head(const http::Headers& headers);
// Whether a field value of an upstream's (or the local model's) answer can
// go on to a client: at most 8 KiB of visible ASCII, blanks and tabs. A
// control byte would end an HTTP/1.1 head early, and a longer value may not
// fit an HTTP/2 field block.
bool is_copyable_value(std::string_view value);
// The answer's "content-type" for the client, std::nullopt when it has none;
// a value that cannot go on is an upstream error (the client gets a 502
// instead): the body means nothing without its type.
std::expected<std::optional<std::string>, error::Error> answer_content_type(const client::ClientResponse& answer);
// Copies the provider's answer headers that clients act on (request id,
// retry-after, rate limits, the Anthropic API's included) to `response`, dropping values that cannot go
// on (is_copyable_value): the answer stands without them. With
// `request_id`, also the request id as "x-wardline-request-id".
void copy_answer_headers(const client::ClientResponse& answer, http::Response& response, bool request_id);

// The outcome's name for a failed call, before the answer's head or after
// it: a time limit that expired (the head's, or the client's total one,
// which may cut a stream) is a timeout either way.
ledger::Failure outcome_failure(const client::ClientError& failure, bool after_head);

using http::status_text;
// Seconds since `start` as a 32-bit float, as the log lines print them.
float elapsed_seconds(std::chrono::steady_clock::time_point start);
// The sum of the message texts' byte lengths.
std::uint64_t body_size_estimate(const std::vector<types::ChatMessage>& messages);
// The probe target for an upstream base URL: its host and the port the
// request uses (the explicit port, else 443 for https and 80 for http).
std::string probe_target(std::string_view base_url);

// A whole answer, and its memory charged to the server's budget until the
// answer has been handed to the client.
struct HeldAnswer {
  std::string text;
  http::MemoryCharge charge;
};

// Reads a whole answer (up to ResponseBody::kReadAllLimit); the failure is
// the call's, or none when the answer would pass the memory budget.
boost::asio::awaitable<std::expected<HeldAnswer, std::optional<client::ClientError>>> read_held(
    client::ResponseBody& body, http::MemoryBudget& budget);

}  // namespace wardline::server
