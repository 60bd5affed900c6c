#pragma once

// What the road tests of the translated dialects (Responses, Messages) share:
// the local server's chat answers, whole and streamed, and the reading of the
// events a translated stream sends.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "support/fake_peer.hpp"

namespace wardline::server::testing {

using test::ScriptedResponse;

inline ScriptedResponse local_whole() {
  return ScriptedResponse::json(
      200, R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"qwen","choices":[{"index":0,)"
           R"("message":{"role":"assistant","content":"Use ls -la."},"finish_reason":"stop"}],)"
           R"("usage":{"prompt_tokens":11,"completion_tokens":4,"total_tokens":15}})");
}

inline std::string delta(std::string_view text) {
  return fmt::format(
      R"(data: {{"id":"c","object":"chat.completion.chunk","choices":[{{"index":0,"delta":{{"content":"{}"}},"finish_reason":null}}]}})"
      "\n\n",
      text);
}

inline const std::string kFinish = R"(data: {"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                                   "\n\n"
                                   R"(data: {"id":"c","choices":[],"usage":{"prompt_tokens":11,"completion_tokens":4}})"
                                   "\n\ndata: [DONE]\n\n";

inline json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The event types of a translated stream, in order.
inline std::vector<std::string> event_types(std::string_view sse) {
  std::vector<std::string> out;
  for (std::size_t at = sse.find("event: "); at != std::string_view::npos; at = sse.find("event: ", at + 1)) {
    const auto end = sse.find('\n', at);
    out.emplace_back(sse.substr(at + 7, end - at - 7));
  }
  return out;
}

// The data of the last event of that type.
inline json::Value last_event(std::string_view sse, std::string_view type) {
  const auto at = sse.rfind(fmt::format("event: {}\ndata: ", type));
  if (at == std::string_view::npos) {
    return {};
  }
  const auto start = sse.find("data: ", at) + 6;
  return parsed(sse.substr(start, sse.find('\n', start) - start));
}

}  // namespace wardline::server::testing
