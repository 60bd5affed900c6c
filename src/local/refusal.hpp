#pragma once

// How local model servers refuse a request: llama.cpp's llama-server,
// Ollama, LM Studio and vLLM each say "too long for my context" and "still
// loading" in words of their own. The classification is pure: the roads
// decide what a refusal means for the request.

#include <cstdint>
#include <optional>
#include <string_view>

namespace wardline::local {

enum class LocalRefusal {
  Overflow,  // the request does not fit the model's context window
  Loading,   // the server is still loading the model
  Other,     // an answer, or an error of any other kind
};

struct LocalVerdict {
  LocalRefusal refusal = LocalRefusal::Other;
  // On an overflow, the context window in tokens, when the server stated it
  // (llama.cpp's n_ctx, vLLM's "maximum context length is N tokens").
  std::optional<std::uint64_t> context_window;

  bool operator==(const LocalVerdict&) const = default;
};

// An answer's status and body as the local server sent them. Overflow takes
// an error status (400 and up) whose error says the request exceeds the
// context: in its message, its type (llama.cpp's "exceed_context_size_error")
// or its code ("context_length_exceeded"); an error that merely mentions a
// context ("invalid 'context' field") is Other. Loading takes a 503 whose
// message says the model is loading. A body that is no JSON is read as the
// message itself.
LocalVerdict classify_local_answer(unsigned status, std::string_view body);

// The data of an error event inside a stream whose head said 200, as LM
// Studio sends one instead of content when the input does not fit.
LocalVerdict classify_error_event(std::string_view sse_data);

inline bool is_overflow_event(std::string_view sse_data) {
  return classify_error_event(sse_data).refusal == LocalRefusal::Overflow;
}

}  // namespace wardline::local
