// The SSE usage scanner gives the same reports whatever the chunking of the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "sse/scanner.hpp"

namespace {

using wardline::sse::UsageScanner;

struct Totals {
  std::uint64_t reports = 0, prompt = 0, completion = 0;
  bool operator==(const Totals&) const = default;
};

Totals scan(std::string_view stream, const std::vector<std::size_t>& cuts) {
  UsageScanner scanner;
  Totals totals;
  auto on_usage = [&](const UsageScanner::Usage& u) {
    ++totals.reports;
    totals.prompt += u.prompt_tokens;
    totals.completion += u.completion_tokens;
  };
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    scanner.feed(stream.substr(from, cut - from), on_usage);
    from = cut;
  }
  scanner.feed(stream.substr(from), on_usage);
  return totals;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  // The first byte seeds the cut positions; the rest is the stream.
  std::uint32_t seed = data[0] | 1U;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  while (true) {
    seed = seed * 1103515245U + 12345U;
    at += (seed >> 16) % 97;
    if (at >= stream.size()) {
      break;
    }
    cuts.push_back(at);
  }
  if (!(scan(stream, cuts) == scan(stream, {}))) {
    std::abort();
  }
  return 0;
}
