// The Responses translation: a body read as a Responses request translates to
// a chat request without fault, and a chat stream gives the same Responses
// events whatever the chunking of its bytes, each a complete event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "types/chat_codec.hpp"
#include "types/responses.hpp"

namespace {

using wardline::types::ResponseIdentity;
using wardline::types::ResponsesRequest;
using wardline::types::ResponsesStreamWriter;

std::string translate(const ResponsesRequest& request, std::string_view stream, const std::vector<std::size_t>& cuts) {
  ResponsesStreamWriter writer(request, ResponseIdentity{"resp_fuzz", 1, "local"});
  std::string out;
  writer.begin(out);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    writer.feed(stream.substr(from, cut - from), out);
    from = cut;
  }
  writer.feed(stream.substr(from), out);
  writer.end(out, 2);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  // The input as a Responses body: its chat form must encode.
  if (auto request = wardline::types::decode_responses_request(input)) {
    const auto translation = wardline::types::to_chat_request(*request, true);
    (void)wardline::types::encode_chat_request(translation.chat);
  }
  // The input as a chat stream: the first byte seeds the cut positions.
  ResponsesRequest request;
  std::uint32_t seed = data[0] | 1U;
  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  while (true) {
    seed = seed * 1103515245U + 12345U;
    at += (seed >> 16) % 97;
    if (at >= input.size()) {
      break;
    }
    cuts.push_back(at);
  }
  const auto whole = translate(request, input, {});
  if (translate(request, input, cuts) != whole || !whole.ends_with("\n\n")) {
    std::abort();
  }
  return 0;
}
