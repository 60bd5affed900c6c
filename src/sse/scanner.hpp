/*
 * Cuts a byte stream into lines and hands the token counts it finds to a callback. Lines that lie
 * whole within a chunk are scanned in place; an unfinished tail is copied into pending_, the sole
 * state between calls. Chunks must therefore arrive in order, and each stream needs its own
 * scanner.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wardline::sse {

// Reads server-sent-event lines across chunk boundaries and reports every
// "data:" payload that carries a usage report with both counts, not both zero.
class UsageScanner {
 public:
  // The longest unfinished line kept between chunks; a longer one is dropped.
  static constexpr std::size_t kMaxPendingLine = 65536;

  struct Usage {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
  };

  template <class OnUsage>
  void feed(std::string_view chunk, OnUsage&& on_usage);

  std::size_t pending() const { return pending_.size(); }

 private:
  template <class OnUsage>
  static void scan_line(std::string_view line, OnUsage& on_usage);
  static bool usage_of(std::string_view payload, Usage& usage);

  std::string pending_;
};

template <class OnUsage>
void UsageScanner::scan_line(std::string_view line, OnUsage& on_usage) {
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  if (!line.starts_with("data:")) {
    return;
  }
  std::string_view payload = line.substr(5);
  if (payload.starts_with(' ')) {
    payload.remove_prefix(1);
  }
  if (payload == "[DONE]") {
    return;
  }
  Usage usage;
  if (usage_of(payload, usage)) {
    on_usage(usage);
  }
}

template <class OnUsage>
void UsageScanner::feed(std::string_view chunk, OnUsage&& on_usage) {
  std::size_t pos = 0;
  // A line split as `data: {"us` and `age":...}` is joined here before it is scanned.
  if (!pending_.empty()) {
    const auto newline = chunk.find('\n');
    if (newline == std::string_view::npos) {
      pending_.append(chunk);
      // After a drop, the remainder of the long line is read as a new line and is skipped unless
      // it begins with "data:".
      if (pending_.size() > kMaxPendingLine) {
        pending_.clear();
      }
      return;
    }
    pending_.append(chunk.substr(0, newline));
    scan_line(pending_, on_usage);
    pending_.clear();
    pos = newline + 1;
  }
  for (;;) {
    const auto newline = chunk.find('\n', pos);
    if (newline == std::string_view::npos) {
      break;
    }
    scan_line(chunk.substr(pos, newline - pos), on_usage);
    pos = newline + 1;
  }
  const std::string_view rest = chunk.substr(pos);
  // pending_ is empty at this point, so an overlong tail is dropped simply by not storing it.
  if (rest.size() <= kMaxPendingLine) {
    pending_.assign(rest);
  }
}

}  // namespace wardline::sse
