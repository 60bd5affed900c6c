#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/client.hpp"
#include "config/config.hpp"

namespace wardline::server {

// Whether the current coroutine has been cancelled (its client went away).
// Await it into a variable: g++ 12 miscompiles a co_await inside an if
// condition.
inline boost::asio::awaitable<bool> is_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// What of the client's request head goes on to a remote upstream: its
// authorization, and the provider's account and feature headers (billing and
// beta features depend on them). None of it goes to the local model.
struct ClientHead {
  std::optional<std::string> authorization;
  std::vector<std::pair<std::string, std::string>> provider_headers;
};

// A POST of a JSON body to "{base}/chat/completions" of the selected upstream:
// the upstream's own key wins over the client's authorization; its user agent
// when it has one.
inline client::ClientRequest upstream_request(const config::UpstreamSelection& selection, const ClientHead& client,
                                              std::string body) {
  client::ClientRequest request;
  request.url.reserve(selection.url.size() + 17);
  request.url = selection.url;
  request.url += "/chat/completions";
  request.headers.emplace_back("content-type", "application/json");
  if (selection.api_key) {
    request.headers.emplace_back("authorization", "Bearer " + *selection.api_key);
  } else if (client.authorization) {
    request.headers.emplace_back("authorization", *client.authorization);
  }
  if (selection.user_agent) {
    request.headers.emplace_back("user-agent", *selection.user_agent);
  }
  for (const auto& field : client.provider_headers) {
    request.headers.push_back(field);
  }
  request.body = std::move(body);
  return request;
}

// A POST of a JSON body to the local model server: no credentials, no user agent.
inline client::ClientRequest local_request(const config::Config& config, std::string body) {
  client::ClientRequest request;
  request.url = config.llm.endpoint;
  request.headers.emplace_back("content-type", "application/json");
  request.body = std::move(body);
  return request;
}

}  // namespace wardline::server
