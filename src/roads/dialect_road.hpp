#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "roads/app_state.hpp"

namespace wardline::server {

// The roads of the dialects other than chat: POST /v1/responses (the
// Responses API) and POST /v1/messages (the Messages API, any query). The
// body is translated to a chat request (types/responses.hpp,
// types/messages.hpp) and classified as a chat request is; a request that may
// go local (the chat road's gates, and none of the dialect's own: provider
// state, built-in or server tools, thinking with tools, ...) is answered by
// the local model, its "max_tokens" cut to what the local window leaves, and
// its chat answer translated back into the dialect's answer or, streamed,
// into the dialect's event sequence as the local tokens arrive. Every other
// request goes to the remote upstream through forward_api exactly as the
// client sent it: "x-wardline-route: remote" (or "bypass") when the router
// decided it, "forward" when the translation cannot read it and it goes
// unrouted; a local failure or context overflow of a request the router
// sent local sends that same original request there ("fallback-remote"). A request that names the local model
// never goes remote: what of it cannot be read or translated is refused,
// with an error answer naming what was not understood.
// Local answers count on the local model's side of /stats and /metrics,
// remote ones as forwarded calls of the dialect's family ("responses",
// "messages"); the status page lists both.
boost::asio::awaitable<http::Response> responses_endpoint(std::shared_ptr<const AppState> state, http::Request request);
boost::asio::awaitable<http::Response> messages_endpoint(std::shared_ptr<const AppState> state, http::Request request);

}  // namespace wardline::server
