/*
 * Helpers for forwarding a call: they choose which header fields cross the proxy in either
 * direction, sort call failures, read an answer under a memory budget and derive values for logs
 * and probes. Request fields go through client_head, which drops those of the client's hop; answer
 * fields go through copy_answer_headers, which lets through a set of known names and prefixes.
 * Both directions share one test for plain values, and the answer side adds a length limit. Field
 * names are compared with lower-case literals, so a name with capitals would not match.
 */
#include "roads/road_support.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.hpp"
#include "roads/ascii.hpp"
#include "types/message_text.hpp"

namespace wardline::server {
namespace {

// Visible ASCII, blanks and tabs: what may go into an outgoing header.
bool is_plain_field_value(std::string_view value) {
  // Bytes from 0x80 up fail, as do CR, LF, NUL and DEL (0x7F), so a copied value cannot begin a
  // new header line. An empty value passes.
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// The provider's request id: "x-request-id", or "request-id" from the Anthropic API.
bool is_request_id_header(std::string_view name) { return name == "x-request-id" || name == "request-id"; }

// Upstream answer headers that clients act on: the provider's request id,
// back-off advice and rate-limit state.
bool is_provider_answer_header(std::string_view name) {
  return is_request_id_header(name) || name == "retry-after" || name == "retry-after-ms" ||
         name == "openai-processing-ms" || name.starts_with("x-ratelimit-") || name.starts_with("anthropic-ratelimit-");
}

// Longer values are dropped rather than copied to the client.
constexpr std::size_t kMaxCopiedHeaderValue = 8192;

}  // namespace

// A missing field and one holding unusable bytes both give nullopt; the caller cannot tell them
// apart.
std::optional<std::string> client_authorization(const http::Headers& headers) {
  auto value = headers.get("authorization");
  if (!value || !is_plain_field_value(*value)) {
    return std::nullopt;
  }
  return std::string(*value);
}

namespace {

// Fields that concern one connection or this proxy, not the call it makes.
bool stays_here(std::string_view name) {
  // "authorization" and "user-agent" are listed because client_head stores them in members of
  // their own; without the entries they would also land in the passed fields.
  static constexpr std::string_view kFields[] = {
      "connection", "keep-alive",     "te",     "trailer",         "transfer-encoding", "upgrade",
      "host",       "content-length", "expect", "accept-encoding", "content-type",      "authorization",
      "user-agent", "http2-settings"};
  for (const auto field : kFields) {
    if (name == field) {
      return true;
    }
  }
  // The prefixes keep back this proxy's own controls, such as "x-wardline-bypass", and HTTP/2
  // pseudo-headers, which start with a colon.
  return name.starts_with("proxy-") || name.starts_with("x-wardline-") || name.starts_with(':');
}

// Whether the "connection" field lists `name` as a field of this hop.
bool listed_in_connection(const http::Headers& headers, std::string_view name) {
  // The field may occur more than once, so the search goes on through later ones after a list
  // without a match.
  for (const auto& field : headers.fields()) {
    if (field.name != "connection") {
      continue;
    }
    std::string_view list = field.value;
    while (!list.empty()) {
      const auto comma = list.find(',');
      // Without a comma, substr takes the whole rest. "close, X-Foo" yields "close" and then, once
      // trimmed, "X-Foo", which matches "x-foo" because case is ignored.
      std::string_view token = list.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) {
        token.remove_prefix(1);
      }
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) {
        token.remove_suffix(1);
      }
      if (ascii_iequals(token, name)) {
        return true;
      }
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  return false;
}

}  // namespace

ClientHead client_head(const http::Headers& headers) {
  ClientHead head;
  // Fields that "connection" names belong to the client's hop (RFC 9110
  // 7.6.1), its credentials and user agent too.
  const bool has_connection = headers.contains("connection");
  // When the client lists "authorization" in its "connection" field, the credentials are left out
  // and the member stays empty.
  if (!has_connection || !listed_in_connection(headers, "authorization")) {
    head.authorization = client_authorization(headers);
  }
  if (const auto agent = headers.get("user-agent");
      agent && is_plain_field_value(*agent) && !(has_connection && listed_in_connection(headers, "user-agent"))) {
    head.user_agent.emplace(*agent);
  }
  // Unfit fields are skipped without a log line; the others keep their order, repeated names
  // included.
  for (const auto& field : headers.fields()) {
    if (stays_here(field.name) || !is_plain_field_value(field.value) ||
        (has_connection && listed_in_connection(headers, field.name))) {
      continue;
    }
    head.passed.emplace_back(field.name, field.value);
  }
  return head;
}

bool is_copyable_value(std::string_view value) {
  return value.size() <= kMaxCopiedHeaderValue && is_plain_field_value(value);
}

// There are three results: an error when the value cannot be passed on, an empty optional when the
// upstream named no type, and the type itself. Callers choose their own default for the empty
// case.
std::expected<std::optional<std::string>, error::Error> answer_content_type(const client::ClientResponse& answer) {
  auto type = answer.header("content-type");
  if (type && !is_copyable_value(*type)) {
    log::warn(log::kServer, "Upstream answer refused: its content-type ({} bytes) is too long or holds control bytes",
              type->size());
    return std::unexpected(error::Error::upstream("The upstream's answer has a content-type that cannot be passed on"));
  }
  return type;
}

// With `request_id` set, the first copyable request id is repeated under "x-wardline-request-id".
// If "x-request-id: a" comes before "request-id: b", both are copied and the repeated one is "a".
void copy_answer_headers(const client::ClientResponse& answer, http::Response& response, bool request_id) {
  for (const auto& [name, value] : answer.headers) {
    const bool wanted = is_provider_answer_header(name);
    if (!wanted) {
      continue;
    }
    if (!is_copyable_value(value)) {
      log::warn(log::kServer, "Upstream header dropped: {} ({} bytes, too long or holding control bytes)", name,
                value.size());
      continue;
    }
    response.headers.add(name, value);
    if (request_id && is_request_id_header(name) && !response.headers.contains("x-wardline-request-id")) {
      response.headers.add("x-wardline-request-id", value);
    }
  }
}

// A timeout wins over the phase: it is reported as Timeout whether or not the head had arrived.
// Otherwise `after_head` separates a broken body from a failed connection.
ledger::Failure outcome_failure(const client::ClientError& failure, bool after_head) {
  if (failure.timeout) {
    return ledger::Failure::Timeout;
  }
  return after_head ? ledger::Failure::Body : ledger::Failure::Connect;
}

// Other values, "1" and "yes" among them, count as no bypass; "TRUE" does count.
bool bypass_requested(const http::Headers& headers) {
  auto value = headers.get("x-wardline-bypass");
  return value && ascii_iequals(*value, "true");
}

// Whole seconds and the remainder are added as doubles and narrowed to float last: 1.5 s is 1 +
// 500000000 / 1e9.
float elapsed_seconds(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<float>(static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9);
}

// Sums message text without the JSON around it, so it falls short of the encoded body; the log
// lines mark it with "~".
std::uint64_t body_size_estimate(const std::vector<types::ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) {
    total += types::text_length(m.content);
  }
  return total;
}

std::string probe_target(std::string_view url) {
  std::string_view default_port = "443";
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
    default_port = "80";
  }
  // The path is cut off before the search for "@", so an "@" inside a path or query is not taken
  // for the end of credentials.
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  // Credentials in the address are no part of the target (and never logged).
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  bool has_port = false;
  if (authority.starts_with('[')) {
    // Colons inside the brackets are part of an IPv6 address, so a port counts only right after
    // the closing one: "[::1]" gets the default port, "[::1]:8080" stays as it is.
    const auto close = authority.find(']');
    has_port = close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':';
  } else {
    has_port = authority.find(':') != std::string_view::npos;
  }
  if (has_port) {
    return std::string(authority);
  }
  return fmt::format("{}:{}", authority, default_port);
}

// The error has two forms: a ClientError when reading fails or the answer is too long, and nullopt
// when the budget refuses more bytes. whole_call answers the second as busy, so the two must stay
// distinct. On success the charge travels with the text it accounts for.
boost::asio::awaitable<std::expected<HeldAnswer, std::optional<client::ClientError>>> read_held(
    client::ResponseBody& body, http::MemoryBudget& budget) {
  HeldAnswer held{{}, http::MemoryCharge(&budget)};
  for (;;) {
    auto piece = co_await body.next();
    if (!piece) {
      co_return std::unexpected(std::move(piece.error()));
    }
    // An empty optional marks the end of the body.
    if (!*piece) {
      co_return held;
    }
    // Tested before appending, so the text does not grow past the limit; an answer of exactly that
    // size is accepted.
    if (held.text.size() + (*piece)->size() > client::ResponseBody::kReadAllLimit) {
      client::ClientError error;
      error.body = true;
      error.description = "error reading a body from connection";
      error.causes.push_back("the response body is longer than " + std::to_string(client::ResponseBody::kReadAllLimit) +
                             " bytes");
      co_return std::unexpected(std::move(error));
    }
    // Charged before the append, so bytes the budget refuses are not added to the text.
    if (!held.charge.add((*piece)->size())) {
      co_return std::unexpected(std::nullopt);
    }
    held.text += **piece;
  }
}

}  // namespace wardline::server
