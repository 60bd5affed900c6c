#include "roads/forward.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/utf8.hpp"
#include "json/usage_scan.hpp"
#include "local/refusal.hpp"
#include "log/log.hpp"
#include "roads/error_response.hpp"
#include "roads/first_event.hpp"
#include "roads/probe.hpp"
#include "roads/sse_tap.hpp"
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

// The content type of a streamed answer: a 2xx answer is an event stream;
// any other carries the upstream's own type ("application/json" when it
// names none), or fails when that cannot go on to the client.
std::expected<std::string, error::Error> stream_content_type(const client::ClientResponse& answer) {
  if (is_success(answer.status)) {
    return std::string("text/event-stream");
  }
  auto type = answer_content_type(answer);
  if (!type) {
    return std::unexpected(std::move(type.error()));
  }
  return type->value_or("application/json");
}

// A streamed answer: the upstream's chunks through the tap, under
// `content_type` (stream_content_type).
http::Response event_stream(const AppState& state, client::ClientResponse& answer, std::string_view content_type,
                            std::string model, bool local, bool hide_usage_event, std::unique_ptr<ExchangeTimer> timer,
                            FirstEvent first = {}) {
  http::Response response;
  response.status = answer.status;
  response.headers.add("content-type", content_type);
  if (is_success(answer.status)) {
    response.headers.add("cache-control", "no-cache");
    response.headers.add("x-accel-buffering", "no");
  }
  if (!local) {
    copy_answer_headers(answer, response, false);
  }
  response.stream = std::make_unique<SseTapStream>(std::move(answer.body), state.metrics, std::move(model),
                                                   hide_usage_event && is_success(answer.status), std::move(timer),
                                                   std::move(first.bytes), first.ended);
  return response;
}

// A whole answer to a streaming request (an error read in full); one whose
// content type cannot go on fails the exchange.
ChatResult whole_answer(const client::ClientResponse& answer, std::string body, bool local, ledger::Outcome& outcome) {
  auto type = stream_content_type(answer);
  if (!type) {
    outcome.failure = ledger::Failure::Body;
    return std::unexpected(std::move(type.error()));
  }
  auto response = http::Response::text(answer.status, std::move(*type), std::move(body));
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
  ledger::Fallback reason;
  std::string cause;  // for the log
};

LocalMiss miss_of(const client::ClientError& failure) {
  return {failure.timeout ? ledger::Fallback::Timeout : ledger::Fallback::Connect, error_chain(failure)};
}

// The miss of a stream whose first event was an error event.
LocalMiss error_event_miss(const local::LocalVerdict& verdict) {
  if (verdict.refusal == local::LocalRefusal::Overflow) {
    return {ledger::Fallback::Overflow, {}};
  }
  return {ledger::Fallback::Status, verdict.refusal == local::LocalRefusal::Loading
                                        ? "its stream began with an error event: loading"
                                        : "its stream began with an error event"};
}

// The miss of a call whose wait for the head the watch released.
LocalMiss released_miss(ledger::Fallback reason) { return {reason, std::string(HeadWait::cause(reason))}; }

// Makes `wait` for the local server's head when the router chose it: a
// request that named the local model waits out its own time limits.
void wait_for_head(std::optional<HeadWait>& wait, const AppState& state, const RoutingPlan& plan,
                   const asio::any_io_executor& executor, client::ClientRequest& call) {
  if (plan.road == Road::FastLocal) {
    wait.emplace(*state.local_watch, executor);
    call.head_cancellation = wait->slot();
  }
}

// Notes and logs a fallback, and turns the plan back into what the client
// sent, for the upstream of its model name.
void fall_back(RoutingPlan& plan, const LocalMiss& miss, ledger::Outcome& outcome) {
  outcome.fallback = miss.reason;
  outcome.note = fallback_note(miss.reason);
  if (miss.reason == ledger::Fallback::Overflow) {
    log::error(kServer, "Context overflow \u2014 falling back to remote for model={}", log::cut(plan.model));
  } else {
    log::warn(kServer, "Local model failed ({}: {}) \u2014 falling back to remote for model={}",
              ledger::fallback_name(miss.reason), miss.cause, log::cut(plan.model));
  }
  plan.road = Road::Remote;
  plan.request.model = plan.model;
  if (plan.received) {
    plan.request.messages = std::move(*plan.received);
    plan.received.reset();
  }
}

// A call to the local model; the router's own choice gets the head time limit.
client::ClientRequest local_call(const AppState& state, const RoutingPlan& plan, std::string body) {
  auto request = local_request(*plan.server, std::move(body));
  if (plan.road == Road::FastLocal) {
    request.head_timeout = local_head_timeout(state.config);
  }
  return request;
}

asio::awaitable<Forwarded> whole_call(std::shared_ptr<const AppState> state, RoutingPlan plan, const ClientHead& client,
                                      std::string_view route, ledger::Outcome& outcome);

asio::awaitable<Forwarded> fall_back_whole(std::shared_ptr<const AppState> state, RoutingPlan plan,
                                           const ClientHead& client, const LocalMiss& miss, ledger::Outcome& outcome) {
  fall_back(plan, miss, outcome);
  co_return co_await whole_call(std::move(state), std::move(plan), client, kFallbackRoute, outcome);
}

asio::awaitable<Forwarded> whole_call(std::shared_ptr<const AppState> state, RoutingPlan plan, const ClientHead& client,
                                      std::string_view route, ledger::Outcome& outcome) {
  const bool local = plan.local();
  const bool fast_local = plan.road == Road::FastLocal;
  // Log lines name the model the request went out with.
  const std::string model = plan.request.model;
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t body_bytes = local ? 0 : body_size_estimate(plan.request.messages);
  auto body_text = types::encode_chat_request(plan.request);
  auto outgoing = local ? local_call(*state, plan, std::move(body_text))
                        : upstream_request(*plan.upstream, client, std::move(body_text));
  const auto executor = co_await asio::this_coro::executor;
  std::optional<HeadWait> head_wait;
  wait_for_head(head_wait, *state, plan, executor, outgoing);
  auto sent = co_await state->http_client.post(std::move(outgoing));
  // Set when the watch ended the wait; a head that came first keeps its answer.
  const auto released = head_wait ? head_wait->released() : std::nullopt;
  head_wait.reset();
  if (!sent) {
    const auto& failure = sent.error();
    const bool cancelled = co_await is_cancelled();
    if (!cancelled && local && !released) {
      state->local_watch->call_failed(failure);
    }
    if (!cancelled && fast_local) {
      // Named: g++ 12 destroys a conditional's temporary twice across a co_await.
      const auto miss = released ? released_miss(*released) : miss_of(failure);
      co_return co_await fall_back_whole(std::move(state), std::move(plan), client, miss, outcome);
    }
    if (!cancelled && plan.road == Road::Remote) {
      log::error(
          kServer, "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
          log::cut(model), elapsed_seconds(start), body_bytes, failure.connect, failure.timeout, error_chain(failure));
    } else if (!cancelled && local) {
      log::error(kServer, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", log::cut(model),
                 elapsed_seconds(start), failure.connect, failure.timeout, error_chain(failure));
    }
    outcome.failure = outcome_failure(failure, false);
    co_return Forwarded{
        std::unexpected(error::Error::upstream((local ? "Failed to call local LLM: " : "Failed to call upstream: ") +
                                               failure.description)),
        route};
  }
  if (fast_local && is_local_refusal(sent->status)) {
    const LocalMiss miss{ledger::Fallback::Status, status_text(sent->status)};
    sent->body.reset();
    co_return co_await fall_back_whole(std::move(state), std::move(plan), client, miss, outcome);
  }
  auto held = co_await read_held(*sent->body, *state->memory);
  if (!held && !held.error()) {
    // Held answers and request bodies together would pass the budget.
    log::warn(kServer,
              "Answer dropped: answers and request bodies held in memory would pass "
              "server.max_buffered_body_bytes (model={})",
              log::cut(model));
    outcome.failure = ledger::Failure::Busy;
    co_return Forwarded{server_busy(), route};
  }
  if (!held) {
    const auto& failure = *held.error();
    // Nothing of a whole answer has reached the client yet.
    const bool cancelled = co_await is_cancelled();
    if (!cancelled && fast_local) {
      const auto miss = miss_of(failure);
      co_return co_await fall_back_whole(std::move(state), std::move(plan), client, miss, outcome);
    }
    outcome.failure = outcome_failure(failure, true);
    co_return Forwarded{std::unexpected(error::Error::upstream(
                            (local ? "Failed to read local LLM response: " : "Failed to read upstream response: ") +
                            failure.description)),
                        route};
  }
  if (fast_local && local::classify_local_answer(sent->status, held->text).refusal == local::LocalRefusal::Overflow) {
    log::error(kServer, "Local LLM {} (model={}): {}", status_text(sent->status), log::cut(model),
               base::utf8_lossy(held->text));
    held->charge.release();
    // Named: g++ 12 destroys a temporary of a co_await's operands twice.
    const LocalMiss miss{ledger::Fallback::Overflow, {}};
    co_return co_await fall_back_whole(std::move(state), std::move(plan), client, miss, outcome);
  }
  const auto usage = json::scan_usage(held->text);
  outcome.json_answer = usage.is_json;
  outcome.input_tokens = usage.is_json ? usage.prompt_tokens.value_or(0) : 0;
  outcome.output_tokens = usage.is_json ? usage.completion_tokens.value_or(0) : 0;
  if (plan.road == Road::Remote) {
    log::info(kServer, "Non-stream complete (model={} elapsed={:.1f}s status={})", log::cut(model),
              elapsed_seconds(start), status_text(sent->status));
  } else if (local) {
    log::info(kServer, "Local LLM complete (model={} elapsed={:.1f}s)", log::cut(model), elapsed_seconds(start));
  }
  auto response = http::Response::text(sent->status, "application/json", std::move(held->text));
  response.held = std::move(held->charge);
  if (!local) {
    copy_answer_headers(*sent, response, plan.road == Road::Remote);
  }
  co_return Forwarded{std::move(response), route};
}

asio::awaitable<Forwarded> stream_call(std::shared_ptr<const AppState> state, RoutingPlan plan,
                                       const ClientHead& client, std::unique_ptr<ExchangeTimer>& timer,
                                       std::string_view route, bool added_usage);

asio::awaitable<Forwarded> fall_back_stream(std::shared_ptr<const AppState> state, RoutingPlan plan,
                                            const ClientHead& client, std::unique_ptr<ExchangeTimer>& timer,
                                            bool added_usage, const LocalMiss& miss) {
  fall_back(plan, miss, timer->outcome());
  co_return co_await stream_call(std::move(state), std::move(plan), client, timer, kFallbackRoute, added_usage);
}

// `added_usage`: an earlier attempt already asked for the usage report that
// the client did not ask for.
asio::awaitable<Forwarded> stream_call(std::shared_ptr<const AppState> state, RoutingPlan plan,
                                       const ClientHead& client, std::unique_ptr<ExchangeTimer>& timer,
                                       std::string_view route, bool added_usage) {
  const bool local = plan.local();
  const bool fast_local = plan.road == Road::FastLocal;
  const std::string& model = plan.model;
  auto& request = plan.request;
  auto& outcome = timer->outcome();
  const auto start = std::chrono::steady_clock::now();

  // The usage report is asked for so the tap can count it; when the client did
  // not ask for it, its event is kept from the client.
  if (!request.stream_options) {
    request.stream_options.emplace();
  }
  if (!request.stream_options->include_usage) {
    request.stream_options->include_usage = true;
    added_usage = true;
  }
  auto outgoing = local ? local_call(*state, plan, types::encode_chat_request(request))
                        : upstream_request(*plan.upstream, client, types::encode_chat_request(request));
  outgoing.streaming = true;
  const auto executor = co_await asio::this_coro::executor;
  std::optional<HeadWait> head_wait;
  wait_for_head(head_wait, *state, plan, executor, outgoing);
  auto sent = co_await state->http_client.post(std::move(outgoing));
  // As on the whole road: once the head is in, the stream is not touched.
  const auto released = head_wait ? head_wait->released() : std::nullopt;
  head_wait.reset();
  if (!sent) {
    const auto& failure = sent.error();
    const bool cancelled = co_await is_cancelled();
    if (!cancelled && local && !released) {
      state->local_watch->call_failed(failure);
    }
    if (!cancelled && fast_local) {
      const auto miss = released ? released_miss(*released) : miss_of(failure);
      co_return co_await fall_back_stream(std::move(state), std::move(plan), client, timer, added_usage, miss);
    }
    outcome.failure = cancelled ? ledger::Failure::Cancelled : outcome_failure(failure, false);
    if (cancelled) {
      co_return Forwarded{std::unexpected(error::Error::upstream("Failed to call upstream: " + failure.description)),
                          route};
    }
    if (local) {
      log::error(kServer, "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                 log::cut(model), elapsed_seconds(start), failure.connect, failure.timeout, error_chain(failure));
    } else {
      log::error(kServer,
                 "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
                 "decode={}): {} | debug: {}",
                 log::cut(model), elapsed_seconds(start), body_size_estimate(request.messages), failure.connect,
                 failure.timeout, failure.body, failure.decode, error_chain(failure), failure.debug());
      probe_upstream(co_await asio::this_coro::executor, probe_target(plan.upstream->url));
    }
    co_return Forwarded{std::unexpected(error::Error::upstream("Failed to call upstream: " + failure.description)),
                        route};
  }
  if (fast_local && is_local_refusal(sent->status)) {
    const LocalMiss miss{ledger::Fallback::Status, status_text(sent->status)};
    sent->body.reset();
    co_return co_await fall_back_stream(std::move(state), std::move(plan), client, timer, added_usage, miss);
  }

  if (sent->status == 400 && local) {
    const std::string body = co_await read_error_body(*sent);
    const std::string text = base::utf8_lossy(body);
    log::error(kServer, "Local LLM 400 (model={}): {}", log::cut(model), text);
    // A request that named the local model stays on this machine: its
    // overflow is the client's answer.
    if (!fast_local || local::classify_local_answer(sent->status, body).refusal != local::LocalRefusal::Overflow) {
      co_return Forwarded{whole_answer(*sent, body, true, outcome), route};
    }
    // The remote upstream answers it.
    outcome.fallback = ledger::Fallback::Overflow;
    outcome.note = fallback_note(ledger::Fallback::Overflow);
    log::error(kServer, "Context overflow \u2014 falling back to remote for model={}", log::cut(model));

    request.model = model;
    if (plan.received) {
      request.messages = std::move(*plan.received);
    }
    std::string_view auth_source = "none";
    if (plan.upstream->api_key) {
      auth_source = "upstream-config";
    } else if (client.authorization) {
      auth_source = "client-passthrough";
    }
    auto fallback = upstream_request(*plan.upstream, client, types::encode_chat_request(request));
    fallback.streaming = true;
    log::error(kServer, "Fallback request: url={} model={} auth_source={}", client::redact_url(fallback.url),
               log::cut(request.model), auth_source);
    auto answer = co_await state->http_client.post(std::move(fallback));
    if (!answer) {
      outcome.failure = outcome_failure(answer.error(), false);
      co_return Forwarded{
          std::unexpected(error::Error::upstream("Fallback to remote failed: " + answer.error().description)),
          kFallbackRoute};
    }
    if (!is_success(answer->status)) {
      const std::string failed_body = co_await read_error_body(*answer);
      log::error(kServer, "Fallback to remote failed: status={} body={}", status_text(answer->status),
                 base::utf8_lossy(failed_body));
      co_return Forwarded{whole_answer(*answer, failed_body, false, outcome), kFallbackRoute};
    }
    log::error(kServer, "Fallback to remote succeeded: status={}", status_text(answer->status));
    timer->set_route(kFallbackRoute);
    outcome.status = answer->status;
    timer->head_ready();
    co_return Forwarded{event_stream(*state, *answer, "text/event-stream", model, false, added_usage, std::move(timer)),
                        kFallbackRoute};
  }

  // The router's choice is taken back while nothing of it reached the
  // client: a first event that is an error (LM Studio's "does not fit") goes
  // remote. Content is handed on as soon as its first event is whole.
  FirstEvent first;
  if (fast_local && is_success(sent->status)) {
    first = co_await read_first_event(*sent->body, time_left(local_head_timeout(state->config), start));
    if (first.failure || first.error) {
      sent->body.reset();
      const bool cancelled = co_await is_cancelled();
      if (cancelled) {
        outcome.failure = ledger::Failure::Cancelled;
        co_return Forwarded{std::unexpected(error::Error::upstream("Failed to call local LLM: cancelled")), route};
      }
      const auto miss = first.failure ? miss_of(*first.failure) : error_event_miss(*first.error);
      co_return co_await fall_back_stream(std::move(state), std::move(plan), client, timer, added_usage, miss);
    }
  }

  if (!is_success(sent->status)) {
    log::error(kServer, "Stream upstream returned non-2xx: {} (model={} local={})", status_text(sent->status),
               log::cut(model), local);
  }
  const auto content_type = stream_content_type(*sent);
  if (!content_type) {
    outcome.failure = ledger::Failure::Body;
    co_return Forwarded{std::unexpected(content_type.error()), route};
  }
  timer->set_route(route);
  outcome.status = sent->status;
  timer->head_ready();
  co_return Forwarded{event_stream(*state, *sent, *content_type, local ? plan.server->model : model, local, added_usage,
                                   std::move(timer), std::move(first)),
                      route};
}

}  // namespace

asio::awaitable<Forwarded> forward_whole(std::shared_ptr<const AppState> state, RoutingPlan plan,
                                         const ClientHead& client, ledger::Outcome& outcome) {
  const std::string_view route = route_name(plan.road);
  co_return co_await whole_call(std::move(state), std::move(plan), client, route, outcome);
}

asio::awaitable<Forwarded> forward_stream(std::shared_ptr<const AppState> state, RoutingPlan plan,
                                          const ClientHead& client, std::unique_ptr<ExchangeTimer>& timer) {
  const std::string_view route = route_name(plan.road);
  co_return co_await stream_call(std::move(state), std::move(plan), client, timer, route, false);
}

}  // namespace wardline::server
