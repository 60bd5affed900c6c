// Decoding chat requests never crashes, and whatever decodes re-encodes to
// bytes that decode to the same request and hold every key of the input. The same input also exercises the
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

// Optional keys the records name: a null there is an absent field, which
// encoding leaves out.
bool optional_named_key(std::string_view key) {
  for (std::string_view name : {"temperature", "top_p", "max_tokens", "stream", "stream_options", "tools",
                                "tool_choice", "stop", "name", "tool_call_id", "tool_calls", "description",
                                "parameters", "detail", "include_usage", "function"}) {
    if (key == name) {
      return true;
    }
  }
  return false;
}

// Every key of `in` is in `out` with the same shape; numbers may be written
// in another form (32-bit floats), so only their presence counts.
bool keys_kept(const json::Value& in, const json::Value& out) {
  if (in.is_object()) {
    if (!out.is_object()) {
      return false;
    }
    for (const auto& [key, value] : in.as_object()) {
      const json::Value* there = out.find(key);
      if (there == nullptr) {
        if (value.is_null() && optional_named_key(key)) {
          continue;
        }
        return false;
      }
      if (!keys_kept(value, *there)) {
        return false;
      }
    }
    return true;
  }
  if (in.is_array()) {
    if (out.is_object()) {
      return true;  // a record given as the list of its field values is written as an object
    }
    if (!out.is_array() || in.as_array().size() != out.as_array().size()) {
      return false;
    }
    for (std::size_t i = 0; i < in.as_array().size(); ++i) {
      if (!keys_kept(in.as_array()[i], out.as_array()[i])) {
        return false;
      }
    }
    return true;
  }
  if (in.is_number()) {
    return out.is_number() || out.is_null();
  }
  return in == out;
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
  const auto sent = json::parse(body);
  const auto forwarded = json::parse(encoded);
  if (!forwarded || (sent && !keys_kept(*sent, *forwarded))) {
    fail("a key of the request was lost", encoded);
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
