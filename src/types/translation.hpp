#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "types/chat.hpp"

namespace wardline::types {

// A request of another dialect (Responses, Messages) as a chat-completions
// request for the local model. The chat request is also what the router
// classifies: the user's own words are the last user message, the
// instructions the system messages.
struct ChatTranslation {
  ChatCompletionRequest chat;
  // Why the request must not go to the local model, empty when it may: it
  // needs state or tools only the provider has, carries tool history while
  // the local model serves no tools, or holds what has no chat form or a
  // shape the translation does not read. The remote upstream answers it as
  // sent.
  std::string blocked;
  // Tools offered, or tool calls and their results in the history.
  bool uses_tools = false;
};

// Token counts of a local answer, as chat reports them.
struct ChatUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cached = 0;
  std::uint64_t reasoning = 0;
};

// A whole local chat answer in the client's dialect, and the usage it reported.
struct TranslatedAnswer {
  std::string body;
  std::optional<ChatUsage> usage;
};

// What one translated stream may hold: the chat event being read (its lines
// so far, the unfinished one included) and the text of the whole output,
// which the final events may repeat. Past either the stream fails instead of
// growing.
struct StreamLimits {
  std::size_t max_event_bytes = std::size_t{1} << 20;
  std::size_t max_output_bytes = std::size_t{64} << 20;
};

}  // namespace wardline::types
