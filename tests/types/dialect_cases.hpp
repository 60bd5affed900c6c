#pragma once

// What the tests of the dialect translations (Responses, Messages) share.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "types/chat_codec.hpp"
#include "types/translation.hpp"

namespace wardline::types::dialect_test {

inline json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A request body decoded by `decode` (decode_responses_request, ...).
template <class Decode>
auto decoded_with(Decode decode, std::string_view body) {
  auto r = decode(body);
  EXPECT_TRUE(r.has_value()) << body;
  return r ? std::move(*r) : std::remove_cvref_t<decltype(*r)>{};
}

// One request body and the chat body it becomes (compared as parsed JSON),
// or the reason it stays remote.
struct TranslationCase {
  std::string name;
  std::string body;
  std::string chat = {};     // empty when blocked
  std::string blocked = {};  // a part of the reason
  bool supports_tools = true;
};

inline void expect_translation(const ChatTranslation& translation, const TranslationCase& c) {
  if (c.chat.empty()) {
    EXPECT_NE(translation.blocked.find(c.blocked), std::string::npos)
        << "reason: \"" << translation.blocked << "\", want a part \"" << c.blocked << "\"";
    return;
  }
  EXPECT_EQ(translation.blocked, "");
  EXPECT_EQ(parsed(encode_chat_request(translation.chat)), parsed(c.chat)) << encode_chat_request(translation.chat);
}

// The events of a stream, parsed: (event line's type, data, whose "type" is
// the same).
inline std::vector<std::pair<std::string, json::Value>> events_of(std::string_view sse) {
  std::vector<std::pair<std::string, json::Value>> out;
  while (!sse.empty()) {
    const auto end = sse.find("\n\n");
    EXPECT_NE(end, std::string_view::npos) << "an event without its blank line: " << sse;
    if (end == std::string_view::npos) {
      break;
    }
    const auto block = sse.substr(0, end);
    sse.remove_prefix(end + 2);
    const auto newline = block.find('\n');
    EXPECT_TRUE(block.starts_with("event: "));
    EXPECT_TRUE(block.substr(newline + 1).starts_with("data: "));
    out.emplace_back(std::string(block.substr(7, newline - 7)), parsed(block.substr(newline + 7)));
    EXPECT_EQ(out.back().second.as_object().at("type"), json::Value(out.back().first));
  }
  return out;
}

// A chat stream chunk whose first choice has `delta`.
inline std::string chunk(std::string_view delta, std::string_view finish = "null") {
  return std::string(R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":)") +
         std::string(delta) + R"(,"finish_reason":)" + std::string(finish) + "}]}\n\n";
}

}  // namespace wardline::types::dialect_test
