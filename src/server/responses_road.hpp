#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "server/app_state.hpp"

namespace wardline::server {

// POST /v1/responses. The body is translated to a chat request
// (types/responses.hpp) and classified as a chat request is; a request that
// may go local (the chat road's gates, and none of the Responses-only ones:
// provider state, built-in tools, include, ...) is answered by the local
// model, its chat answer translated back into a Response object or, streamed,
// into the Responses event sequence as the local tokens arrive. Every other
// request goes to the remote upstream through forward_api exactly as the
// client sent it ("x-wardline-route: forward"); a local failure or context
// overflow of a request the router sent local sends that same original
// request there ("fallback-remote"). A request that names the local model
// never goes remote: what of it cannot be read or translated is refused,
// with an error answer naming what was not understood.
// Local answers count on the local model's side of /stats and /metrics,
// remote ones as forwarded "responses" calls; the status page lists both.
boost::asio::awaitable<http::Response> responses_endpoint(std::shared_ptr<const AppState> state, http::Request request);

}  // namespace wardline::server
