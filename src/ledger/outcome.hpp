#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace wardline::ledger {

// Why an exchange got no whole answer from the side that served it.
enum class Failure : std::uint8_t {
  None,
  Connect,    // no connection, or one that broke before the answer's head
  Timeout,    // no answer (or no head) in time
  Body,       // the answer broke off after its head
  Status5xx,  // the upstream answered with a 5xx status
  Cancelled,  // the client went away first
  Busy,       // wardline had no room to hold the answer
};
std::string_view failure_name(Failure failure);

// Why a request the router sent to the local model was answered remotely.
enum class Fallback : std::uint8_t {
  None,
  Connect,   // no connection, or one that broke before the answer was whole
  Timeout,   // no answer in time
  Status,    // a 5xx or 429 answer, or one that is no chat completion
  Overflow,  // the request did not fit the local model's context
};
std::string_view fallback_name(Fallback fallback);

// One finished exchange: a chat request on any road, or an API call forwarded
// to the remote upstream. It is what every view reads (the ledger stores it as
// one row) and holds nothing of the messages, keys or headers.
struct Outcome {
  static constexpr std::size_t kMaxModelBytes = 256;

  std::int64_t time_ms = 0;  // wall clock when the request arrived, ms since the epoch
  std::string route;         // "remote", "bypass", "fast-local", "local", "fallback-remote", "forward", "refused"
  std::string family;        // "chat", or the forwarded path's family ("responses", "embeddings", ...)
  std::string model;         // the name the client asked for, cut to kMaxModelBytes
  bool model_cut = false;    // the name was longer
  std::string intent;        // empty when the request was not classified
  float confidence = 0.0F;
  std::string reason;  // the rule the router decided by, cut short and quoting nothing
  std::string note;    // why it went remote although the router chose the local model
  bool stream = false;
  unsigned status = 0;  // the answer's status, or the one wardline answered with; 499: the client went away
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // Prompt-cache tokens as the Anthropic Messages API reports them: reads
  // and writes (creation) of its cache, counted beside `input_tokens`, which
  // holds neither. OpenAI reports its cached tokens inside its input count,
  // which stays as it reported it; they are not counted here.
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  bool tokens_estimated = false;  // estimated by wardline instead of reported by the answer
  double head_ms = 0;             // time to the answer's head
  double total_ms = 0;            // time to the answer's end
  std::uint64_t bytes = 0;        // answer body bytes that reached the client
  Failure failure = Failure::None;
  Fallback fallback = Fallback::None;
  // A whole answer that wardline read as JSON: the counters of answers count only those.
  bool json_answer = false;

  // "local" when the local model answered (routes fast-local and local), else "remote".
  std::string_view side() const;
  bool local() const;
  // Sets `model`, cut to kMaxModelBytes on a UTF-8 boundary.
  void set_model(std::string_view name);
  // Whether the upstream or local model that served the exchange failed it:
  // no answer, a 5xx answer, or an answer that broke off. A client that went
  // away is no such failure, nor is a local attempt that fell back.
  bool upstream_failed() const;
  // Without a failure of its own, a 5xx answer is the upstream's failure.
  void note_status_failure();
  // Whether the router decided where it went (is_routed_route).
  bool routed() const;
};

// Whether a route is one the local model answers ("fast-local", "local").
bool is_local_route(std::string_view route);

// The part of the routed requests that the local model answered, 0 to 1;
// 0 without any.
double local_share(std::uint64_t local_requests, std::uint64_t routed_requests);

// The routes of the requests the router decides, as answers, metrics and the
// status page name them: its four roads in their order (remote, bypass, fast
// local, local), then a request the local model could not answer that was
// re-sent to the remote upstream.
inline constexpr std::array<std::string_view, 5> kRouteNames = {"remote", "bypass", "fast-local", "local",
                                                                "fallback-remote"};
inline constexpr std::string_view kFallbackRoute = kRouteNames[4];

// The route of API calls forwarded as they came, unclassified.
inline constexpr std::string_view kForwardRoute = "forward";
// The route of chat requests refused before routing (not JSON, too large,
// unreadable).
inline constexpr std::string_view kRefusedRoute = "refused";
// Whether the router decided an exchange of this route: all but the two above.
bool is_routed_route(std::string_view route);

// Milliseconds since the epoch, now.
std::int64_t now_ms();

}  // namespace wardline::ledger
