// The HTTP/1.1 request parser fed the way the session feeds it: whatever the
// parser leaves unconsumed is offered again with the next bytes. The input's
// first bytes choose where the reads end; the rest is the request. However
// the request is split, it must parse as it does whole, and the head limits
// must hold: a completed head is never over its byte or field limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http1_parser.hpp"

namespace {

using namespace wardline::http;
namespace bhttp = boost::beast::http;

// Small limits, so that short inputs reach them.
constexpr std::size_t kMaxHead = 512;
constexpr std::size_t kMaxFields = 8;
constexpr std::size_t kMaxBody = 1024;
constexpr std::size_t kBoundaryBytes = 8;

struct Outcome {
  Request request;
  boost::system::error_code ec;
  std::size_t head_bytes = 0;
  bool header_done = false;
  bool done = false;
};

// Parses `input` in reads whose sizes cycle through `sizes` (1 to 64 bytes each).
Outcome parse(std::string_view input, std::string_view sizes) {
  Outcome out;
  detail::RequestParser parser(out.request, kMaxHead, kMaxBody, kMaxFields);
  std::string buffered;
  std::size_t offset = 0;
  std::size_t read = 0;
  while (!parser.is_done() && !out.ec && offset < input.size()) {
    const std::size_t want =
        sizes.empty() ? input.size() : 1 + static_cast<unsigned char>(sizes[read++ % sizes.size()]) % 64;
    const std::size_t n = std::min(want, input.size() - offset);
    buffered.append(input.substr(offset, n));
    offset += n;
    // As the session does: parse while the parser takes bytes.
    while (!buffered.empty() && !parser.is_done()) {
      boost::system::error_code ec;
      const std::size_t used = parser.feed(buffered, ec);
      buffered.erase(0, used);
      if (ec == bhttp::error::need_more) {
        break;
      }
      if (ec) {
        out.ec = ec;
        break;
      }
      if (used == 0) {
        break;
      }
    }
  }
  // What the session would go on with: a parser that failed refused the request.
  out.head_bytes = parser.head_bytes();
  out.header_done = parser.is_header_done() && !out.ec;
  out.done = parser.is_done() && !out.ec;
  return out;
}

bool same(const Request& a, const Request& b) {
  if (a.method != b.method || a.target != b.target || a.body != b.body || a.headers.size() != b.headers.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.headers.size(); ++i) {
    if (a.headers.fields()[i].name != b.headers.fields()[i].name ||
        a.headers.fields()[i].value != b.headers.fields()[i].value) {
      return false;
    }
  }
  return true;
}

void check_limits(const Outcome& o) {
  if (o.header_done && (o.head_bytes > kMaxHead || o.request.headers.size() > kMaxFields)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kBoundaryBytes) {
    return 0;
  }
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::string_view sizes = all.substr(0, kBoundaryBytes);
  const std::string_view input = all.substr(kBoundaryBytes);
  const Outcome whole = parse(input, {});
  const Outcome split = parse(input, sizes);
  check_limits(whole);
  check_limits(split);
  const bool whole_over = whole.ec == bhttp::error::header_limit;
  const bool split_over = split.ec == bhttp::error::header_limit;
  if (whole.done != split.done || (whole.done && !same(whole.request, split.request)) ||
      (whole.done && split_over) || (split.done && whole_over)) {
    std::abort();
  }
  return 0;
}
