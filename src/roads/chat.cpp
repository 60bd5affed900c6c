/*
 * Takes a chat completion request from raw HTTP to its answer in two stages. chat_endpoint checks
 * the content type, then how the body was read, then decodes it; a failure at one of these steps
 * is logged, tallied and answered without an ExchangeTimer. A decoded request goes to
 * chat_completions_handler, which plans a road and runs it as a stream or whole. There the timer
 * carries the outcome, and the streaming road may take it over, so the handler completes the
 * outcome only while it still holds the timer.
 */
#include "roads/chat.hpp"

#include "log/log.hpp"
#include "roads/ascii.hpp"
#include "roads/error_response.hpp"
#include "roads/exchange.hpp"
#include "roads/forward.hpp"
#include "roads/routing_plan.hpp"
#include "types/chat_codec.hpp"

namespace wardline::server {
namespace asio = boost::asio;
using log::kServer;

constexpr std::string_view kChat = "Chat request";

bool is_json_media_type(std::string_view value) {
  const auto semicolon = value.find(';');
  // With no semicolon the position is npos, and substr then takes the whole value. For "
  // application/vnd.api+json ; charset=utf-8" the trimming below leaves
  // "application/vnd.api+json".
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
  // More than five characters: a bare "+json" has no name before its suffix and is no match, and a
  // shorter subtype would make the subtraction wrap around.
  return subtype.size() > 5 && ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

http::Response refuse_request(std::string_view what, unsigned status, std::string_view text, std::string_view code) {
  // Only the log gets the shortened text; the client's answer carries it in full.
  log::warn(kServer, "{} refused: {}: {}", what, status_text(status), log::cut(text));
  return error_answer(status, text, code);
}

std::optional<http::Response> refuse_unread_body(std::string_view what, const http::Request& request) {
  if (request.body_status == http::BodyStatus::TooLarge) {
    return refuse_request(what, 413, "Failed to buffer the request body: length limit exceeded", "BODY_TOO_LARGE");
  }
  if (request.body_status == http::BodyStatus::ReadFailed) {
    return refuse_request(what, 400, "Failed to buffer the request body: error reading a body from connection",
                          "BODY_READ_FAILED");
  }
  return std::nullopt;
}

// Passes the response through unchanged after recording its status and body size, so a caller can
// wrap a refusal in one expression. The time is the caller's, taken when the request arrived.
http::Response refused_exchange(const AppState& state, std::string_view family, std::string_view model,
                                std::int64_t time_ms, http::Response response) {
  ledger::Outcome outcome;
  outcome.time_ms = time_ms;
  outcome.route = ledger::kRefusedRoute;
  outcome.family = family;
  outcome.set_model(model);
  outcome.status = response.status;
  outcome.bytes = response.body.size();
  tally(state, std::move(outcome), 0);
  return response;
}

bool bypass_allowed(const http::Headers& headers, std::string_view local_model, std::string_view model) {
  if (!bypass_requested(headers)) {
    return false;
  }
  // The empty check matters: while no local model is known, a request with an empty model name
  // would otherwise compare equal and lose its bypass.
  if (!local_model.empty() && model == local_model) {
    log::info(kServer, "Bypass ignored: the request names the local model, which keeps it on this machine");
    return false;
  }
  return true;
}

asio::awaitable<http::Response> chat_endpoint(std::shared_ptr<const AppState> state, http::Request request) {
  const auto arrived = ledger::now_ms();
  const auto content_type = request.headers.get("content-type");
  // Checked before the body's state, so an oversized body of the wrong type gets 415, not 413.
  if (!content_type || !is_json_media_type(*content_type)) {
    co_return refused_exchange(
        *state, "chat", {}, arrived,
        refuse_request(kChat, 415, "Expected request with `Content-Type: application/json`", "UNSUPPORTED_MEDIA_TYPE"));
  }
  if (auto refused = refuse_unread_body(kChat, request)) {
    co_return refused_exchange(*state, "chat", {}, arrived, std::move(*refused));
  }
  auto decoded = types::decode_chat_request(request.body);
  if (!decoded) {
    // Text that is not JSON gets 400; JSON that does not fit the request type gets 422 below.
    if (decoded.error().kind == types::DecodeError::Kind::Syntax) {
      co_return refused_exchange(
          *state, "chat", {}, arrived,
          refuse_request(kChat, 400, "Failed to parse the request body as JSON: " + decoded.error().message,
                         "INVALID_JSON"));
    }
    co_return refused_exchange(
        *state, "chat", {}, arrived,
        refuse_request(kChat, 422,
                       "Failed to deserialize the JSON body into the target type: " + decoded.error().message,
                       "INVALID_REQUEST"));
  }
  // The handler takes the headers by reference. Awaiting it here keeps this coroutine's frame, and
  // the request in it, alive until the handler is done.
  co_return co_await chat_completions_handler(std::move(state), request.headers, std::move(*decoded));
}

asio::awaitable<http::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                         const http::Headers& headers,
                                                         types::ChatCompletionRequest request) {
  auto timer = std::make_unique<ExchangeTimer>(state, ExchangeTimer::Kind::Routed);
  const auto client = client_head(headers);
  state->requests_processed->increment();
  // What the watch knows of the local server, read once: the plan and its calls keep it.
  auto server = state->local_watch->server();
  // Built before the request is moved into plan_route, which leaves nothing dependable to read
  // from it.
  const RequestFlags flags{request.stream.value_or(false), bypass_allowed(headers, server->model, request.model)};
  log::info(kServer, "Chat completion request: model={}, messages={}, stream={}, bypass={}", log::cut(request.model),
            request.messages.size(), flags.stream, flags.bypass);

  auto plan =
      plan_route(state->config, std::move(request), flags, local_view(*server, state->local_watch->usable(*server)));
  plan.server = std::move(server);
  // Kept in a variable because the plan is moved into the road below, and the question comes up
  // again afterwards.
  const bool local = plan.local();
  log_plan(plan, flags.stream);
  // What the views keep of this request, never its content.
  auto& planned = timer->outcome();
  planned.family = "chat";
  planned.set_model(plan.model);
  planned.stream = flags.stream;
  note_plan(plan, planned);
  Forwarded forwarded;
  // A local road without an address fails at once, with no call made and no fallback tried.
  if (local && plan.server->endpoint.empty()) {
    log::error(kServer, "Local LLM failed (model={}): {}", log::cut(plan.model), kNoLocalServer);
    planned.failure = ledger::Failure::Connect;
    forwarded = Forwarded{std::unexpected(error::Error::upstream(std::string(kNoLocalServer))), route_name(plan.road)};
  } else if (flags.stream) {
    // The timer goes in by reference and may come back empty. From then on `planned` may point to
    // an outcome that is gone, so the code below fetches it again.
    forwarded = co_await forward_stream(state, std::move(plan), client, timer);
  } else {
    forwarded = co_await forward_whole(state, std::move(plan), client, planned);
  }
  // Only an answer from the local server itself tells the watch anything: a fallback answer came
  // from the remote upstream, and a failed result has no status to report.
  if (local && forwarded.result && forwarded.route != kFallbackRoute) {
    state->local_watch->call_answered(forwarded.result->status);
  }
  // The server's edge: a road's failure becomes its JSON answer here, and
  // every answer names its route.
  auto response = forwarded.result ? std::move(*forwarded.result) : to_response(forwarded.result.error());
  response.headers.add("x-wardline-route", forwarded.route);
  if (timer) {
    // Answered whole (or failed): its head is ready now, and its outcome known.
    auto& outcome = timer->outcome();
    timer->set_route(forwarded.route);
    outcome.status = response.status;
    outcome.bytes = response.body.size();
    const bool cancelled = co_await is_cancelled();
    // Changes the record, not the response: a 200 whose call was cancelled is noted as 499.
    if (cancelled) {
      outcome.status = 499;
      outcome.failure = ledger::Failure::Cancelled;
    }
    timer->head_ready();
  }
  co_return response;
}

}  // namespace wardline::server
