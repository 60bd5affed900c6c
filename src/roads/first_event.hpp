#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"
#include "local/refusal.hpp"

namespace wardline::server {

// The start of a local stream whose head said 200, read before anything goes
// to the client: LM Studio answers a request that does not fit with such a
// head and then one error event instead of content.
struct FirstEvent {
  // The bytes read, to be handed on first: the first event (and whatever
  // came with it), or less when the body ended, broke off or grew past the
  // bound first.
  std::string bytes;
  bool ended = false;  // the body ended within them
  // The body broke off, or the time ran out (`timeout` set), before the
  // first event was whole.
  std::optional<client::ClientError> failure;
  // The first event is an error event ("event: error", or data that is an
  // object with "error" and no "choices"): how the server refused.
  std::optional<local::LocalVerdict> error;
};

// The most bytes read while looking for the first event; past it the stream
// passes as it is.
inline constexpr std::size_t kFirstEventLimit = 16 * 1024;

// Reads `body` up to the blank line that ends its first event with a data
// line, within `time_limit` (zero: none). Content is never held longer than
// that event takes to arrive.
boost::asio::awaitable<FirstEvent> read_first_event(client::ResponseBody& body, std::chrono::milliseconds time_limit);

// What is left of `limit` since `start`; zero stays zero (no limit), and a
// limit that has run out leaves a millisecond.
inline std::chrono::milliseconds time_left(std::chrono::milliseconds limit,
                                           std::chrono::steady_clock::time_point start) {
  if (limit.count() == 0) {
    return limit;
  }
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return spent >= limit ? std::chrono::milliseconds(1) : limit - spent;
}

// Whether the SSE event of `event_name` whose data lines joined are `data`
// is an error event, as read_first_event tells one.
bool is_error_event(std::string_view event_name, std::string_view data);

}  // namespace wardline::server
