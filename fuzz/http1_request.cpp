// The HTTP/1.1 request parser fed the way the session feeds it: whatever the
// parser leaves unconsumed is offered again with the next bytes. Feeding the
// input in small pieces must give the same request as feeding it whole.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "http/http1_parser.hpp"

namespace {

using namespace wardline::http;
namespace bhttp = boost::beast::http;

struct Outcome {
  Request request;
  boost::system::error_code ec;
  bool header_done = false;
  bool done = false;
};

Outcome parse(std::string_view input, std::size_t piece) {
  Outcome out;
  detail::RequestParser parser(out.request, 4096, 64 * 1024);
  std::string buffered;
  std::size_t offset = 0;
  while (!parser.is_done() && !out.ec) {
    if (offset == input.size()) {
      break;
    }
    const std::size_t n = std::min(piece, input.size() - offset);
    buffered.append(input.substr(offset, n));
    offset += n;
    while (!buffered.empty() && !parser.is_done()) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(buffered.data(), buffered.size()), ec);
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
  out.header_done = parser.is_header_done();
  out.done = parser.is_done();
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::size_t piece = 1 + data[0] % 32;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = parse(input, input.size());
  const Outcome split = parse(input, piece);
  if (whole.done != split.done || (whole.done && !same(whole.request, split.request))) {
    std::abort();
  }
  return 0;
}
