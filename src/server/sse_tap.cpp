/*
 * Hands a streamed chat answer on to the client while counting its bytes and the token usage it
 * reports. next() pulls a chunk from the upstream body, shows it to the usage scanner and then,
 * when the usage event is to be hidden, sends it through UsageEventFilter. The scanner comes
 * first, so a hidden report is still counted. The filter works on whole lines and carries its
 * state from chunk to chunk, because an upstream chunk may end in the middle of a line.
 * Constructor and destructor report the stream opened and closed, so an abandoned stream is
 * accounted for too.
 */
#include "server/sse_tap.hpp"

#include <algorithm>
#include <mutex>

#include "json/reader.hpp"

#include "log/log.hpp"
#include "server/error_response.hpp"
#include "server/road_support.hpp"

namespace wardline::server {

namespace {

constexpr std::string_view kDataField = "data:";

// Returns text.size() when nothing but blanks is left, so callers check the bound before they read
// at the result.
std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) {
    ++pos;
  }
  return pos;
}

// Whether `payload` holds "choices" followed by an empty list, as written by
// any JSON writer: a cheap test before the payload is parsed.
bool mentions_empty_choices(std::string_view payload) {
  // The match may sit in a nested object or inside a string, so a hit is only a hint that the
  // parse in is_usage_only_line() settles. `"choices" : [ ]` is a hit; `"choices":[{` is not, and
  // the search goes on behind it.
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
  const auto* choices = value->find("choices");
  const auto* usage = value->find("usage");
  // Both halves are needed: an event with empty choices but `"usage":null` stays in the stream.
  return choices != nullptr && choices->is_array() && choices->as_array().empty() && usage != nullptr &&
         usage->is_object();
}

void UsageEventFilter::line(std::string_view text, std::string& out) {
  // The event goes whole: its data line and the blank line that ends it.
  const bool ends_dropped_event = drop_blank_ && (text == "\n" || text == "\r\n");
  // The flag covers just the one line after a dropped event. If that line is not blank, it is
  // judged like the others and a later blank line stays.
  drop_blank_ = false;
  if (ends_dropped_event) {
    return;
  }
  if (is_usage_only_line(text)) {
    drop_blank_ = true;
    return;
  }
  out.append(text);
}

void UsageEventFilter::feed(std::string_view chunk, std::string& out) {
  // First complete the line an earlier chunk left open. With `data: {"cho` held, a chunk starting
  // `ices":[]` is appended up to its line feed, and only then is the whole line judged.
  if (passing_ || !held_.empty()) {
    const auto newline = chunk.find('\n');
    const std::string_view head = chunk.substr(0, newline == std::string_view::npos ? chunk.size() : newline + 1);
    if (passing_) {
      out.append(head);
    } else {
      held_.append(head);
      // This bounds the memory a line without an end can take. It is tested before the line feed,
      // so an overlong line is passed on even when this chunk completes it.
      if (held_.size() > sse::UsageScanner::kMaxPendingLine) {
        // Too long for a usage report: the line goes on as it comes.
        out += held_;
        held_.clear();
        passing_ = true;
      } else if (newline != std::string_view::npos) {
        line(held_, out);
        held_.clear();
      }
    }
    if (newline == std::string_view::npos) {
      return;
    }
    // The open line is finished, whether it was passed or held; without this reset the next line
    // would go through unchecked.
    passing_ = false;
    chunk.remove_prefix(newline + 1);
  }
  // held_ is empty from here on, so lines complete within the chunk are judged in place, without a
  // copy.
  for (;;) {
    const auto newline = chunk.find('\n');
    if (newline == std::string_view::npos) {
      break;
    }
    line(chunk.substr(0, newline + 1), out);
    chunk.remove_prefix(newline + 1);
  }
  if (chunk.empty()) {
    return;
  }
  // An unfinished line is held only while it may become a data line.
  const std::size_t n = std::min(chunk.size(), kDataField.size());
  // Only as many bytes are compared as have arrived: `da` fits the start of `data:` and is held,
  // while `id: 7` does not and goes out at once.
  if (chunk.substr(0, n) == kDataField.substr(0, n)) {
    held_.assign(chunk);
  } else {
    out.append(chunk);
    passing_ = true;
    drop_blank_ = false;
  }
}

void UsageEventFilter::finish(std::string& out) {
  // The last line may lack its line feed; it is judged all the same, so a usage report at the very
  // end is dropped too.
  if (!held_.empty()) {
    line(held_, out);
    held_.clear();
  }
}

SseTapStream::SseTapStream(std::unique_ptr<client::ResponseBody> inner, std::shared_ptr<Stats> stats,
                           std::shared_ptr<Metrics> metrics, std::string model, Options options,
                           std::unique_ptr<ExchangeTimer> timer, StreamNote note)
    : inner_(std::move(inner)),
      stats_(std::move(stats)),
      metrics_(std::move(metrics)),
      timer_(std::move(timer)),
      note_(std::move(note)),
      model_(std::move(model)),
      local_(options.local),
      start_(std::chrono::steady_clock::now()) {
  if (options.hide_usage_event) {
    filter_.emplace();
  }
  metrics_->stream_opened();
  if (note_.board) {
    note_.board->stream_opened();
  }
}

SseTapStream::~SseTapStream() {
  metrics_->stream_closed();
  if (note_.board) {
    note_.board->stream_closed(note_.id, bytes_);
  }
}

void SseTapStream::add_usage(const sse::UsageScanner::Usage& usage) {
  stats_->add_stream_usage(model_, local_, usage.prompt_tokens, usage.completion_tokens);
  if (note_.board) {
    note_.board->add_tokens(note_.side, usage.prompt_tokens, usage.completion_tokens);
  }
}

boost::asio::awaitable<http::StreamItem> SseTapStream::next() {
  for (;;) {
    // Starts out as "no more chunks", so once ended_ is set the loop falls into the end branch
    // without asking the finished upstream body again.
    std::expected<std::optional<std::string>, client::ClientError> item{std::nullopt};
    if (!ended_) {
      item = co_await inner_->next();
    }
    if (!item) {
      // A client that went away abandons the stream: nothing is logged or counted.
      const bool cancelled = co_await is_cancelled();
      if (cancelled) {
        co_return http::StreamFailure{"cancelled"};
      }
      const auto& failure = item.error();
      log::error(
          log::kServer, "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
          log::cut(model_), elapsed_seconds(start_), bytes_, failure.connect, failure.timeout, error_chain(failure));
      stats_->record_stream_mid_error();
      metrics_->upstream_failed(FailureKind::Body);
      if (note_.board) {
        note_.board->upstream_failed();
      }
      co_return http::StreamFailure{failure.description};
    }
    if (!*item) {
      if (filter_) {
        std::string rest;
        filter_->finish(rest);
        // Resetting the filter keeps the held bytes from going out twice. They leave as a normal
        // chunk, and the following call, with ended_ set, logs the completion and returns
        // StreamEnd.
        filter_.reset();
        if (!rest.empty()) {
          ended_ = true;
          co_return rest;
        }
      }
      log::info(log::kServer, "Stream complete (model={} elapsed={:.1f}s bytes={})", log::cut(model_),
                elapsed_seconds(start_), bytes_);
      co_return http::StreamEnd{};
    }
    std::string chunk = std::move(**item);
    // Counted before filtering, so the size includes a usage event the client never sees.
    bytes_ += chunk.size();
    scanner_.feed(chunk, [this](const sse::UsageScanner::Usage& usage) { add_usage(usage); });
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
