// Decoding chat requests never crashes, and whatever decodes re-encodes to
// bytes that decode to the same request. The same input also exercises the
// JSON reader, writer and usage scan against each other.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/usage_scan.hpp"
#include "json/value.hpp"
#include "types/chat_codec.hpp"

namespace {

using namespace wardline;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Encoding writes a non-finite 32-bit float as null, which reads back as an
// absent field: the request the encoded bytes stand for.
types::ChatCompletionRequest as_encoded(types::ChatCompletionRequest r) {
  if (r.temperature && !std::isfinite(*r.temperature)) {
    r.temperature.reset();
  }
  if (r.top_p && !std::isfinite(*r.top_p)) {
    r.top_p.reset();
  }
  return r;
}

void check_chat(std::string_view body) {
  auto first = types::decode_chat_request(body);
  if (!first) {
    if (first.error().message.find(" at line ") == std::string::npos) {
      fail("failure without position", first.error().message);
    }
    return;
  }
  const std::string encoded = types::encode_chat_request(*first);
  auto second = types::decode_chat_request(encoded);
  if (!second) {
    fail("encoded request does not decode", second.error().message + "\n" + encoded);
  }
  const auto expected = as_encoded(std::move(*first));
  if (!(*second == expected)) {
    fail("decoded request differs after a round trip", encoded);
  }
  if (types::encode_chat_request(*second) != types::encode_chat_request(expected)) {
    fail("second encoding differs", encoded);
  }
}

void check_json(std::string_view body) {
  const auto value = json::parse(body);
  const auto scan = json::scan_usage(body);
  if (value.has_value() != scan.is_json) {
    fail("usage scan and parser disagree on validity", body);
  }
  if (!value) {
    return;
  }
  const json::Value* usage = value->find("usage");
  auto count = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const json::Value* v = usage != nullptr ? usage->find(key) : nullptr;
    if (v != nullptr && std::holds_alternative<std::uint64_t>(v->storage())) {
      return std::get<std::uint64_t>(v->storage());
    }
    return std::nullopt;
  };
  if (count("prompt_tokens") != scan.prompt_tokens || count("completion_tokens") != scan.completion_tokens) {
    fail("usage scan and parser disagree on the counts", body);
  }
  const std::string written = json::write(*value);
  const auto again = json::parse(written);
  if (!again || !(*again == *value) || json::write(*again) != written) {
    fail("written value does not read back", written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_chat(body);
  check_json(body);
  return 0;
}
