#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "roads/app_state.hpp"
#include "roads/road_support.hpp"
#include "types/chat.hpp"

namespace wardline::server {

// application/json, or any application/*+json type, parameters ignored.
bool is_json_media_type(std::string_view value);

// A request refused at intake: a warning ("{what} refused: ...") and its JSON
// error answer.
http::Response refuse_request(std::string_view what, unsigned status, std::string_view text, std::string_view code);
// The refusal of a request whose body was not read whole (too large, or the
// client failed while sending it), if it is one.
std::optional<http::Response> refuse_unread_body(std::string_view what, const http::Request& request);

// A request refused before routing is an exchange too: its outcome (route
// "refused", the request's family and, when known, its model) reaches the
// views; the ledger keeps it, the counters of routed requests leave it out.
http::Response refused_exchange(const AppState& state, std::string_view family, std::string_view model,
                                std::int64_t time_ms, http::Response response);

// "x-wardline-bypass: true" on a request that may take it: one naming the
// local model (`local_model`, when one is known) stays on this machine, the
// header notwithstanding.
bool bypass_allowed(const http::Headers& headers, std::string_view local_model, std::string_view model);

// The chat endpoint. Intake first: content type, body size and decoding,
// refused (with a warning) before anything is counted; then the handler, with
// an Error turned into its JSON answer here, at the edge.
boost::asio::awaitable<http::Response> chat_endpoint(std::shared_ptr<const AppState> state, http::Request request);

// Counts the request, decides its road and carries it out; every answer,
// failures included, names its route in "x-wardline-route".
boost::asio::awaitable<http::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                                const http::Headers& headers,
                                                                types::ChatCompletionRequest request);

}  // namespace wardline::server
