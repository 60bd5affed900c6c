/*
 * Turns a failed call into a ClientError and renders that error as text. The three builders in
 * detail set the flags that apply, take the description from description_for and append causes
 * through add_cause, from the general to the specific. The URL passes through redact_url before it
 * enters a description, so user information never reaches the text. Nothing here keeps state
 * between calls.
 */
#include "client/failure.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/quote.hpp"

namespace wardline::client {

namespace {

// The result is a view into the argument, so it lives no longer than that text; blank input gives
// an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Failures of the connector: name resolution, TCP, proxy and TLS set-up.
bool is_connect_code(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    // Codes that can also occur on a ready connection, such as a timeout, are judged by the phase
    // in curl_failure.
    default:
      return false;
  }
}

// Transport failures that, before any connection was ready, can only have
// come from setting one up.
bool is_transport_code(CURLcode code) {
  return code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING;
}

}  // namespace

// With causes "b" and "c" after description "a" this gives "a → b → c"; without causes, the
// description alone.
std::string ClientError::chain() const {
  std::string out = description;
  for (const auto& cause : causes) {
    out += " \u2192 ";
    out += cause;
  }
  return out;
}

std::string ClientError::debug() const {
  std::string out = "ClientError { description: ";
  base::append_quoted(out, description, base::Quoting::Debug);
  out += ", connect: ";
  out += connect ? "true" : "false";
  out += ", timeout: ";
  out += timeout ? "true" : "false";
  out += ", body: ";
  out += body ? "true" : "false";
  out += ", decode: ";
  out += decode ? "true" : "false";
  out += ", curl_code: ";
  out += std::to_string(curl_code);
  out += ", causes: [";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    base::append_quoted(out, causes[i], base::Quoting::Debug);
  }
  out += "] }";
  return out;
}

std::string redact_url(std::string_view url) {
  // Without a scheme (curl then assumes http) the authority starts the text.
  const auto scheme_end = url.find("://");
  const auto authority_begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority_begin);
  if (authority_end == std::string_view::npos) {
    authority_end = url.size();
  }
  const auto at = url.substr(authority_begin, authority_end - authority_begin).rfind('@');
  if (at == std::string_view::npos) {
    return std::string(url);
  }
  std::string out(url.substr(0, authority_begin));
  out += "***";
  out += url.substr(authority_begin + at);
  return out;
}

namespace detail {

namespace {

std::string description_for(std::string_view url, bool head_received, bool decode) {
  // Decoding is tested first because such an error usually comes after the head, where the next
  // test would hide it.
  if (decode) {
    return "error decoding response body";
  }
  if (head_received) {
    return "error reading a body from connection";
  }
  return "error sending request for url (" + redact_url(url) + ")";
}

void add_cause(ClientError& error, std::string_view text) {
  text = trim(text);
  // Compared after trimming, so libcurl's buffer repeating the code's text adds no second cause.
  if (text.empty() || std::find(error.causes.begin(), error.causes.end(), text) != error.causes.end()) {
    return;
  }
  error.causes.emplace_back(text);
}

}  // namespace

ClientError curl_failure(CURLcode code, std::string_view error_buffer, Phase phase, std::string_view url) {
  ClientError error;
  error.curl_code = static_cast<int>(code);
  error.timeout = code == CURLE_OPERATION_TIMEDOUT;
  error.decode = code == CURLE_BAD_CONTENT_ENCODING;
  // A timeout before the connection is ready sets both timeout and connect; the same code
  // afterwards sets timeout alone.
  error.connect = is_connect_code(code) || (!phase.connected && (error.timeout || is_transport_code(code)));
  // The last two codes concern the request's body, so body can be true while the description still
  // speaks of sending the request.
  error.body = phase.head_received || error.decode || code == CURLE_READ_ERROR || code == CURLE_SEND_FAIL_REWIND;
  error.description = description_for(url, phase.head_received, error.decode);
  std::string_view code_text = curl_easy_strerror(code);
  add_cause(error, code_text);
  std::string detail(trim(error_buffer));
  if (phase.os_errno != 0 && (code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR)) {
    // libcurl 7.88 ends "Failed to connect to ... after N ms: " with the code's
    // text instead of the system's reason ("Connection refused").
    std::string reason = std::error_code(static_cast<int>(phase.os_errno), std::system_category()).message();
    std::string generic = std::string(": ") + std::string(code_text);
    // For example, "Failed to connect to h port 443 after 3 ms: Couldn't connect to server" keeps
    // its front and ends in ": Connection refused".
    if (detail.ends_with(generic)) {
      detail.replace(detail.size() - generic.size(), generic.size(), ": " + reason);
    } else if (detail.find(reason) == std::string::npos) {
      // libcurl's own text goes in first, so the system's reason follows it as the innermost
      // cause. An empty buffer adds nothing and leaves just the reason.
      add_cause(error, detail);
      detail = reason;
    }
  }
  add_cause(error, detail);
  return error;
}

// Only body is set among the flags; the rest keep ClientError's initial values.
ClientError call_failure(std::string_view url, bool head_received, std::string cause) {
  ClientError error;
  error.body = head_received;
  error.description = description_for(url, head_received, false);
  add_cause(error, cause);
  return error;
}

ClientError head_timeout_failure(std::string_view url, bool connected, std::chrono::milliseconds limit) {
  ClientError error;
  error.timeout = true;
  error.connect = !connected;
  error.description = description_for(url, false, false);
  // The same words libcurl uses for its own timeout code, so both kinds of timeout read alike.
  add_cause(error, "Timeout was reached");
  // A limit of 30000 ms reads "30 s", while 1500 ms stays "1500 ms" rather than being rounded.
  add_cause(error, limit.count() % 1000 == 0 ? "no answer head within " + std::to_string(limit.count() / 1000) + " s"
                                             : "no answer head within " + std::to_string(limit.count()) + " ms");
  return error;
}

}  // namespace detail

}  // namespace wardline::client
