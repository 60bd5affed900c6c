#include "roads/dialect_road.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "json/member_capture.hpp"
#include "json/reader.hpp"
#include "local/refusal.hpp"
#include "log/log.hpp"
#include "roads/api_forward.hpp"
#include "roads/chat.hpp"
#include "roads/error_response.hpp"
#include "roads/exchange.hpp"
#include "roads/first_event.hpp"
#include "roads/forward.hpp"
#include "roads/road_support.hpp"
#include "roads/routing_plan.hpp"
#include "types/chat_codec.hpp"
#include "types/messages.hpp"
#include "types/responses.hpp"
#include "views/status_board.hpp"

namespace wardline::server {
namespace asio = boost::asio;
using log::kServer;

namespace {

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Local answers that the remote upstream is asked instead of, as on the chat road.
bool is_local_refusal(unsigned status) { return status >= 500 || status == 429; }

std::string random_hex(std::size_t digits) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digits);
  while (out.size() < digits) {
    auto bits = generator();
    for (int i = 0; i < 16 && out.size() < digits; ++i, bits >>= 4) {
      out += kHex[bits & 0xF];
    }
  }
  return out;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The Responses dialect: its records and translations to and from chat.
struct ResponsesDialect {
  using Request = types::ResponsesRequest;
  using Identity = types::ResponseIdentity;
  using Writer = types::ResponsesStreamWriter;
  static constexpr std::string_view kFamily = "responses";
  static constexpr std::string_view kLabel = "Responses request";

  static auto decode(std::string_view body) { return types::decode_responses_request(body); }
  static types::ChatTranslation translate(const Request& request, bool supports_tools) {
    return types::to_chat_request(request, supports_tools);
  }
  static Identity identity(std::string_view local_model) {
    return Identity{"resp_" + random_hex(32), unix_now(), std::string(local_model)};
  }
  static std::optional<types::TranslatedAnswer> answer(std::string_view chat_answer, const Request& request,
                                                       const Identity& identity) {
    return types::chat_answer_to_response(chat_answer, request, identity, unix_now());
  }
  static void end(Writer& writer, std::string& out) { writer.end(out, unix_now()); }
};

// The Messages dialect.
struct MessagesDialect {
  using Request = types::MessagesRequest;
  using Identity = types::MessageIdentity;
  using Writer = types::MessagesStreamWriter;
  static constexpr std::string_view kFamily = "messages";
  static constexpr std::string_view kLabel = "Messages request";

  static auto decode(std::string_view body) { return types::decode_messages_request(body); }
  static types::ChatTranslation translate(const Request& request, bool supports_tools) {
    return types::to_chat_request(request, supports_tools);
  }
  static Identity identity(std::string_view local_model) {
    return Identity{"msg_" + random_hex(24), std::string(local_model)};
  }
  static std::optional<types::TranslatedAnswer> answer(std::string_view chat_answer, const Request& request,
                                                       const Identity& identity) {
    return types::chat_answer_to_message(chat_answer, request, identity);
  }
  static void end(Writer& writer, std::string& out) { writer.end(out); }
};

// What one request of a dialect carries from its start to its answer.
template <typename Dialect>
struct Exchange {
  std::shared_ptr<const AppState> state;
  http::Request request;  // as the client sent it: what goes remote
  typename Dialect::Request received;
  RoutingPlan plan;
  std::unique_ptr<ExchangeTimer> timer;
};

// The answer of the remote upstream, through the forwarder, to the request as
// the client sent it.
template <typename Dialect>
asio::awaitable<http::Response> go_remote(Exchange<Dialect>& ex, bool fallback) {
  const std::string_view route =
      fallback ? kFallbackRoute : route_name(ex.plan.road == Road::Bypass ? Road::Bypass : Road::Remote);
  ex.timer->set_route(route);
  auto response = co_await forward_api(ex.state, std::move(ex.request), std::nullopt, std::move(ex.timer));
  // The router decided it: the answer names its road, as the status page does.
  response.headers.set("x-wardline-route", route);
  co_return response;
}

template <typename Dialect>
asio::awaitable<http::Response> fall_back(Exchange<Dialect>& ex, ledger::Fallback reason, std::string_view cause) {
  if (reason == ledger::Fallback::Overflow) {
    log::error(kServer, "Context overflow \u2014 falling back to remote for model={}", log::cut(ex.plan.model));
  } else {
    log::warn(kServer, "Local model failed ({}: {}) \u2014 falling back to remote for model={}",
              ledger::fallback_name(reason), cause, log::cut(ex.plan.model));
  }
  ex.timer->outcome().fallback = reason;
  ex.timer->outcome().note = fallback_note(reason);
  co_return co_await go_remote(ex, true);
}

ledger::Fallback fallback_of(const client::ClientError& failure) {
  return failure.timeout ? ledger::Fallback::Timeout : ledger::Fallback::Connect;
}

http::Response routed(http::Response response, std::string_view route) {
  response.headers.set("x-wardline-route", route);
  return response;
}

// A failure of the local road that has no fallback: the client gets the error.
template <typename Dialect>
asio::awaitable<http::Response> local_failed(Exchange<Dialect>& ex, std::string_view route, error::Error error,
                                             ledger::Failure failure) {
  const bool cancelled = co_await is_cancelled();
  auto& outcome = ex.timer->outcome();
  outcome.status = cancelled ? 499 : error.status();
  outcome.failure = cancelled ? ledger::Failure::Cancelled : failure;
  ex.timer->head_ready();
  co_return routed(to_response(error), route);
}

// The stream of a local answer: the chat events in, the dialect's events out,
// each batch written as soon as the chat bytes that make it arrive. What the
// translation holds between chunks (the chat event being read, the output
// text) is bounded by the writer's limits and charged to the server's memory
// budget; past either the response fails. Once the chat stream says it is
// over, the response completes and the local call is dropped, whether or not
// its server ends the body.
template <typename Dialect>
class DialectEventStream final : public http::BodyStream {
 public:
  DialectEventStream(std::shared_ptr<const AppState> state, std::unique_ptr<client::ResponseBody> inner,
                     typename Dialect::Request request, typename Dialect::Identity identity,
                     std::unique_ptr<ExchangeTimer> timer, std::string model, FirstEvent first)
      : state_(std::move(state)),
        model_(std::move(model)),
        first_(std::move(first.bytes)),
        first_ended_(first.ended),
        inner_(std::move(inner)),
        request_(std::make_unique<typename Dialect::Request>(std::move(request))),
        writer_(*request_, std::move(identity)),
        charge_(state_->memory.get()),
        timer_(std::move(timer)),
        start_(std::chrono::steady_clock::now()) {
    state_->metrics->stream_opened();
  }
  DialectEventStream(const DialectEventStream&) = delete;
  DialectEventStream& operator=(const DialectEventStream&) = delete;

  ~DialectEventStream() override {
    if (timer_ && timer_->outcome().failure == ledger::Failure::None) {
      // Dropped before its end: the client went away.
      timer_->outcome().failure = ledger::Failure::Cancelled;
    }
    finish();
    state_->metrics->stream_closed();
  }

  asio::awaitable<http::StreamItem> next() override {
    if (!begun_) {
      begun_ = true;
      std::string out;
      writer_.begin(out);
      co_return sent(std::move(out));
    }
    for (;;) {
      if (ended_) {
        if (!writer_.failed()) {
          log::info(kServer, "Stream complete (model={} elapsed={:.1f}s bytes={})", log::cut(model_),
                    elapsed_seconds(start_), bytes_);
        }
        // Counted before the client sees the end.
        finish();
        co_return http::StreamEnd{};
      }
      std::expected<std::optional<std::string>, client::ClientError> item{std::nullopt};
      if (!first_.empty()) {
        item = std::optional<std::string>(std::exchange(first_, {}));
      } else if (!first_ended_) {
        item = co_await inner_->next();
      }
      std::string out;
      if (!item) {
        const bool cancelled = co_await is_cancelled();
        if (cancelled) {
          timer_->outcome().failure = ledger::Failure::Cancelled;
          finish();
          co_return http::StreamFailure{"cancelled"};
        }
        const auto& failure = item.error();
        log::error(
            kServer, "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
            log::cut(model_), elapsed_seconds(start_), bytes_, failure.connect, failure.timeout, error_chain(failure));
        timer_->outcome().failure = outcome_failure(failure, true);
        writer_.fail("The local model's stream broke off: " + failure.description, out);
      } else if (!*item) {
        Dialect::end(writer_, out);
      } else {
        writer_.feed(**item, out);
        if (writer_.chat_done()) {
          Dialect::end(writer_, out);
        }
      }
      if (!writer_.finished() && !charge_held()) {
        log::warn(kServer,
                  "Stream dropped: answers and request bodies held in memory would pass "
                  "server.max_buffered_body_bytes (model={})",
                  log::cut(model_));
        timer_->outcome().failure = ledger::Failure::Busy;
        writer_.fail("Too many answers held in memory at once; retry shortly", out);
      }
      if (writer_.finished()) {
        ended_ = true;
        // Whatever the local server still sends is not read: dropping the body ends its call.
        inner_.reset();
        charge_.release();
        if (writer_.failed() && timer_->outcome().failure == ledger::Failure::None) {
          log::error(kServer, "Local stream failed (model={} elapsed={:.1f}s bytes={}): {}", log::cut(model_),
                     elapsed_seconds(start_), bytes_, *writer_.failure());
          timer_->outcome().failure = ledger::Failure::Body;
        }
      }
      // An empty chunk would end a chunked body: wait for more instead.
      if (!out.empty()) {
        co_return sent(std::move(out));
      }
    }
  }

 private:
  std::string sent(std::string out) {
    bytes_ += out.size();
    return out;
  }

  // Charges what the writer holds now; false when that would pass the budget.
  bool charge_held() {
    const std::size_t held = writer_.held_bytes();
    if (held < charge_.bytes()) {
      charge_.release();
    }
    return charge_.add(held - charge_.bytes());
  }

  // The stream ended or was dropped: its usage and size go to the outcome,
  // and the outcome to the views.
  void finish() {
    if (!timer_) {
      return;
    }
    auto& outcome = timer_->outcome();
    if (const auto& usage = writer_.usage()) {
      outcome.input_tokens = usage->input;
      outcome.output_tokens = usage->output;
    }
    outcome.bytes = bytes_;
    timer_.reset();
  }

  std::shared_ptr<const AppState> state_;
  std::string model_;  // the local model's name, for the log
  std::string first_;  // chat bytes read before the stream began, not translated yet
  bool first_ended_;   // the chat stream ended within them
  std::unique_ptr<client::ResponseBody> inner_;
  std::unique_ptr<typename Dialect::Request> request_;  // the writer reads it
  typename Dialect::Writer writer_;
  http::MemoryCharge charge_;
  std::unique_ptr<ExchangeTimer> timer_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t bytes_ = 0;
  bool begun_ = false;
  bool ended_ = false;
};

template <typename Dialect>
asio::awaitable<http::Response> go_local(Exchange<Dialect> ex) {
  const auto& config = ex.state->config;
  const LocalServerInfo& server = *ex.plan.server;
  const bool fast_local = ex.plan.road == Road::FastLocal;
  const bool stream = ex.received.stream;
  const std::string_view route = route_name(ex.plan.road);
  auto& outcome = ex.timer->outcome();
  ex.timer->set_route(route);
  auto& chat = ex.plan.request;
  if (chat.max_tokens) {
    chat.max_tokens = std::min(*chat.max_tokens, local_output_cap(server.window, chat.messages));
  }
  chat.stream = stream ? std::optional<bool>(true) : std::nullopt;
  if (stream) {
    chat.stream_options = types::StreamOptions{true};
  }
  if (server.endpoint.empty()) {
    log::error(kServer, "Local LLM failed (model={}): {}", log::cut(ex.plan.model), kNoLocalServer);
    co_return co_await local_failed(ex, route, error::Error::upstream(std::string(kNoLocalServer)),
                                    ledger::Failure::Connect);
  }
  auto call = local_request(server, types::encode_chat_request(chat));
  if (fast_local) {
    call.head_timeout = local_head_timeout(config);
  }
  call.streaming = stream;
  // The router's own choice stops waiting for the head when the watch finds
  // the server down; a request that named the local model waits it out.
  const auto executor = co_await asio::this_coro::executor;
  std::optional<HeadWait> head_wait;
  if (fast_local) {
    head_wait.emplace(*ex.state->local_watch, executor);
    call.head_cancellation = head_wait->slot();
  }
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await ex.state->http_client.post(std::move(call));
  // Set when the watch ended the wait; a head that came first keeps its answer.
  const auto released = head_wait ? head_wait->released() : std::nullopt;
  head_wait.reset();
  if (!sent) {
    const auto& failure = sent.error();
    const bool cancelled = co_await is_cancelled();
    if (!cancelled && released) {
      co_return co_await fall_back(ex, *released, HeadWait::cause(*released));
    }
    if (!cancelled) {
      ex.state->local_watch->call_failed(failure);
      if (fast_local) {
        co_return co_await fall_back(ex, fallback_of(failure), error_chain(failure));
      }
      log::error(kServer, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                 log::cut(server.model), elapsed_seconds(start), failure.connect, failure.timeout,
                 error_chain(failure));
    }
    co_return co_await local_failed(ex, route,
                                    error::Error::upstream("Failed to call local LLM: " + failure.description),
                                    outcome_failure(failure, false));
  }
  if (fast_local && is_local_refusal(sent->status)) {
    sent->body.reset();
    co_return co_await fall_back(ex, ledger::Fallback::Status, status_text(sent->status));
  }
  ex.state->local_watch->call_answered(sent->status);

  if (!stream || !is_success(sent->status)) {
    auto held = co_await read_held(*sent->body, *ex.state->memory);
    if (!held && !held.error()) {
      log::warn(kServer,
                "Answer dropped: answers and request bodies held in memory would pass "
                "server.max_buffered_body_bytes (model={})",
                log::cut(server.model));
      auto busy = server_busy();
      outcome.status = busy.status;
      outcome.failure = ledger::Failure::Busy;
      ex.timer->head_ready();
      co_return routed(std::move(busy), route);
    }
    if (!held) {
      const auto& failure = *held.error();
      const bool cancelled = co_await is_cancelled();
      if (!cancelled && fast_local) {
        co_return co_await fall_back(ex, fallback_of(failure), error_chain(failure));
      }
      co_return co_await local_failed(
          ex, route, error::Error::upstream("Failed to read local LLM response: " + failure.description),
          outcome_failure(failure, true));
    }
    std::string& body = held->text;
    if (sent->status == 400) {
      const std::string text = base::utf8_lossy(body);
      log::error(kServer, "Local LLM 400 (model={}): {}", log::cut(server.model), text);
      // A request that named the local model gets its answer, never a remote one.
      if (fast_local && local::classify_local_answer(sent->status, body).refusal == local::LocalRefusal::Overflow) {
        co_return co_await fall_back(ex, ledger::Fallback::Overflow, {});
      }
    }
    if (!is_success(sent->status)) {
      // The local server's own error answer, as it came.
      const auto type = answer_content_type(*sent);
      if (!type) {
        co_return co_await local_failed(ex, route, type.error(), ledger::Failure::Body);
      }
      outcome.status = sent->status;
      outcome.bytes = body.size();
      outcome.json_answer = true;
      ex.timer->head_ready();
      auto answer = http::Response::text(sent->status, type->value_or("application/json"), std::move(body));
      answer.held = std::move(held->charge);
      co_return routed(std::move(answer), route);
    }
    const auto identity = Dialect::identity(server.model);
    auto translated = Dialect::answer(body, ex.received, identity);
    if (!translated) {
      log::error(kServer, "Local LLM answer is no chat completion (model={}, {} bytes)", log::cut(server.model),
                 body.size());
      if (fast_local) {
        co_return co_await fall_back(ex, ledger::Fallback::Status, "an answer that is no chat completion");
      }
      co_return co_await local_failed(ex, route,
                                      error::Error::upstream("Failed to read local LLM response: no chat completion"),
                                      ledger::Failure::Body);
    }
    const auto usage = translated->usage.value_or(types::ChatUsage{});
    outcome.input_tokens = usage.input;
    outcome.output_tokens = usage.output;
    outcome.json_answer = true;
    log::info(kServer, "Local LLM complete (model={} elapsed={:.1f}s)", log::cut(server.model), elapsed_seconds(start));
    outcome.status = 200;
    outcome.bytes = translated->body.size();
    ex.timer->head_ready();
    auto answer = http::Response::text(200, "application/json", std::move(translated->body));
    // The translation takes about as much memory as the text it came from.
    answer.held = std::move(held->charge);
    co_return routed(std::move(answer), route);
  }

  // As on the chat road: a stream that begins with an error event (LM
  // Studio's "does not fit") goes remote while nothing of it went out.
  FirstEvent first;
  if (fast_local) {
    first = co_await read_first_event(*sent->body, time_left(local_head_timeout(config), start));
    if (first.failure || first.error) {
      sent->body.reset();
      const bool cancelled = co_await is_cancelled();
      if (cancelled) {
        co_return co_await local_failed(ex, route, error::Error::upstream("Failed to call local LLM: cancelled"),
                                        ledger::Failure::Cancelled);
      }
      if (first.failure) {
        co_return co_await fall_back(ex, fallback_of(*first.failure), error_chain(*first.failure));
      }
      if (first.error->refusal == local::LocalRefusal::Overflow) {
        co_return co_await fall_back(ex, ledger::Fallback::Overflow, {});
      }
      co_return co_await fall_back(ex, ledger::Fallback::Status, "its stream began with an error event");
    }
  }
  outcome.status = sent->status;
  ex.timer->head_ready();
  http::Response response;
  response.status = 200;
  response.headers.add("content-type", "text/event-stream");
  response.headers.add("cache-control", "no-cache");
  response.headers.add("x-accel-buffering", "no");
  response.headers.add("x-wardline-route", route);
  response.stream = std::make_unique<DialectEventStream<Dialect>>(
      ex.state, std::move(sent->body), std::move(ex.received), Dialect::identity(server.model), std::move(ex.timer),
      server.model, std::move(first));
  co_return response;
}

template <typename Dialect>
asio::awaitable<http::Response> dialect_endpoint(std::shared_ptr<const AppState> state, http::Request request) {
  const auto arrived = ledger::now_ms();
  const auto& config = state->config;
  const auto content_type = request.headers.get("content-type");
  const bool json_body = content_type && is_json_media_type(*content_type);
  // A body that names the local model stays on this machine: what of it
  // cannot be read or translated is refused here, never forwarded. Its name
  // is found without decoding the rest.
  // What the watch knows of the local server, read once: the plan and its calls keep it.
  auto server = state->local_watch->server();
  const std::string_view local_model = server->model;
  const auto names_local = [&] {
    return request.body_status == http::BodyStatus::Complete && !local_model.empty() &&
           body_model(request.body) == local_model;
  };
  const auto refuse = [&](unsigned status, std::string_view text, std::string_view code) {
    return refused_exchange(*state, Dialect::kFamily, local_model, arrived,
                            refuse_request(Dialect::kLabel, status, text, code));
  };
  if (!json_body && names_local()) {
    co_return refuse(415, "Expected request with `Content-Type: application/json`", "UNSUPPORTED_MEDIA_TYPE");
  }
  // What wardline cannot read goes remote as it came: the provider answers it.
  if (request.body_status != http::BodyStatus::Complete || !json_body) {
    co_return co_await forward_api(std::move(state), std::move(request));
  }
  auto decoded = Dialect::decode(request.body);
  if (!decoded && names_local()) {
    if (decoded.error().kind == types::DecodeError::Kind::Syntax) {
      co_return refuse(400, "Failed to parse the request body as JSON: " + decoded.error().message, "INVALID_JSON");
    }
    co_return refuse(400, "Failed to read the request for the local model: " + decoded.error().message,
                     "INVALID_REQUEST");
  }
  if (!decoded) {
    co_return co_await forward_api(std::move(state), std::move(request));
  }
  const bool local_named = !local_model.empty() && decoded->model == local_model;
  const RequestFlags flags{decoded->stream, bypass_allowed(request.headers, local_model, decoded->model)};
  log::info(kServer, "{}: model={}, stream={}, bypass={}", Dialect::kLabel, log::cut(decoded->model), flags.stream,
            flags.bypass);
  // A request that names the local model gets its tools there, as on the chat road.
  auto translation = Dialect::translate(*decoded, config.llm.supports_tools || local_named);
  if (!translation.blocked.empty() && local_named) {
    co_return refuse(400, "The local model cannot take this request: " + translation.blocked,
                     "LOCAL_MODEL_UNSUPPORTED");
  }
  if (!translation.blocked.empty()) {
    // Unrouted: a forwarded call like any other.
    log::info(kServer, "{} stays remote: {}", Dialect::kLabel, translation.blocked);
    co_return co_await forward_api(std::move(state), std::move(request));
  }

  Exchange<Dialect> ex{state,
                       std::move(request),
                       std::move(*decoded),
                       {},
                       std::make_unique<ExchangeTimer>(state, ExchangeTimer::Kind::Routed)};
  auto& outcome = ex.timer->outcome();
  outcome.family = Dialect::kFamily;
  outcome.set_model(ex.received.model);
  outcome.stream = flags.stream;
  ex.plan =
      plan_route(config, std::move(translation.chat), flags, local_view(*server, state->local_watch->usable(*server)));
  ex.plan.server = std::move(server);
  log_plan(ex.plan, flags.stream);
  note_plan(ex.plan, outcome);
  if (!ex.plan.local()) {
    co_return co_await go_remote(ex, false);
  }
  co_return co_await go_local(std::move(ex));
}

}  // namespace

asio::awaitable<http::Response> responses_endpoint(std::shared_ptr<const AppState> state, http::Request request) {
  return dialect_endpoint<ResponsesDialect>(std::move(state), std::move(request));
}

asio::awaitable<http::Response> messages_endpoint(std::shared_ptr<const AppState> state, http::Request request) {
  return dialect_endpoint<MessagesDialect>(std::move(state), std::move(request));
}

}  // namespace wardline::server
