#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"
#include "error/error.hpp"
#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/road_support.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace wardline::server {

using ChatResult = std::expected<http::Response, error::Error>;

// Request intake of the chat endpoint: content type, body size and decoding,
// answered with plain text before the handler runs; then the handler, with an
// Error turned into its JSON answer.
boost::asio::awaitable<http::Response> chat_endpoint(std::shared_ptr<const AppState> state, http::Request request);

boost::asio::awaitable<ChatResult> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                            const http::Headers& headers,
                                                            types::ChatCompletionRequest request);

boost::asio::awaitable<ChatResult> upstream_passthrough(std::shared_ptr<const AppState> state,
                                                        types::ChatCompletionRequest request, ClientHead client);

boost::asio::awaitable<ChatResult> non_stream_chat_completions(std::shared_ptr<const AppState> state,
                                                               types::ChatCompletionRequest request, ClientHead client);

// `side`: whose tokens the answer's usage is on the status board.
boost::asio::awaitable<ChatResult> local_llm_passthrough(std::shared_ptr<const AppState> state,
                                                         types::ChatCompletionRequest request, Side side = Side::Llm);

boost::asio::awaitable<ChatResult> stream_chat_completions(std::shared_ptr<const AppState> state,
                                                           types::ChatCompletionRequest request, ClientHead client);

// The "authorization" value when it holds only visible ASCII, blanks and tabs.
std::optional<std::string> client_authorization(const http::Headers& headers);
// The client's authorization and provider headers that go to remote upstreams.
ClientHead client_head(const http::Headers& headers);
// Copies the provider's answer headers that clients act on (request id,
// retry-after, rate limits) to `response`, dropping over-long values and
// values with control bytes; with `request_id`, also the request id as
// "x-wardline-request-id".
void copy_answer_headers(const client::ClientResponse& answer, http::Response& response, bool request_id);

// System and developer messages: the conversation's instructions.
bool is_system_role(types::MessageRole role);
// The local model servers know the four classic roles only.
void developer_as_system(std::vector<types::ChatMessage>& messages);
// "x-wardline-bypass" equal to "true" without regard to ASCII case.
bool bypass_requested(const http::Headers& headers);

// Every system (or developer) message, then the most recent other messages that fit twice
// the budget in bytes (each costing its text length plus 200), starting at a
// user message.
std::vector<types::ChatMessage> truncate_for_local(const std::vector<types::ChatMessage>& messages,
                                                   std::uint64_t budget);
std::string modified_model_name(std::string_view model);

// Whether the fast local road may be tried for this request and classification.
bool fast_local_eligible(const config::Config& config, std::string_view model,
                         const types::IntentClassification& classification);

// "200 OK"; statuses without a standard phrase print "<unknown status code>".
std::string status_text(unsigned status);
// Seconds since `start` as a 32-bit float, as the log lines print them.
float elapsed_seconds(std::chrono::steady_clock::time_point start);
// The sum of the message texts' byte lengths.
std::uint64_t body_size_estimate(const std::vector<types::ChatMessage>& messages);

// The probe target for an upstream base URL: its host and the port the
// request uses (the explicit port, else 443 for https and 80 for http).
std::string probe_target(std::string_view base_url);

}  // namespace wardline::server
