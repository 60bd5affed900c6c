#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/road_support.hpp"
#include "types/chat.hpp"

namespace wardline::server {

// The chat endpoint. Intake first: content type, body size and decoding,
// refused with plain text (and a warning) before anything is counted; then the
// handler, with an Error turned into its JSON answer here, at the edge.
boost::asio::awaitable<http::Response> chat_endpoint(std::shared_ptr<const AppState> state, http::Request request);

// Counts the request, decides its road and carries it out; every answer,
// failures included, names its route in "x-wardline-route".
boost::asio::awaitable<http::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                                const http::Headers& headers,
                                                                types::ChatCompletionRequest request);

}  // namespace wardline::server
