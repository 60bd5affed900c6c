/*
 * Passes an API request on to the upstream chosen by its model, and streams the answer back while
 * reading the token usage it reports. forward_api() refuses what must not go out, makes the call
 * and wraps the answer body in a ForwardTap. The ExchangeTimer records the outcome: forward_api()
 * fills it in on a refusal or failure, and otherwise hands it to the tap. The tap gives the bytes
 * on unchanged, and at the end, on a failure or on destruction writes its totals and lets the
 * timer go.
 */
#include "roads/api_forward.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <expected>
#include <utility>

#include "base/ascii.hpp"
#include "json/reader.hpp"
#include "log/log.hpp"
#include "roads/ascii.hpp"
#include "roads/chat.hpp"
#include "roads/error_response.hpp"
#include "roads/forward.hpp"
#include "roads/road_support.hpp"

namespace wardline::server {
namespace asio = boost::asio;
using log::kServer;

namespace {

using ledger::kForwardRoute;
constexpr std::string_view kApiRequest = "API request";

// HTTP gives these answers no body whatever their headers say, so forward_api() attaches no stream
// to them.
bool bodiless(std::string_view method, unsigned status) {
  return method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
}

// Decides how the tap searches the answer for usage; an Opaque one is passed on and its bytes
// counted, but not searched.
ForwardTap::Kind answer_kind(const client::ClientResponse& answer) {
  const auto type = answer.header("content-type");
  if (!type) {
    return ForwardTap::Kind::Opaque;
  }
  // Parameters are cut off before comparing: "text/event-stream; charset=utf-8" counts as an event
  // stream.
  const std::string_view mime = std::string_view(*type).substr(0, type->find(';'));
  if (ascii_iequals(mime, "text/event-stream")) {
    return ForwardTap::Kind::EventStream;
  }
  return is_json_media_type(*type) ? ForwardTap::Kind::Json : ForwardTap::Kind::Opaque;
}

// A request body passed on as the client sends it, cut off past the limit.
class UploadSource final : public client::RequestBodySource {
 public:
  UploadSource(std::shared_ptr<http::BodyStream> body, std::uint64_t limit) : body_(std::move(body)), limit_(limit) {}

  // Yields the next piece, no value at the end of the body, or an error that breaks off the
  // upstream call. The two flags keep the reason, which forward_api() needs to choose its answer.
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    auto item = co_await body_->next();
    if (auto* piece = std::get_if<std::string>(&item)) {
      // Counted before the piece is handed on, so the one that crosses the limit is not sent. With
      // a limit of 10, pieces of 6 and 4 bytes pass and one more byte fails.
      sent_ += piece->size();
      if (sent_ > limit_) {
        too_large_ = true;
        co_return std::unexpected(std::string("request body over server.max_forward_body_bytes"));
      }
      co_return std::move(*piece);
    }
    if (std::holds_alternative<http::StreamEnd>(item)) {
      co_return std::nullopt;
    }
    read_failed_ = true;
    co_return std::unexpected(std::get<http::StreamFailure>(item).message);
  }

  bool too_large() const { return too_large_; }
  bool read_failed() const { return read_failed_; }

 private:
  std::shared_ptr<http::BodyStream> body_;
  std::uint64_t limit_;
  std::uint64_t sent_ = 0;
  bool too_large_ = false;
  bool read_failed_ = false;
};

// A header that is absent, empty or not a number to its last character, such as "12a", gives no
// value. The upload then has no declared length, and UploadSource's running count enforces the
// limit.
std::optional<std::uint64_t> declared_length(const http::Headers& headers) {
  const auto text = headers.get("content-length");
  std::uint64_t n = 0;
  if (!text || text->empty() ||
      std::from_chars(text->data(), text->data() + text->size(), n).ptr != text->data() + text->size()) {
    return std::nullopt;
  }
  return n;
}

http::Response routed(http::Response response) {
  response.headers.add("x-wardline-route", kForwardRoute);
  return response;
}

}  // namespace

// Picks out the raw JSON text of the "model" member and parses only that, which undoes its quotes
// and escapes. A model that is not a string gives no value.
std::optional<std::string> body_model(std::string_view body) {
  json::MemberCapture capture({"model"}, 1024);
  capture.feed(body);
  if (!capture.value()) {
    return std::nullopt;
  }
  auto value = json::parse(*capture.value());
  if (!value || !value->is_string()) {
    return std::nullopt;
  }
  return value->as_string();
}

bool has_dot_segment(std::string_view path) {
  // Decoded once, as the upstream reads it.
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both hex digits must lie within the path; a broken escape such as a final "%2" is kept as it
    // stands. "%2e" becomes 2 * 16 + 14 = 46, the dot.
    if (path[i] == '%' && i + 2 < path.size() && base::hex_value(path[i + 1]) >= 0 &&
        base::hex_value(path[i + 2]) >= 0) {
      decoded += static_cast<char>(base::hex_value(path[i + 1]) * 16 + base::hex_value(path[i + 2]));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  // Some servers end a segment at a backslash too, and drop its parameters (";...").
  std::size_t start = 0;
  // Runs one step past the last character, so that the final segment is tested too: "/v1/.." has
  // no slash after its dots.
  for (std::size_t i = 0; i <= decoded.size(); ++i) {
    if (i < decoded.size() && decoded[i] != '/' && decoded[i] != '\\') {
      continue;
    }
    std::string_view segment(decoded.data() + start, i - start);
    segment = segment.substr(0, segment.find(';'));
    if (segment == "." || segment == "..") {
      return true;
    }
    start = i + 1;
  }
  return false;
}

// The capture path follows where the usage stands: inside "response" in the events of a Responses
// stream, at the top level elsewhere.
ForwardTap::ForwardTap(std::unique_ptr<client::ResponseBody> inner, Dialect dialect, Kind kind,
                       std::unique_ptr<ExchangeTimer> timer)
    : inner_(std::move(inner)),
      dialect_(dialect),
      kind_(kind),
      capture_(kind == Kind::EventStream && dialect == Dialect::Responses
                   ? std::vector<std::string>{"response", "usage"}
                   : std::vector<std::string>{"usage"}),
      timer_(std::move(timer)) {
  // A Messages stream reports usage in two places, inside "message" in its first event and at the
  // top level later, so it needs a second capture.
  if (kind == Kind::EventStream && dialect == Dialect::Messages) {
    start_capture_.emplace(std::vector<std::string>{"message", "usage"});
  }
}

// After an ordinary end or a failure finish() has already released the timer, and nothing more is
// recorded here.
ForwardTap::~ForwardTap() {
  if (timer_ && timer_->outcome().failure == ledger::Failure::None) {
    // Dropped before its end: the client went away.
    timer_->outcome().failure = ledger::Failure::Cancelled;
  }
  finish();
}

// Writes the totals once: the timer is released at the end, and a later call returns at once. The
// outcome must be complete before that release.
void ForwardTap::finish() {
  if (!timer_) {
    return;
  }
  // A JSON answer has no line ends to trigger the reading, so its captured usage is read here.
  if (kind_ == Kind::Json && capture_.value()) {
    note_usage(*capture_.value());
  }
  auto& outcome = timer_->outcome();
  if (usage_) {
    outcome.input_tokens = usage_->input;
    outcome.output_tokens = usage_->output;
    outcome.cache_read_tokens = usage_->cache_read;
    outcome.cache_write_tokens = usage_->cache_write;
  }
  outcome.bytes = bytes_;
  timer_.reset();
}

// For Messages the counts so far are copied and updated, and the copy is kept only when the update
// succeeds; a report that cannot be read changes nothing.
void ForwardTap::note_usage(std::string_view usage_json) {
  if (dialect_ == Dialect::Messages) {
    auto usage = usage_.value_or(json::TokenUsage{});
    if (json::update_token_usage(usage, usage_json)) {
      usage_ = usage;
    }
  } else if (auto usage = json::token_usage(usage_json)) {
    // Each report holds the counts so far: the last one stands.
    usage_ = usage;
  }
}

// Reads what the finished data line captured, then clears the line state for the next one. The
// usage inside "message" goes first, so that a top-level report is applied on top of it.
void ForwardTap::end_line() {
  if (data_line_ && start_capture_ && start_capture_->value()) {
    note_usage(*start_capture_->value());
  }
  if (data_line_ && capture_.value()) {
    note_usage(*capture_.value());
  }
  line_start_.clear();
  line_decided_ = false;
  data_line_ = false;
}

// Follows the lines of an event stream across chunk borders without storing them; at most the
// first five bytes of a line are held. If "da" ends one chunk and "ta: {" begins the next,
// line_start_ grows to "data:" and the rest goes to the captures.
void ForwardTap::scan(std::string_view chunk) {
  if (kind_ == Kind::Json) {
    capture_.feed(chunk);
    return;
  }
  if (kind_ != Kind::EventStream) {
    return;
  }
  constexpr std::string_view kData = "data:";
  while (!chunk.empty()) {
    const auto newline = chunk.find('\n');
    std::string_view piece = chunk.substr(0, newline);
    chunk.remove_prefix(newline == std::string_view::npos ? chunk.size() : newline + 1);
    if (!line_decided_) {
      const std::size_t take = std::min(piece.size(), kData.size() - line_start_.size());
      line_start_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      // A line is decided once five bytes are there or it ends earlier; a blank or shorter line is
      // therefore not a data line.
      if (line_start_.size() == kData.size() || newline != std::string_view::npos) {
        line_decided_ = true;
        data_line_ = line_start_ == kData;
        if (data_line_) {
          // Starts afresh for each data line, or the value of an earlier event would be read
          // again.
          capture_.reset();
          if (start_capture_) {
            start_capture_->reset();
          }
        }
      }
    }
    if (data_line_) {
      capture_.feed(piece);
      if (start_capture_) {
        start_capture_->feed(piece);
      }
    }
    if (newline != std::string_view::npos) {
      end_line();
    }
  }
}

// Hands on one chunk per call, or the end or failure of the answer. The timer is gone after a
// failure, so there must be no further call then.
asio::awaitable<http::StreamItem> ForwardTap::next() {
  auto item = co_await inner_->next();
  // An empty chunk would end a chunked body: wait for more instead.
  while (item && *item && (*item)->empty()) {
    item = co_await inner_->next();
  }
  if (!item) {
    // A client that went away is recorded as cancelled and not logged as an upstream error.
    const bool cancelled = co_await is_cancelled();
    if (!cancelled) {
      log::error(kServer, "Forwarded answer broke off: {}", item.error().description);
    }
    timer_->outcome().failure = cancelled ? ledger::Failure::Cancelled : outcome_failure(item.error(), true);
    finish();
    co_return http::StreamFailure{item.error().description};
  }
  if (!*item) {
    if (kind_ == Kind::EventStream) {
      // The last line may lack its newline; its usage would otherwise be lost.
      end_line();
    }
    // Counted before the client sees the end.
    finish();
    co_return http::StreamEnd{};
  }
  // The scan and the byte count must come before the move below, which empties the string.
  scan(**item);
  bytes_ += (*item)->size();
  co_return std::move(**item);
}

ForwardTap::Dialect usage_dialect(std::size_t family) {
  const std::string_view name = kForwardFamilies.at(family);
  return name == "responses"  ? ForwardTap::Dialect::Responses
         : name == "messages" ? ForwardTap::Dialect::Messages
                              : ForwardTap::Dialect::Plain;
}

// Tells from the head alone whether the body may be passed on as it arrives. A JSON body is not
// streamed, because forward_api() looks for the model name in the body it holds in memory.
bool streams_body(const http::Request& head) {
  const std::string_view path = head.path();
  if (!path.starts_with("/v1/") || path == "/v1/chat/completions" || path == "/v1/responses" ||
      path == "/v1/messages" || head.method == "GET" || head.method == "HEAD") {
    return false;
  }
  const auto type = head.headers.get("content-type");
  return !type || !is_json_media_type(*type);
}

asio::awaitable<http::Response> forward_api(std::shared_ptr<const AppState> state, http::Request request,
                                            std::optional<std::string> model, std::unique_ptr<ExchangeTimer> timer) {
  const std::string_view path = request.path();
  // Cuts off "/v1", so the path must begin with it: "/v1/embeddings" is looked up as
  // "/embeddings".
  const std::size_t family = forward_family(path.substr(3));
  // A timer from the caller keeps the family it came with.
  if (!timer) {
    timer = std::make_unique<ExchangeTimer>(state, ExchangeTimer::Kind::Forwarded);
    timer->outcome().family = kForwardFamilies[family];
  }
  // A refusal is the exchange's answer too.
  const auto refused = [&timer](http::Response response) {
    timer->outcome().status = response.status;
    return routed(std::move(response));
  };
  if (auto unread = refuse_unread_body(kApiRequest, request)) {
    co_return refused(std::move(*unread));
  }
  // The path is appended to the upstream's base URL, and a ".." could lead out of that base.
  if (has_dot_segment(path)) {
    co_return refused(refuse_request(kApiRequest, 400, "Invalid path: dot segments are not forwarded", "INVALID_PATH"));
  }
  const auto content_type = request.headers.get("content-type");
  // A streamed body is not in memory here, so its model stays unknown unless the caller gave one.
  if (!model && !request.body.empty() && content_type && is_json_media_type(*content_type)) {
    model = body_model(request.body);
  }
  if (timer->outcome().model.empty()) {
    timer->outcome().set_model(model.value_or(std::string()));
  }
  // The local model serves chat completions, Responses and Messages only; a request
  // that names it keeps its content on this machine all the same.
  const auto local_server = state->local_watch->server();
  // The emptiness test keeps a request with an empty model name from matching a local server whose
  // model is not known.
  if (model && !local_server->model.empty() && *model == local_server->model) {
    co_return refused(refuse_request(kApiRequest, 400,
                                     "The local model answers /v1/chat/completions, /v1/responses and /v1/messages "
                                     "only; a request "
                                     "naming it is not sent to a remote provider",
                                     "LOCAL_MODEL_UNSUPPORTED"));
  }
  const auto upstream = state->config.resolve_upstream(model.value_or(std::string()));
  log::info(kServer, "Forwarding {} {} (model={} family={})", log::cut(request.method), log::cut(path),
            log::cut(model.value_or("-")), kForwardFamilies[family]);

  // "/v1/embeddings?x" goes to "{base}/embeddings?x".
  auto call =
      upstream_call(upstream, client_head(request.headers), std::string_view(request.target).substr(3), content_type);
  call.method = request.method;
  call.body = std::move(request.body);
  std::shared_ptr<UploadSource> upload;
  if (request.body_stream) {
    const std::uint64_t limit = state->config.server.max_forward_body_bytes;
    call.body_length = declared_length(request.headers);
    // A declared length over the limit is refused before the upstream is called; an undeclared one
    // can be caught only while sending.
    if (call.body_length && *call.body_length > limit) {
      co_return refused(refuse_request(kApiRequest, 413, "Failed to buffer the request body: length limit exceeded",
                                       "BODY_TOO_LARGE"));
    }
    // Shared with the call, so that the flags can still be read after the call has failed.
    upload = std::make_shared<UploadSource>(std::move(request.body_stream), limit);
    call.body_source = upload;
  }
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await state->http_client.post(std::move(call));
  // The upload's own failures come before the general case: they surface as a failed call, but the
  // cause lies in the client's body, so they answer 413 or 400 instead of an upstream error.
  if (!sent && upload && upload->too_large()) {
    co_return refused(
        refuse_request(kApiRequest, 413, "Failed to buffer the request body: length limit exceeded", "BODY_TOO_LARGE"));
  }
  if (!sent && upload && upload->read_failed()) {
    co_return refused(refuse_request(kApiRequest, 400,
                                     "Failed to buffer the request body: error reading a body from connection",
                                     "BODY_READ_FAILED"));
  }
  if (!sent) {
    const bool cancelled = co_await is_cancelled();
    if (!cancelled) {
      log::error(kServer, "Forwarded call failed ({} {} elapsed={:.1f}s connect={} timeout={}): {}",
                 log::cut(request.method), log::cut(path), elapsed_seconds(start), sent.error().connect,
                 sent.error().timeout, error_chain(sent.error()));
    }
    timer->outcome().failure = cancelled ? ledger::Failure::Cancelled : outcome_failure(sent.error(), false);
    auto failed = to_response(error::Error::upstream("Failed to call upstream: " + sent.error().description));
    // The 499 goes into the recorded outcome only; the response keeps its own status.
    timer->outcome().status = cancelled ? 499 : failed.status;
    co_return routed(std::move(failed));
  }
  auto answer_type = answer_content_type(*sent);
  if (!answer_type) {
    timer->outcome().failure = ledger::Failure::Body;
    auto failed = to_response(answer_type.error());
    timer->outcome().status = failed.status;
    co_return routed(std::move(failed));
  }
  timer->outcome().status = sent->status;
  timer->head_ready();
  http::Response response;
  response.status = sent->status;
  if (*answer_type) {
    response.headers.add("content-type", **answer_type);
  }
  copy_answer_headers(*sent, response, true);
  // Without a body there is no tap, and the timer ends with this coroutine.
  if (!bodiless(request.method, sent->status)) {
    // Only a POST spends tokens: an answer that reads a stored response back
    // reports the usage that its creation already counted.
    const auto kind = request.method == "POST" ? answer_kind(*sent) : ForwardTap::Kind::Opaque;
    // Uses the answer's real kind, since `kind` is Opaque for methods other than POST. It must run
    // before the next statement moves the timer and the body away.
    timer->outcome().stream = answer_kind(*sent) == ForwardTap::Kind::EventStream;
    response.stream =
        std::make_unique<ForwardTap>(std::move(sent->body), usage_dialect(family), kind, std::move(timer));
  }
  co_return routed(std::move(response));
}

}  // namespace wardline::server
