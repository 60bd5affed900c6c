/*
 * Carries out a routing plan against the local model or the remote upstream and returns the answer
 * with the route it took. Whole requests run through whole_call, which reads the complete body
 * first; streams run through stream_call, which hands the body to a tap once the head has arrived.
 * When a fast-local attempt misses, fall_back turns the plan remote and the same call function
 * runs a second time. The coroutines own their plan and a share of the state, but the ClientHead
 * and the stream timer are references that the caller must keep alive until the awaitable ends.
 */
#include "server/forward.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/utf8.hpp"
#include "json/usage_scan.hpp"
#include "log/log.hpp"
#include "server/error_response.hpp"
#include "server/probe.hpp"
#include "server/sse_tap.hpp"
#include "types/chat_codec.hpp"

namespace wardline::server {
namespace asio = boost::asio;
using log::kServer;

namespace {

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Body text of an error answer; a failed read counts as empty.
asio::awaitable<std::string> read_error_body(client::ClientResponse& response) {
  auto body = co_await response.body->read_all();
  co_return body ? std::move(*body) : std::string();
}

// The answer's content type for a non-2xx answer, which is no event stream.
std::string answer_content_type(const client::ClientResponse& answer) {
  auto type = answer.header("content-type");
  return type ? std::move(*type) : std::string("application/json");
}

// A streamed answer: the upstream's chunks through the tap. A 2xx answer is an
// event stream; any other carries the upstream's own content type.
http::Response event_stream(const AppState& state, client::ClientResponse& answer, std::string model, bool local,
                            bool hide_usage_event, std::unique_ptr<ExchangeTimer> timer, StreamNote note) {
  http::Response response;
  response.status = answer.status;
  if (is_success(answer.status)) {
    response.headers.add("content-type", "text/event-stream");
    response.headers.add("cache-control", "no-cache");
    response.headers.add("x-accel-buffering", "no");
  } else {
    response.headers.add("content-type", answer_content_type(answer));
  }
  if (!local) {
    copy_answer_headers(answer, response, false);
  }
  // The usage event is hidden only in a 2xx answer, because any other body is no event stream and
  // has no such event.
  SseTapStream::Options options{local, hide_usage_event && is_success(answer.status)};
  // The tap takes over the body and the timer, so both live as long as the response's stream. The
  // caller's timer pointer is null from here on.
  response.stream = std::make_unique<SseTapStream>(std::move(answer.body), state.stats, state.metrics, std::move(model),
                                                   options, std::move(timer), std::move(note));
  return response;
}

// A whole answer to a streaming request (an error read in full).
http::Response whole_answer(const client::ClientResponse& answer, std::string body, bool local) {
  auto response = http::Response::text(answer.status, answer_content_type(answer), std::move(body));
  if (!local) {
    copy_answer_headers(answer, response, false);
  }
  return response;
}

// Local answers that the remote upstream is asked instead of: the server's
// own failures and its "too many requests".
bool is_local_refusal(unsigned status) { return status >= 500 || status == 429; }

// Why the local model did not answer a request the router sent there.
struct LocalMiss {
  FallbackReason reason;
  std::string cause;  // for the log
};

// Timeout is tested first, so a failure with both flags set counts as Timeout. Everything else, a
// body that breaks off midway included, counts as Connect.
LocalMiss miss_of(const client::ClientError& failure) {
  return {failure.timeout ? FallbackReason::Timeout : FallbackReason::Connect, error_chain(failure)};
}

// The reason the status page shows beside a fallback.
std::string_view fallback_note(FallbackReason reason) {
  switch (reason) {
    case FallbackReason::Timeout:
      return "local model timed out";
    case FallbackReason::Status:
      return "local model refused";
    case FallbackReason::Connect:
      break;
  }
  return "local model not reachable";
}

// Counts and logs a fallback, and turns the plan back into what the client
// sent, for the upstream of its model name.
void fall_back(const AppState& state, RoutingPlan& plan, const LocalMiss& miss) {
  state.metrics->local_fallback(miss.reason);
  // The reason is used as an index, so kFallbackReasons must keep the order of the FallbackReason
  // enumerators.
  log::warn(kServer, "Local model failed ({}: {}) \u2014 falling back to remote for model={}",
            kFallbackReasons[static_cast<std::size_t>(miss.reason)], miss.cause, log::cut(plan.model));
  // With the road no longer FastLocal, a failure of the second attempt is returned to the client
  // instead of starting another fallback.
  plan.road = Road::Remote;
  plan.request.model = plan.model;
  // An empty `received` means there are no other messages to put back, and those in the request
  // are sent as they are.
  if (plan.received) {
    plan.request.messages = std::move(*plan.received);
    // A moved-from optional still counts as filled. Without the reset, a later check would take
    // the emptied messages for the client's.
    plan.received.reset();
  }
}

// A call to the local model; the router's own choice gets the head time limit.
client::ClientRequest local_call(const AppState& state, const RoutingPlan& plan, std::string body) {
  auto request = local_request(state.config, std::move(body));
  // On the plain local road a missed head limit would have no remote attempt to follow it, so no
  // limit is set here.
  if (plan.road == Road::FastLocal) {
    request.head_timeout = local_head_timeout(state.config);
  }
  return request;
}

// Declared ahead because whole_call and fall_back_whole call each other.
asio::awaitable<Forwarded> whole_call(std::shared_ptr<const AppState> state, RoutingPlan plan, const ClientHead& client,
                                      std::string_view route, std::string_view reason);

// `miss` may be a temporary of the caller. That holds because the caller awaits this coroutine
// within the same expression, which keeps the temporary alive until the remote answer is in.
asio::awaitable<Forwarded> fall_back_whole(std::shared_ptr<const AppState> state, RoutingPlan plan,
                                           const ClientHead& client, const LocalMiss& miss) {
  fall_back(*state, plan, miss);
  co_return co_await whole_call(std::move(state), std::move(plan), client, kFallbackRoute, fallback_note(miss.reason));
}

// Makes one call and reads its answer in full. The FastLocal road can leave at three points for a
// second round on the remote road: the call fails, the status is a refusal, or the body breaks
// off. No byte has reached the client at any of them, so the switch does not show in the answer.
// The nesting ends after one fallback, since that round runs with Road::Remote.
asio::awaitable<Forwarded> whole_call(std::shared_ptr<const AppState> state, RoutingPlan plan, const ClientHead& client,
                                      std::string_view route, std::string_view reason) {
  const bool local = plan.local();
  const bool fast_local = plan.road == Road::FastLocal;
  // Counters and log lines name the model the request went out with.
  const std::string model = plan.request.model;
  const auto start = std::chrono::steady_clock::now();
  // Only the log line of a failed remote call uses the estimate, so a local call skips the work.
  const std::uint64_t body_bytes = local ? 0 : body_size_estimate(plan.request.messages);
  auto body_text = types::encode_chat_request(plan.request);
  auto outgoing = local ? local_call(*state, plan, std::move(body_text))
                        : upstream_request(*plan.upstream, client, std::move(body_text));
  auto sent = co_await state->http_client.post(std::move(outgoing));
  if (!sent) {
    const auto& failure = sent.error();
    count_failure(*state, failure);
    // Asked before the local server is blamed: a client that hung up says nothing about that
    // server's health, and nobody is left to receive a fallback answer. The metrics count the
    // failure either way.
    const bool cancelled = co_await is_cancelled();
    if (!cancelled && local) {
      state->local_watch->call_failed();
    }
    if (!cancelled && fast_local) {
      co_return co_await fall_back_whole(std::move(state), std::move(plan), client, miss_of(failure));
    }
    if (!cancelled && plan.road == Road::Remote) {
      log::error(
          kServer, "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
          log::cut(model), elapsed_seconds(start), body_bytes, failure.connect, failure.timeout, error_chain(failure));
    } else if (!cancelled && local) {
      log::error(kServer, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", log::cut(model),
                 elapsed_seconds(start), failure.connect, failure.timeout, error_chain(failure));
    }
    // Reached by plain local, remote and bypass failures and by cancelled calls. The caller turns
    // the error into the answer.
    co_return Forwarded{
        .result = std::unexpected(error::Error::upstream(
            (local ? "Failed to call local LLM: " : "Failed to call upstream: ") + failure.description)),
        .route = route,
        .reason = reason,
        .failure = outcome_failure(failure)};
  }
  // Counted before the fallback check, so a local 503 shows in the metrics even when the remote
  // upstream then answers. A 429 leads to the fallback too but is not counted, being below 500.
  count_status(*state, sent->status);
  if (fast_local && is_local_refusal(sent->status)) {
    const LocalMiss miss{FallbackReason::Status, status_text(sent->status)};
    // Lets go of the unread local body now; otherwise it would stay alive in this frame during the
    // whole remote call.
    sent->body.reset();
    co_return co_await fall_back_whole(std::move(state), std::move(plan), client, miss);
  }
  auto held = co_await read_held(*sent->body, *state->memory);
  // read_held fails in two ways: a null error means the memory budget would be passed, a set one
  // points to the read failure. The null case must be handled first, as the code below
  // dereferences the error. It ends in server_busy on each road, without a fallback.
  if (!held && !held.error()) {
    // Held answers and request bodies together would pass the budget.
    log::warn(kServer,
              "Answer dropped: answers and request bodies held in memory would pass "
              "server.max_buffered_body_bytes (model={})",
              log::cut(model));
    co_return Forwarded{server_busy(), route, reason};
  }
  if (!held) {
    const auto& failure = *held.error();
    count_failure(*state, failure);
    // Nothing of a whole answer has reached the client yet.
    const bool cancelled = co_await is_cancelled();
    if (!cancelled && fast_local) {
      co_return co_await fall_back_whole(std::move(state), std::move(plan), client, miss_of(failure));
    }
    co_return Forwarded{.result = std::unexpected(error::Error::upstream(
                            (local ? "Failed to read local LLM response: " : "Failed to read upstream response: ") +
                            failure.description)),
                        .route = route,
                        .reason = reason,
                        .failure = outcome_failure(failure)};
  }
  // A body that is not JSON yields zero tokens. A JSON body that reports only 12 prompt tokens
  // yields 12 and 0, and is still recorded.
  const auto usage = json::scan_usage(held->text);
  const std::uint64_t input = usage.is_json ? usage.prompt_tokens.value_or(0) : 0;
  const std::uint64_t output = usage.is_json ? usage.completion_tokens.value_or(0) : 0;
  // The road decides which counters receive the usage. Outside the bypass, an answer that is not
  // JSON leaves them untouched, while its log line is still written.
  switch (plan.road) {
    case Road::Bypass:
      // A bypass counts with or without usage in its answer.
      state->stats->record_bypass(model, input, output);
      state->status->add_tokens(Side::Remote, input, output);
      break;
    case Road::Remote:
      if (usage.is_json) {
        state->stats->record_remote(model, input, output);
        state->status->add_tokens(Side::Remote, input, output);
      }
      log::info(kServer, "Non-stream complete (model={} elapsed={:.1f}s status={})", log::cut(model),
                elapsed_seconds(start), status_text(sent->status));
      break;
    case Road::FastLocal:
    case Road::Local:
      if (usage.is_json) {
        state->stats->record_llm(model, input, output);
        // The board keeps the router's own choice (Local) apart from requests on the plain local
        // road (Llm).
        state->status->add_tokens(plan.road == Road::FastLocal ? Side::Local : Side::Llm, input, output);
      }
      log::info(kServer, "Local LLM complete (model={} elapsed={:.1f}s)", log::cut(model), elapsed_seconds(start));
      break;
  }
  auto response = http::Response::text(sent->status, "application/json", std::move(held->text));
  // The memory charge moves along with the text, so the budget stays charged for as long as the
  // response holds the answer.
  response.held = std::move(held->charge);
  if (!local) {
    // Headers are copied from remote answers only; a local answer goes out without those of the
    // local server.
    copy_answer_headers(*sent, response, plan.road == Road::Remote);
  }
  co_return Forwarded{
      .result = std::move(response), .route = route, .reason = reason, .input_tokens = input, .output_tokens = output};
}

asio::awaitable<Forwarded> stream_call(std::shared_ptr<const AppState> state, RoutingPlan plan,
                                       const ClientHead& client, std::unique_ptr<ExchangeTimer>& timer,
                                       Decision decision, std::string_view route, bool added_usage);

// `added_usage` must be passed on: the first attempt has already set include_usage in the request,
// so the second would take it for the client's own wish and let the usage event through. The timer
// stays a reference because it remains with the caller until a stream takes it.
asio::awaitable<Forwarded> fall_back_stream(std::shared_ptr<const AppState> state, RoutingPlan plan,
                                            const ClientHead& client, std::unique_ptr<ExchangeTimer>& timer,
                                            Decision decision, bool added_usage, const LocalMiss& miss) {
  fall_back(*state, plan, miss);
  decision.route = Route::FallbackRemote;
  decision.reason = fallback_note(miss.reason);
  co_return co_await stream_call(std::move(state), std::move(plan), client, timer, std::move(decision), kFallbackRoute,
                                 added_usage);
}

// `added_usage`: an earlier attempt already asked for the usage report that
// the client did not ask for.
asio::awaitable<Forwarded> stream_call(std::shared_ptr<const AppState> state, RoutingPlan plan,
                                       const ClientHead& client, std::unique_ptr<ExchangeTimer>& timer,
                                       Decision decision, std::string_view route, bool added_usage) {
  // `board`, `config`, `model` and `request` refer into `state` and `plan`. Both are moved away
  // only in the returns that start a fallback, and none of these references may be used after
  // that.
  auto& board = *state->status;
  const auto& config = state->config;
  const bool local = plan.local();
  const bool fast_local = plan.road == Road::FastLocal;
  const std::string& model = plan.model;
  auto& request = plan.request;
  // A local stream counts once its side is known: it may still go remote.
  if (!local) {
    state->stats->record_stream(model);
  }
  // Local streams count under the configured local model, not under the name the client asked for.
  const auto count_local = [&] { state->stats->record_llm_stream(config.llm.model); };
  const auto start = std::chrono::steady_clock::now();

  // The usage report is asked for so the tap can count it; when the client did
  // not ask for it, its event is kept from the client.
  if (!request.stream_options) {
    request.stream_options.emplace();
  }
  // Example: a client that sent no stream_options gets include_usage = true here and `added_usage`
  // = true, so its usage event is counted and then withheld. A client that asked for the report
  // leaves the flag as it came in and receives the event.
  if (!request.stream_options->include_usage) {
    request.stream_options->include_usage = true;
    added_usage = true;
  }
  auto outgoing = local ? local_call(*state, plan, types::encode_chat_request(request))
                        : upstream_request(*plan.upstream, client, types::encode_chat_request(request));
  outgoing.streaming = true;
  auto sent = co_await state->http_client.post(std::move(outgoing));
  if (!sent) {
    const auto& failure = sent.error();
    count_failure(*state, failure);
    const bool cancelled = co_await is_cancelled();
    if (!cancelled && local) {
      // Tells the watch that the server did not answer. A cancelled call is left out, as it proves
      // nothing about the server.
      state->local_watch->call_failed();
    }
    if (!cancelled && fast_local) {
      co_return co_await fall_back_stream(std::move(state), std::move(plan), client, timer, std::move(decision),
                                          added_usage, miss_of(failure));
    }
    // Uncancelled fast-local failures have left by now, so what is local here ends here and can be
    // counted. A remote stream was counted at the top.
    if (local) {
      count_local();
    }
    // No stream takes the timer on this path, so the outcome is written into the caller's timer.
    timer->outcome().failure = cancelled ? ledger::Failure::Cancelled : outcome_failure(failure);
    if (cancelled) {
      // A cancelled request goes onto the board with its own status, 499, and not as an upstream
      // failure.
      board.record(decision, 499);
      co_return Forwarded{std::unexpected(error::Error::upstream("Failed to call upstream: " + failure.description)),
                          route, decision.reason};
    }
    // The empty error is built only to obtain its status, so the board shows the same one that the
    // client's answer gets.
    board.record_failure(decision, error::Error::upstream({}).status());
    if (local) {
      log::error(kServer, "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                 log::cut(model), elapsed_seconds(start), failure.connect, failure.timeout, error_chain(failure));
    } else {
      log::error(kServer,
                 "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
                 "decode={}): {} | debug: {}",
                 log::cut(model), elapsed_seconds(start), body_size_estimate(request.messages), failure.connect,
                 failure.timeout, failure.body, failure.decode, error_chain(failure), failure.debug());
      // Only a failed remote connection is probed; local failures are reported to the watch
      // instead.
      probe_upstream(co_await asio::this_coro::executor, probe_target(plan.upstream->url));
    }
    co_return Forwarded{std::unexpected(error::Error::upstream("Failed to call upstream: " + failure.description)),
                        route, decision.reason};
  }
  count_status(*state, sent->status);
  if (fast_local && is_local_refusal(sent->status)) {
    const LocalMiss miss{FallbackReason::Status, status_text(sent->status)};
    // As in whole_call, the unread body is dropped before the remote attempt begins.
    sent->body.reset();
    co_return co_await fall_back_stream(std::move(state), std::move(plan), client, timer, std::move(decision),
                                        added_usage, miss);
  }

  // Either local road can get here, since a 400 is no refusal in the sense of is_local_refusal.
  // The body has to be read in full to tell an exceeded context from an ordinary bad request, so
  // it can no longer be streamed.
  if (sent->status == 400 && local) {
    const std::string body = co_await read_error_body(*sent);
    const std::string text = base::utf8_lossy(body);
    log::error(kServer, "Local LLM 400 (model={}): {}", log::cut(model), text);
    // One of the two words is enough. "request exceeds the limit" goes to the remote upstream,
    // while "invalid tool schema" is handed back to the client as the local server's own 400. The
    // search is case-sensitive.
    if (text.find("exceed") == std::string::npos && text.find("context") == std::string::npos) {
      count_local();
      board.record(decision, sent->status, body.size());
      co_return Forwarded{whole_answer(*sent, body, true), route, decision.reason};
    }
    // The remote upstream answers it, and counts it.
    state->stats->record_stream(model);
    decision.route = Route::FallbackRemote;
    log::error(kServer, "Context overflow \u2014 falling back to remote for model={}", log::cut(model));

    // The request may still carry what was meant for the local model, so name and messages go back
    // to the client's. This path sends the remote call itself instead of re-entering stream_call,
    // so a failure below is final.
    request.model = model;
    if (plan.received) {
      request.messages = std::move(*plan.received);
    }
    // Used for the log line only: it names where the authorization comes from without showing it.
    // A configured key is named ahead of the client's header.
    std::string_view auth_source = "none";
    if (plan.upstream->api_key) {
      auth_source = "upstream-config";
    } else if (client.authorization) {
      auth_source = "client-passthrough";
    }
    // The request still has include_usage set, which is why `added_usage` is handed to the tap for
    // this answer as well.
    auto fallback = upstream_request(*plan.upstream, client, types::encode_chat_request(request));
    fallback.streaming = true;
    log::error(kServer, "Fallback request: url={} model={} auth_source={}", client::redact_url(fallback.url),
               log::cut(request.model), auth_source);
    auto answer = co_await state->http_client.post(std::move(fallback));
    if (!answer) {
      count_failure(*state, answer.error());
      timer->outcome().failure = outcome_failure(answer.error());
      board.record_failure(decision, error::Error::upstream({}).status());
      co_return Forwarded{
          std::unexpected(error::Error::upstream("Fallback to remote failed: " + answer.error().description)),
          kFallbackRoute, decision.reason};
    }
    count_status(*state, answer->status);
    // A remote error is read in full and returned as a whole answer, so the timer stays with the
    // caller.
    if (!is_success(answer->status)) {
      const std::string failed_body = co_await read_error_body(*answer);
      log::error(kServer, "Fallback to remote failed: status={} body={}", status_text(answer->status),
                 base::utf8_lossy(failed_body));
      board.record(decision, answer->status, failed_body.size());
      co_return Forwarded{whole_answer(*answer, failed_body, false), kFallbackRoute, decision.reason};
    }
    log::error(kServer, "Fallback to remote succeeded: status={}", status_text(answer->status));
    // The timer must be marked before event_stream moves it away; after that the pointer is null.
    timer->set_route(kFallbackRoute);
    timer->head_ready();
    timer->outcome().status = answer->status;
    timer->outcome().note = decision.reason;
    // The note carries what board.record returns, so the entry has to exist before the stream is
    // built.
    const StreamNote note{state->status, board.record(decision, answer->status), Side::Remote};
    co_return Forwarded{event_stream(*state, *answer, model, false, added_usage, std::move(timer), note),
                        kFallbackRoute, decision.reason};
  }

  // The exits to the remote upstream lie above, so the stream is now certain to stay local and is
  // counted once.
  if (local) {
    count_local();
  }
  // Logged only: the answer still goes through the tap below, with its own status and content
  // type.
  if (!is_success(sent->status)) {
    log::error(kServer, "Stream upstream returned non-2xx: {} (model={} local={})", status_text(sent->status),
               log::cut(model), local);
  }
  // Route, head time, status and note are set while the timer is still here. A null timer
  // afterwards tells the caller that the stream now owns it.
  timer->set_route(route);
  timer->head_ready();
  timer->outcome().status = sent->status;
  timer->outcome().note = decision.reason;
  const StreamNote note{state->status, board.record(decision, sent->status), local ? Side::Llm : Side::Remote};
  co_return Forwarded{
      event_stream(*state, *sent, local ? config.llm.model : model, local, added_usage, std::move(timer), note), route,
      decision.reason};
}

}  // namespace

asio::awaitable<Forwarded> forward_whole(std::shared_ptr<const AppState> state, RoutingPlan plan,
                                         const ClientHead& client) {
  // Read before the call: `plan` is moved in the argument list, and arguments have no fixed order
  // of evaluation.
  const std::string_view route = route_name(plan.road);
  // The reason starts empty and is filled only by a fallback.
  co_return co_await whole_call(std::move(state), std::move(plan), client, route, {});
}

asio::awaitable<Forwarded> forward_stream(std::shared_ptr<const AppState> state, RoutingPlan plan,
                                          const ClientHead& client, std::unique_ptr<ExchangeTimer>& timer,
                                          Decision decision) {
  // Taken before `plan` is moved, as in forward_whole. The final false says that no earlier
  // attempt has added the usage report yet.
  const std::string_view route = route_name(plan.road);
  co_return co_await stream_call(std::move(state), std::move(plan), client, timer, std::move(decision), route, false);
}

// Built on failure_kind, so the ledger and the metrics judge a failed call alike. failure_kind
// does not return Status5xx; the case is listed to cover the enumerators, and falls to Body.
ledger::Failure outcome_failure(const client::ClientError& failure) {
  switch (failure_kind(failure)) {
    case FailureKind::Timeout:
      return ledger::Failure::Timeout;
    case FailureKind::Connect:
      return ledger::Failure::Connect;
    case FailureKind::Body:
    case FailureKind::Status5xx:
      break;
  }
  return ledger::Failure::Body;
}

// A timeout wins over the connect flag: a connection attempt that timed out, with both set, is a
// Timeout. With neither set, the failure is put down to the body.
FailureKind failure_kind(const client::ClientError& failure) {
  if (failure.timeout) {
    return FailureKind::Timeout;
  }
  return failure.connect ? FailureKind::Connect : FailureKind::Body;
}

void count_failure(const AppState& state, const client::ClientError& failure) {
  state.metrics->upstream_failed(failure_kind(failure));
}

// Answers of 500 and above count as upstream failures; a 404 or 429 does not.
void count_status(const AppState& state, unsigned status) {
  if (status >= 500) {
    state.metrics->upstream_failed(FailureKind::Status5xx);
  }
}

}  // namespace wardline::server
