#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "client/client.hpp"

namespace wardline::client::detail {

// How far a call got before it failed.
struct Phase {
  bool connected = false;      // a connection was established or reused
  bool head_received = false;  // the final response head arrived
  long os_errno = 0;           // CURLINFO_OS_ERRNO
};

// The failure for a libcurl result: the four answers from the code and the
// phase, the description from the phase, and the causes from libcurl's text
// for the code and its error buffer (with the system's reason when libcurl
// left it out).
ClientError curl_failure(CURLcode code, std::string_view error_buffer, Phase phase, std::string_view url);

// A failure that did not come from libcurl (an invalid request, a cancelled
// call), with one cause.
ClientError call_failure(std::string_view url, bool head_received, std::string cause);

// No answer head within `limit` (a time-limit failure); `connected`: a
// connection was ready, so the peer was reached but did not answer.
ClientError head_timeout_failure(std::string_view url, bool connected, std::chrono::milliseconds limit);

}  // namespace wardline::client::detail
