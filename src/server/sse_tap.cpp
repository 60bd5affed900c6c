#include "server/sse_tap.hpp"

#include <mutex>

#include "error/error.hpp"
#include "log/log.hpp"
#include "server/chat.hpp"
#include "server/road_support.hpp"

namespace wardline::server {

SseTapStream::SseTapStream(std::unique_ptr<client::ResponseBody> inner, std::shared_ptr<LockedStats> stats,
                           std::string model, bool local)
    : inner_(std::move(inner)),
      stats_(std::move(stats)),
      model_(std::move(model)),
      local_(local),
      start_(std::chrono::steady_clock::now()) {}

void SseTapStream::add_usage(const SseUsageScanner::Usage& usage) {
  std::unique_lock lock(stats_->mutex);
  stats_->stats.add_stream_usage(model_, local_, usage.prompt_tokens, usage.completion_tokens);
}

boost::asio::awaitable<http::StreamItem> SseTapStream::next() {
  auto item = co_await inner_->next();
  if (!item) {
    // A client that went away abandons the stream: nothing is logged or counted.
    const bool cancelled = co_await is_cancelled();
    if (cancelled) {
      co_return http::StreamFailure{"cancelled"};
    }
    const auto& failure = item.error();
    log::error(log::kServer,
               "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
               log::cut(model_), elapsed_seconds(start_), bytes_, failure.connect, failure.timeout,
               error::error_chain(failure));
    {
      std::unique_lock lock(stats_->mutex);
      stats_->stats.record_stream_mid_error();
    }
    co_return http::StreamFailure{failure.description};
  }
  if (!*item) {
    log::info(log::kServer, "Stream complete (model={} elapsed={:.1f}s bytes={})", log::cut(model_),
              elapsed_seconds(start_), bytes_);
    co_return http::StreamEnd{};
  }
  std::string chunk = std::move(**item);
  bytes_ += chunk.size();
  scanner_.feed(chunk, [this](const SseUsageScanner::Usage& usage) { add_usage(usage); });
  co_return chunk;
}

}  // namespace wardline::server
