/*
 * Takes a chat request from its raw body to an answer. The endpoint checks and decodes the body,
 * then the handler picks a road in a fixed order: stream, bypass, fast local, local, remote. The
 * non-stream roads here share one pattern: encode and post, read the whole answer, scan it for
 * usage, add that to the locked stats and the status board, and return the body with the
 * upstream's own status. Failures travel as Error values up to the endpoint, which turns them into
 * a response.
 */
#include "server/chat.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "intent/fast_classifier.hpp"
#include "json/usage_scan.hpp"
#include "log/log.hpp"
#include "server/ascii.hpp"
#include "server/road_support.hpp"
#include "types/chat_codec.hpp"
#include "types/message_text.hpp"

namespace wardline::server {
namespace asio = boost::asio;
using log::kServer;

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// application/json, or any application/*+json type, parameters ignored.
bool is_json_media_type(std::string_view value) {
  // Without a semicolon find gives npos and substr keeps the whole value. "Application/JSON ;
  // charset=utf-8" is cut to "Application/JSON ", trimmed, and then matches without regard to
  // case.
  const auto semicolon = value.find(';');
  std::string_view mime = value.substr(0, semicolon);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) {
    mime.remove_prefix(1);
  }
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) {
    mime.remove_suffix(1);
  }
  const auto slash = mime.find('/');
  if (slash == std::string_view::npos) {
    return false;
  }
  const std::string_view type = mime.substr(0, slash);
  const std::string_view subtype = mime.substr(slash + 1);
  if (!ascii_iequals(type, "application")) {
    return false;
  }
  if (ascii_iequals(subtype, "json")) {
    return true;
  }
  // More than five characters means something must stand before the suffix: "problem+json" passes,
  // a bare "+json" does not.
  return subtype.size() > 5 && ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

http::Response plain(unsigned status, std::string body) {
  return http::Response::text(status, std::string(kPlainText), std::move(body));
}

}  // namespace

namespace {

// Visible ASCII, blanks and tabs: what may go into an outgoing header.
bool is_plain_field_value(std::string_view value) {
  // Carriage return and line feed fall outside the range, so a copied value cannot end its header
  // line and start another. An empty value passes.
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Upstream answer headers that clients act on: the provider's request id,
// back-off advice and rate-limit state.
bool is_provider_answer_header(std::string_view name) {
  // Exact comparison: a name has to arrive in lower case to be recognized.
  return name == "x-request-id" || name == "retry-after" || name == "retry-after-ms" ||
         name == "openai-processing-ms" || name.starts_with("x-ratelimit-");
}

// Longer values are dropped rather than copied to the client.
constexpr std::size_t kMaxCopiedHeaderValue = 8192;

}  // namespace

std::optional<std::string> client_authorization(const http::Headers& headers) {
  auto value = headers.get("authorization");
  // A missing value and one with other bytes both come back as nullopt, so a caller cannot tell
  // them apart.
  if (!value || !is_plain_field_value(*value)) {
    return std::nullopt;
  }
  return std::string(*value);
}

ClientHead client_head(const http::Headers& headers) {
  ClientHead head;
  head.authorization = client_authorization(headers);
  // Each header is judged by itself: one that is absent or holds other bytes is left out while the
  // rest still go.
  for (const std::string_view name : {"openai-organization", "openai-project", "openai-beta"}) {
    if (const auto value = headers.get(name); value && is_plain_field_value(*value)) {
      head.provider_headers.emplace_back(std::string(name), std::string(*value));
    }
  }
  return head;
}

void copy_answer_headers(const client::ClientResponse& answer, http::Response& response, bool request_id) {
  for (const auto& [name, value] : answer.headers) {
    const bool wanted = is_provider_answer_header(name);
    if (!wanted) {
      continue;
    }
    if (value.size() > kMaxCopiedHeaderValue || !is_plain_field_value(value)) {
      log::warn(kServer, "Upstream header dropped: {} ({} bytes, too long or holding control bytes)", name,
                value.size());
      continue;
    }
    response.headers.add(name, value);
    // The contains check lets the first request id win when the upstream sends the header more
    // than once.
    if (request_id && name == "x-request-id" && !response.headers.contains("x-wardline-request-id")) {
      response.headers.add("x-wardline-request-id", value);
    }
  }
}

bool bypass_requested(const http::Headers& headers) {
  auto value = headers.get("x-wardline-bypass");
  return value && ascii_iequals(*value, "true");
}

// Returns the name unchanged. The roads use the result to pick the upstream, for the stats and for
// log lines, while the encoded body carries request.model itself, so a change made here does not
// reach the body.
std::string modified_model_name(std::string_view model) { return std::string(model); }

bool is_system_role(types::MessageRole role) {
  return role == types::MessageRole::System || role == types::MessageRole::Developer;
}

void developer_as_system(std::vector<types::ChatMessage>& messages) {
  for (auto& m : messages) {
    if (m.role == types::MessageRole::Developer) {
      m.role = types::MessageRole::System;
    }
  }
}

// With a budget of 1000 and 500 bytes of system text, 1500 bytes remain for the others. Walking
// back from the newest, texts of 700 and 300 bytes cost 900 and 500, together 1400. One more of
// 100 bytes would bring 1700, so it and everything older that is not a system message is left out.
std::vector<types::ChatMessage> truncate_for_local(const std::vector<types::ChatMessage>& messages,
                                                   std::uint64_t budget) {
  using types::MessageRole;
  std::vector<types::ChatMessage> result;
  std::uint64_t system_size = 0;
  for (const auto& m : messages) {
    if (is_system_role(m.role)) {
      result.push_back(m);
      system_size += types::text_length(m.content);
    }
  }
  const std::uint64_t allowance_total = budget * 2;
  // The sizes are unsigned, so a plain subtraction would wrap to a huge allowance when the system
  // text alone is over the limit. With 0 no other message fits, as each costs at least 200.
  const std::uint64_t allowance = system_size > allowance_total ? 0 : allowance_total - system_size;

  // Walk the other messages from the newest; remember the oldest kept index.
  std::uint64_t total = 0;
  // One past the end stands for "nothing kept": both loops below then have no messages to visit.
  std::size_t first_kept = messages.size();
  // The test reads i before the decrement, so the body sees size-1 down to 0, and an empty list is
  // never entered.
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto& m = messages[i];
    if (is_system_role(m.role)) {
      continue;
    }
    total += types::text_length(m.content) + 200;
    if (total > allowance) {
      // Stopping here, instead of skipping one large message and going on, keeps the conversation
      // without gaps: a shorter, older message is not taken in its place.
      break;
    }
    first_kept = i;
  }
  // The kept part starts at its first user message.
  std::size_t start = messages.size();
  // Assistant or tool messages at the cut would otherwise open the conversation without the
  // question they belong to. If the kept part has no user message, start stays at the end and only
  // the system messages are returned.
  for (std::size_t i = first_kept; i < messages.size(); ++i) {
    if (messages[i].role == MessageRole::User) {
      start = i;
      break;
    }
  }
  for (std::size_t i = start; i < messages.size(); ++i) {
    // System messages are already at the front of the result and would appear twice without this
    // test. One that stood in the middle of the conversation therefore moves ahead of the others.
    if (!is_system_role(messages[i].role)) {
      result.push_back(messages[i]);
    }
  }
  return result;
}

bool fast_local_eligible(const config::Config& config, std::string_view model,
                         const types::IntentClassification& classification) {
  // A client that names the local model itself is served by the plain local road, with no
  // truncation of its messages.
  if (model == config.llm.model) {
    return false;
  }
  const auto name = types::intent_name(classification.intent);
  const auto& intents = config.routing.fast_local_intents;
  // An empty list matches no intent, which turns the fast road off.
  const bool listed =
      std::any_of(intents.begin(), intents.end(), [&](const std::string& i) { return ascii_iequals(i, name); });
  // A NaN on either side fails the comparison.
  return listed && classification.confidence >= config.routing.confidence_threshold;
}

std::string status_text(unsigned status) {
  const auto reason = http::reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

float elapsed_seconds(std::chrono::steady_clock::time_point start) {
  // Whole seconds and the remaining nanoseconds are added as doubles and narrowed only at the end:
  // 1.5 s becomes 1 + 500000000 / 1e9.
  const auto d = std::chrono::steady_clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<float>(static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9);
}

std::uint64_t body_size_estimate(const std::vector<types::ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) {
    // Roles and JSON syntax are not counted, so the sum is below the size of the encoded body; the
    // log prints it with a "~".
    total += types::text_length(m.content);
  }
  return total;
}

std::string probe_target(std::string_view url) {
  // Also the port for a URL with neither prefix. The prefixes are matched in lower case only, and
  // text without one is kept from its first character.
  std::string_view default_port = "443";
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
    default_port = "80";
  }
  // Cuts off path, query and fragment before the search for '@' and ':', since those characters
  // may occur there too. When none follows, the whole rest is the authority.
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  // Credentials in the address are no part of the target (and never logged).
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    // Cutting at the last '@' also removes a user part that contains an '@' of its own.
    authority.remove_prefix(at + 1);
  }
  bool has_port = false;
  // A bracketed IPv6 host is itself full of colons, so only a colon directly after the closing
  // bracket marks a port. For other hosts any colon does.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    has_port = close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':';
  } else {
    has_port = authority.find(':') != std::string_view::npos;
  }
  if (has_port) {
    return std::string(authority);
  }
  return fmt::format("{}:{}", authority, default_port);
}

namespace {

// The same text goes to the log and to the client, as plain text and not in the JSON form that
// error::to_response gives handler errors.
http::Response refuse(unsigned status, std::string text) {
  log::warn(kServer, "Chat request refused: {}: {}", status_text(status), text);
  return plain(status, std::move(text));
}

}  // namespace

asio::awaitable<http::Response> chat_endpoint(std::shared_ptr<const AppState> state, http::Request request) {
  const auto content_type = request.headers.get("content-type");
  if (!content_type || !is_json_media_type(*content_type)) {
    co_return refuse(415, "Expected request with `Content-Type: application/json`");
  }
  // The body status has to be checked before decoding: a body that was too long or broke off would
  // otherwise be reported as a JSON mistake. Requests refused in this function are not counted in
  // requests_processed, which the handler increments.
  if (request.body_status == http::BodyStatus::TooLarge) {
    co_return refuse(413, "Failed to buffer the request body: length limit exceeded");
  }
  if (request.body_status == http::BodyStatus::ReadFailed) {
    co_return refuse(400, "Failed to buffer the request body: error reading a body from connection");
  }
  auto decoded = types::decode_chat_request(request.body);
  if (!decoded) {
    // Text that is not JSON, such as an object cut off in the middle, gets 400; the other decoding
    // failures get 422.
    if (decoded.error().kind == types::DecodeError::Kind::Syntax) {
      co_return refuse(400, "Failed to parse the request body as JSON: " + decoded.error().message);
    }
    co_return refuse(422, "Failed to deserialize the JSON body into the target type: " + decoded.error().message);
  }
  // The handler takes the headers by reference. They live in this coroutine's frame, which stays
  // alive until the awaited handler is done, so the request must not be moved away here.
  auto result = co_await chat_completions_handler(std::move(state), request.headers, std::move(*decoded));
  if (!result) {
    co_return error::to_response(std::move(result.error()));
  }
  co_return std::move(*result);
}

asio::awaitable<ChatResult> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                     const http::Headers& headers,
                                                     types::ChatCompletionRequest request) {
  auto client = client_head(headers);
  state->requests_processed->increment();
  const bool bypass = bypass_requested(headers);
  const bool stream = request.stream.value_or(false);
  log::info(kServer, "Chat completion request: model={}, messages={}, stream={}, bypass={}", request.model,
            request.messages.size(), stream, bypass);

  // Streams leave before a Decision is filled in, so noted_answer is not called for them in this
  // function.
  if (stream) {
    co_return co_await stream_chat_completions(std::move(state), std::move(request), std::move(client));
  }
  // A handle of its own, because each road below takes the state by move while noted_answer still
  // needs the board after the road has finished.
  auto board = state->status;
  Decision decision;
  decision.model = request.model;
  // A starting value that holds for the bypass branch; each later branch sets its own route before
  // calling its road.
  decision.route = Route::Bypass;
  if (bypass) {
    auto result = co_await upstream_passthrough(std::move(state), std::move(request), std::move(client));
    co_return co_await noted_answer(std::move(board), std::move(decision), std::move(result));
  }

  // Refers into the state this coroutine holds, so it may be read only before a branch moves the
  // state away.
  const auto& config = state->config;
  // The classification only matters when the fast road could be taken.
  const bool may_fast_route = !config.routing.fast_local_intents.empty() && request.model != config.llm.model;
  // The default classification is a filler: both places that read it are guarded by
  // may_fast_route.
  const auto classification =
      may_fast_route ? intent::FastClassifier::classify_fast(request.messages) : types::IntentClassification{};
  if (may_fast_route) {
    decision.intent = types::intent_name(classification.intent);
    decision.confidence = classification.confidence;
  }
  if (may_fast_route && fast_local_eligible(config, request.model, classification)) {
    // Multiplying first matters in integer arithmetic, as 3 / 4 alone is 0. A max_context of 8192
    // gives a budget of 6144, which truncate_for_local turns into 12288 bytes.
    const std::uint64_t budget = config.llm.max_context * 3 / 4;
    auto kept = truncate_for_local(request.messages, budget);
    const auto name = types::intent_name(classification.intent);
    // The request is changed only inside this branch. When nothing was kept it goes on with all
    // its messages and its own model, which is not the local one here, and so takes the remote
    // road.
    if (!kept.empty()) {
      log::info(kServer, "Fast routing (non-stream): intent={} conf={:.2f} \u2192 local LLM, messages {}/{}", name,
                classification.confidence, kept.size(), request.messages.size());
      request.messages = std::move(kept);
      // Without the new name the request would carry the remote model's name to the local server,
      // and its tokens would be recorded under it. The decision keeps the name the client asked
      // for.
      request.model = config.llm.model;
      decision.route = Route::FastLocal;
      // Side::Local books these tokens apart from those of requests that named the local model,
      // which use the default Side::Llm.
      auto result = co_await local_llm_passthrough(std::move(state), std::move(request), Side::Local);
      co_return co_await noted_answer(std::move(board), std::move(decision), std::move(result));
    }
    log::info(kServer,
              "Fast routing (non-stream): intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling "
              "back",
              name, classification.confidence, request.messages.size());
  }
  if (request.model == config.llm.model) {
    decision.route = Route::Local;
    auto result = co_await local_llm_passthrough(std::move(state), std::move(request));
    co_return co_await noted_answer(std::move(board), std::move(decision), std::move(result));
  }
  decision.route = Route::Remote;
  auto result = co_await non_stream_chat_completions(std::move(state), std::move(request), std::move(client));
  co_return co_await noted_answer(std::move(board), std::move(decision), std::move(result));
}

asio::awaitable<ChatResult> upstream_passthrough(std::shared_ptr<const AppState> state,
                                                 types::ChatCompletionRequest request, ClientHead client) {
  const auto model = modified_model_name(request.model);
  const auto selection = state->config.resolve_upstream(model);
  auto sent =
      co_await state->http_client.post(upstream_request(selection, client, types::encode_chat_request(request)));
  if (!sent) {
    co_return std::unexpected(error::Error::upstream("Failed to call upstream: " + sent.error().description));
  }
  auto body = co_await sent->body->read_all();
  if (!body) {
    co_return std::unexpected(error::Error::upstream("Failed to read upstream response: " + body.error().description));
  }
  const auto usage = json::scan_usage(*body);
  // An answer that is not JSON counts as zero tokens, yet the bypass itself is still recorded
  // below. The other two roads record nothing for such an answer.
  const std::uint64_t input = usage.is_json ? usage.prompt_tokens.value_or(0) : 0;
  const std::uint64_t output = usage.is_json ? usage.completion_tokens.value_or(0) : 0;
  {
    // One lock covers all the updates, so a reader holding it sees the bypass together with its
    // tokens. The block ends before the coroutine returns, and no co_await may be put inside it:
    // the coroutine could resume on another thread while holding the mutex.
    std::unique_lock lock(state->stats->mutex);
    auto& stats = state->stats->stats;
    stats.record_bypass(model);
    stats.remote_input_tokens += input;
    stats.remote_output_tokens += output;
    auto& entry = stats.entry(model);
    entry.input_tokens += input;
    entry.output_tokens += output;
  }
  state->status->add_tokens(Side::Remote, input, output);
  // An upstream error status such as 429 is an ordinary answer here: it passes with its body, and
  // only transport failures become an Error. The content type is set to JSON whatever the upstream
  // sent.
  auto response = http::Response::text(sent->status, "application/json", std::move(*body));
  copy_answer_headers(*sent, response, false);
  co_return response;
}

asio::awaitable<ChatResult> non_stream_chat_completions(std::shared_ptr<const AppState> state,
                                                        types::ChatCompletionRequest request, ClientHead client) {
  const auto model = modified_model_name(request.model);
  const auto selection = state->config.resolve_upstream(model);
  const std::uint64_t body_bytes = body_size_estimate(request.messages);
  const auto start = std::chrono::steady_clock::now();
  auto sent =
      co_await state->http_client.post(upstream_request(selection, client, types::encode_chat_request(request)));
  if (!sent) {
    // A call that was cancelled also arrives here as a failure. It is kept out of the error log,
    // but the Error is still returned.
    const bool cancelled = co_await is_cancelled();
    if (!cancelled) {
      log::error(kServer,
                 "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}", model,
                 elapsed_seconds(start), body_bytes, sent.error().connect, sent.error().timeout,
                 error::error_chain(sent.error()));
    }
    co_return std::unexpected(error::Error::upstream("Failed to call upstream: " + sent.error().description));
  }
  auto body = co_await sent->body->read_all();
  if (!body) {
    co_return std::unexpected(error::Error::upstream("Failed to read upstream response: " + body.error().description));
  }
  const auto usage = json::scan_usage(*body);
  if (usage.is_json) {
    // The lock lasts to the end of this block, so add_tokens runs under it, and the board must not
    // take the stats mutex itself.
    std::unique_lock lock(state->stats->mutex);
    state->stats->stats.record_remote(model, usage.prompt_tokens.value_or(0), usage.completion_tokens.value_or(0));
    state->status->add_tokens(Side::Remote, usage.prompt_tokens.value_or(0), usage.completion_tokens.value_or(0));
  }
  log::info(kServer, "Non-stream complete (model={} elapsed={:.1f}s status={})", model, elapsed_seconds(start),
            status_text(sent->status));
  auto response = http::Response::text(sent->status, "application/json", std::move(*body));
  // Unlike the bypass road, this one also gives the client the request id as
  // "x-wardline-request-id".
  copy_answer_headers(*sent, response, true);
  co_return response;
}

asio::awaitable<ChatResult> local_llm_passthrough(std::shared_ptr<const AppState> state,
                                                  types::ChatCompletionRequest request, Side side) {
  const auto model = modified_model_name(request.model);
  const auto start = std::chrono::steady_clock::now();
  // Done here, just before encoding, so that both the fast and the plain local road get it. The
  // request is this coroutine's own, so the caller's messages are not affected.
  developer_as_system(request.messages);
  // No ClientHead is passed to this road, so the client's authorization and provider headers are
  // not handed to the local server's request.
  auto sent = co_await state->http_client.post(local_request(state->config, types::encode_chat_request(request)));
  if (!sent) {
    const bool cancelled = co_await is_cancelled();
    if (!cancelled) {
      log::error(kServer, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
                 elapsed_seconds(start), sent.error().connect, sent.error().timeout, error::error_chain(sent.error()));
    }
    co_return std::unexpected(error::Error::upstream("Failed to call local LLM: " + sent.error().description));
  }
  auto body = co_await sent->body->read_all();
  if (!body) {
    co_return std::unexpected(error::Error::upstream("Failed to read local LLM response: " + body.error().description));
  }
  const auto usage = json::scan_usage(*body);
  if (usage.is_json) {
    std::unique_lock lock(state->stats->mutex);
    // Both sides are recorded alike in the stats, under the local model's name; `side` makes a
    // difference only on the status board.
    state->stats->stats.record_llm(model, usage.prompt_tokens.value_or(0), usage.completion_tokens.value_or(0));
    state->status->add_tokens(side, usage.prompt_tokens.value_or(0), usage.completion_tokens.value_or(0));
  }
  log::info(kServer, "Local LLM complete (model={} elapsed={:.1f}s)", model, elapsed_seconds(start));
  co_return http::Response::text(sent->status, "application/json", std::move(*body));
}

}  // namespace wardline::server
