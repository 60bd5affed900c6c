/*
 * Passes a model's event stream on to the client while counting bytes and tokens, watching for the
 * closing [DONE] event and, if asked, holding back the event that only reports usage. Each
 * upstream chunk runs through next(): the usage scanner and the watch see it raw, then the filter
 * decides what goes out. Chunks may split lines and events anywhere, so filter and watch carry
 * unfinished text between calls. The outcome collects in the timer, which finish() lets go at the
 * end, on failure or from the destructor.
 */
#include "roads/sse_tap.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "json/reader.hpp"

#include "log/log.hpp"
#include "roads/error_response.hpp"
#include "roads/road_support.hpp"

namespace wardline::server {

namespace {

constexpr std::string_view kDataField = "data:";

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) {
    ++pos;
  }
  return pos;
}

// Whether `payload` holds "choices" followed by an empty list, as written by
// any JSON writer: a cheap test before the payload is parsed.
bool mentions_empty_choices(std::string_view payload) {
  // Spacing as in "choices" : [ ] is accepted, "choices":[{ is not. The search resumes after each
  // miss, since the key may occur earlier with a full list. A nested match passes too; the parse
  // that follows sorts it out.
  constexpr std::string_view kKey = "\"choices\"";
  for (auto at = payload.find(kKey); at != std::string_view::npos; at = payload.find(kKey, at + 1)) {
    std::size_t p = skip_blanks(payload, at + kKey.size());
    if (p >= payload.size() || payload[p] != ':') {
      continue;
    }
    p = skip_blanks(payload, p + 1);
    if (p >= payload.size() || payload[p] != '[') {
      continue;
    }
    p = skip_blanks(payload, p + 1);
    if (p < payload.size() && payload[p] == ']') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool UsageEventFilter::is_usage_only_line(std::string_view line) {
  if (!line.starts_with(kDataField)) {
    return false;
  }
  std::string_view payload = line.substr(kDataField.size());
  if (!mentions_empty_choices(payload)) {
    return false;
  }
  const auto value = json::parse(payload);
  if (!value || !value->is_object()) {
    return false;
  }
  // Only top-level members count, and usage must be an object: a chunk with an empty choices list
  // and "usage":null stays in the stream.
  const auto* choices = value->find("choices");
  const auto* usage = value->find("usage");
  return choices != nullptr && choices->is_array() && choices->as_array().empty() && usage != nullptr &&
         usage->is_object();
}

namespace {

bool is_blank_line(std::string_view text) { return text == "\n" || text == "\r\n"; }

}  // namespace

// Closes the current event and clears its state for the next. Lines without data, such as "event:"
// or "id:", are in held_ and vanish together with a dropped usage line.
void UsageEventFilter::release(std::string& out) {
  // An event whose only data was the usage report goes whole.
  if (!(dropped_usage_ && !other_data_)) {
    out += held_;
  }
  held_.clear();
  dropped_usage_ = false;
  other_data_ = false;
}

void UsageEventFilter::line(std::string_view text, std::string& out) {
  if (is_blank_line(text)) {
    // Read before release(), which clears both flags: the blank line must share the fate of the
    // event it ends.
    const bool drop = dropped_usage_ && !other_data_;
    release(out);
    if (!drop) {
      out.append(text);
    }
    return;
  }
  if (is_usage_only_line(text)) {
    // The line never enters held_, so an event with other data still goes out, just without it.
    dropped_usage_ = true;
    return;
  }
  if (text.starts_with(kDataField)) {
    other_data_ = true;
  }
  held_.append(text);
  // Bounds the memory one event can take. Only whole lines get here, so the next piece begins a
  // line and line_open_ is false.
  if (held_.size() > sse::UsageScanner::kMaxPendingLine) {
    // Too long to hold: the rest of this event goes on as it comes.
    out += held_;
    held_.clear();
    passing_ = true;
    line_open_ = false;
  }
}

void UsageEventFilter::feed(std::string_view chunk, std::string& out) {
  while (!chunk.empty()) {
    const auto newline = chunk.find('\n');
    const bool complete = newline != std::string_view::npos;
    const std::string_view piece = chunk.substr(0, complete ? newline + 1 : chunk.size());
    chunk.remove_prefix(piece.size());
    if (passing_) {
      // Unchecked until the blank line that ends the event.
      out.append(piece);
      // A bare newline ends the event only at the start of a line. After the piece "data: a" it
      // merely closes that line, and line_open_ tells the two cases apart.
      const bool blank = complete && !line_open_ && is_blank_line(piece);
      line_open_ = !complete;
      if (blank) {
        passing_ = false;
        dropped_usage_ = false;
        other_data_ = false;
      }
      continue;
    }
    if (!complete) {
      partial_.append(piece);
      // Unlike the same step in line(), the text let go here stops in mid-line, hence line_open_
      // is true.
      if (held_.size() + partial_.size() > sse::UsageScanner::kMaxPendingLine) {
        out += held_;
        out += partial_;
        held_.clear();
        partial_.clear();
        passing_ = true;
        line_open_ = true;
      }
      continue;
    }
    if (partial_.empty()) {
      line(piece, out);
    } else {
      partial_.append(piece);
      std::string whole;
      whole.swap(partial_);
      line(whole, out);
    }
  }
}

void UsageEventFilter::finish(std::string& out) {
  // The last line may lack its newline and is judged like a complete one, so a usage report cut
  // off before its blank line is still dropped.
  if (!partial_.empty()) {
    std::string rest;
    rest.swap(partial_);
    if (is_usage_only_line(rest)) {
      dropped_usage_ = true;
    } else {
      if (rest.starts_with(kDataField)) {
        other_data_ = true;
      }
      held_ += rest;
    }
  }
  release(out);
  passing_ = false;
  line_open_ = false;
}

// True comes with the blank line after the [DONE] line, not with that line itself. State persists
// between calls: "data: [DO" and then "NE]\n\n" give true on the second.
bool DoneEventWatch::feed(std::string_view chunk) {
  // One byte more than the longest line that can match ("data: [DONE]\r"),
  // so that a longer line never does.
  constexpr std::size_t kKept = 14;
  while (!chunk.empty()) {
    const auto newline = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, newline);
    // However long the line, line_ stops at 14 bytes: with 10 kept, at most 4 more are taken.
    line_.append(piece.substr(0, kKept - std::min(kKept, line_.size())));
    if (newline == std::string_view::npos) {
      return false;
    }
    chunk.remove_prefix(newline + 1);
    std::string_view line = line_;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.empty()) {
      // A blank line ends an event.
      if (done_event_) {
        return true;
      }
    } else if (line == "data: [DONE]" || line == "data:[DONE]") {
      done_event_ = true;
    }
    line_.clear();
  }
  return false;
}

SseTapStream::SseTapStream(std::unique_ptr<client::ResponseBody> inner, std::shared_ptr<Metrics> metrics,
                           std::string model, bool hide_usage_event, std::unique_ptr<ExchangeTimer> timer,
                           std::string first, bool first_ended)
    : inner_(std::move(inner)),
      metrics_(std::move(metrics)),
      timer_(std::move(timer)),
      model_(std::move(model)),
      start_(std::chrono::steady_clock::now()),
      first_(std::move(first)),
      ended_(first_ended) {
  if (hide_usage_event) {
    filter_.emplace();
  }
  // Paired with stream_closed() in the destructor. The member is used because the parameter has
  // been moved from.
  metrics_->stream_opened();
}

SseTapStream::~SseTapStream() {
  // A timer still present means next() has delivered neither an end nor a failure, as both call
  // finish() first.
  if (timer_ && timer_->outcome().failure == ledger::Failure::None) {
    // Dropped before its end: the client went away.
    timer_->outcome().failure = ledger::Failure::Cancelled;
  }
  finish();
  metrics_->stream_closed();
}

// Harmless to repeat: the reset empties timer_, so the destructor's call after a normal end does
// nothing. The byte count must be stored before it.
void SseTapStream::finish() {
  if (timer_) {
    timer_->outcome().bytes = bytes_;
    timer_.reset();
  }
}

void SseTapStream::add_usage(const sse::UsageScanner::Usage& usage) {
  if (!timer_) {
    return;
  }
  auto& outcome = timer_->outcome();
  outcome.input_tokens = saturating_add(outcome.input_tokens, usage.prompt_tokens);
  outcome.output_tokens = saturating_add(outcome.output_tokens, usage.completion_tokens);
}

boost::asio::awaitable<http::StreamItem> SseTapStream::next() {
  if (failure_) {
    co_return http::StreamFailure{std::move(*failure_)};
  }
  for (;;) {
    // This preset, a success without text, reads as the end of the stream. It stands once first_
    // is spent and ended_ is set, so inner_, which may be gone by then, is not touched.
    std::expected<std::optional<std::string>, client::ClientError> item{std::nullopt};
    if (!first_.empty()) {
      item = std::optional<std::string>(std::exchange(first_, {}));
    } else if (!ended_) {
      item = co_await inner_->next();
    }
    if (!item) {
      // A client that went away abandons the stream: nothing is logged or counted.
      const bool cancelled = co_await is_cancelled();
      if (cancelled) {
        timer_->outcome().failure = ledger::Failure::Cancelled;
        finish();
        co_return http::StreamFailure{"cancelled"};
      }
      const auto& failure = item.error();
      timer_->outcome().failure = outcome_failure(failure, true);
      finish();
      log::error(
          log::kServer, "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
          log::cut(model_), elapsed_seconds(start_), bytes_, failure.connect, failure.timeout, error_chain(failure));
      // What arrived before the break goes out first, then the break.
      if (filter_ && filter_->holding()) {
        std::string rest;
        filter_->finish(rest);
        filter_.reset();
        if (!rest.empty()) {
          // One call returns one item, so the failure waits here for the next call.
          failure_ = failure.description;
          co_return rest;
        }
      }
      co_return http::StreamFailure{failure.description};
    }
    if (!*item) {
      if (filter_) {
        std::string rest;
        filter_->finish(rest);
        filter_.reset();
        if (!rest.empty()) {
          // With ended_ set and the filter gone, the next call goes straight to the end item.
          ended_ = true;
          co_return rest;
        }
      }
      log::info(log::kServer, "Stream complete (model={} elapsed={:.1f}s bytes={})", log::cut(model_),
                elapsed_seconds(start_), bytes_);
      // Counted before the client sees the end.
      finish();
      co_return http::StreamEnd{};
    }
    std::string chunk = std::move(**item);
    bytes_ += chunk.size();
    // Fed before the filter, so usage is counted even when its event is hidden; likewise bytes_ is
    // what the upstream sent, not what the client received.
    scanner_.feed(chunk, [this](const sse::UsageScanner::Usage& usage) { add_usage(usage); });
    if (done_.feed(chunk)) {
      // The answer is whole: what the upstream might still send is not waited for.
      ended_ = true;
      // The chunk already in hand still goes out below; only further reads stop.
      inner_.reset();
    }
    if (!filter_) {
      co_return chunk;
    }
    std::string out;
    filter_->feed(chunk, out);
    // An empty chunk would end a chunked body: wait for more instead.
    if (!out.empty()) {
      co_return out;
    }
  }
}

}  // namespace wardline::server
