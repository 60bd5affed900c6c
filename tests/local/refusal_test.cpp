/*
 * Checks how a local model server's refusal is sorted into overflow, loading or other, and which
 * context window is read out of it. Whole answers are classified by status and body together,
 * error events within a stream by their body alone. Both tests run tables of sample bodies through
 * the same comparison of verdict and window. The near misses matter as much as the hits, since
 * they hold the recognition to error messages and keep it off ordinary text that uses the same
 * words.
 */
#include "local/refusal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace wardline::local {
namespace {

constexpr auto kOverflow = LocalRefusal::Overflow;
constexpr auto kLoading = LocalRefusal::Loading;
constexpr auto kOther = LocalRefusal::Other;

// The window defaults to empty, and a case that leaves it out still checks it: the classifier must
// then report no window at all.
struct Case {
  std::string_view name;
  unsigned status;
  std::string_view body;
  LocalRefusal want;
  std::optional<std::uint64_t> window = std::nullopt;
};

// Compares both halves of the verdict, so a right refusal with a wrong or invented window fails
// too.
void check(const Case& c, const LocalVerdict& got) {
  EXPECT_EQ(got.refusal, c.want);
  EXPECT_EQ(got.context_window, c.window);
}

TEST(LocalRefusal, RecognisesHowEachServerRefusesAnAnswer) {
  // Where a message holds several numbers, the window must be the server's limit, not the
  // request's size: 4096 out of "5120 tokens" and "4096 tokens", or the first of the four figures
  // in vLLM's text. The max_tokens case is an overflow without a window, as its 4096 limits the
  // answer, not the context. The same words count for nothing in a 200 answer or in a field other
  // than the message, and "Loading model" counts only with status 503.
  const Case cases[] = {
      {"llama.cpp overflow", 400,
       R"({"error":{"code":400,"message":"request (5120 tokens) exceeds the available context size (4096 tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":5120,"n_ctx":4096}})",
       kOverflow, 4096},
      {"llama.cpp overflow, window only in the message", 400,
       R"({"error":{"code":400,"message":"request (9000 tokens) exceeds the available context size (8192 tokens), try increasing it","type":"invalid_request_error"}})",
       kOverflow, 8192},
      {"llama.cpp overflow named by its type alone", 400,
       R"({"error":{"code":400,"message":"request too large","type":"exceed_context_size_error","n_ctx":2048}})",
       kOverflow, 2048},
      {"llama.cpp loading", 503, R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
       kLoading},
      {"Ollama overflow, native form", 400, R"({"error":"the prompt is longer than the context length"})", kOverflow},
      {"Ollama overflow, OpenAI form", 400,
       R"({"error":{"message":"the prompt is longer than the context length","type":"invalid_request_error","param":null,"code":null}})",
       kOverflow},
      {"vLLM overflow", 400,
       R"({"object":"error","message":"This model's maximum context length is 4096 tokens. However, you requested 5000 tokens (4000 in the messages, 1000 in the completion). Please reduce the length of the messages or completion.","type":"BadRequestError","param":null,"code":400})",
       kOverflow, 4096},
      {"vLLM overflow, newer wording", 400,
       R"({"object":"error","message":"This model's maximum context length is 32768 tokens. However, your request has 40000 input tokens. Please reduce the length of the input messages.","type":"BadRequestError","param":null,"code":400})",
       kOverflow, 32768},
      {"OpenAI code", 400,
       R"({"error":{"message":"Too many tokens.","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})",
       kOverflow},
      {"plain text", 400, "Input does not fit in context length", kOverflow},

      // Near misses: a context named for something else, or not an error.
      {"a field named context", 400,
       R"({"error":{"code":400,"message":"invalid 'context' field","type":"invalid_request_error"}})", kOther},
      {"model not found", 400, R"({"error":"model 'llama3' not found, try pulling it first"})", kOther},
      {"context length setting", 400, R"({"error":"num_ctx: context length must be at least 1"})", kOther},
      // An answer asked longer than the server allows: the remote upstream takes it.
      {"max_tokens over a limit", 400,
       R"({"error":{"message":"max_tokens exceeds the limit of 4096","type":"invalid_request_error"}})", kOverflow},
      {"maximum context length without a figure", 400,
       R"({"error":{"message":"set the maximum context length in the model's settings"}})", kOther},
      {"the words outside the message", 400,
       R"({"error":{"message":"bad request","param":"exceeds the available context size"}})", kOther},
      {"an answer that talks of it", 200,
       R"({"choices":[{"message":{"role":"assistant","content":"The request exceeds the available context size (4096 tokens)."}}]})",
       kOther},
      {"loading said with another status", 500,
       R"({"error":{"code":500,"message":"Loading model","type":"server_error"}})", kOther},
      {"503 for another reason", 503,
       R"({"error":{"code":503,"message":"no slot available","type":"unavailable_error"}})", kOther},
      {"empty body", 400, "", kOther},
  };
  for (const auto& c : cases) {
    // Many cases share a status and a verdict, so the trace is what tells which body failed.
    SCOPED_TRACE(c.name);
    check(c, classify_local_answer(c.status, c.body));
  }
}

TEST(LocalRefusal, RecognisesAnOverflowInAStreamsErrorEvent) {
  // The status stays at 200 in these cases and isn't passed on, as the event classifier takes only
  // the body. LM Studio wraps another engine's error as escaped JSON inside its message, so the
  // 4096 has to be found within that string. In the shortened case the inner JSON is incomplete
  // and can't be parsed, yet its error type is enough for an overflow, without a window.
  const Case cases[] = {
      {"LM Studio, older", 200, R"({"error":{"message":"Input does not fit in context length"}})", kOverflow},
      {"LM Studio, passing llama.cpp's error on", 200,
       R"({"error":{"message":"Engine protocol predict request returned 400: {\"error\":{\"code\":400,\"message\":\"request (5000 tokens) exceeds the available context size (4096 tokens), try increasing it\",\"type\":\"exceed_context_size_error\",\"n_prompt_tokens\":5000,\"n_ctx\":4096}}"},"message":"Engine protocol predict request returned 400"})",
       kOverflow, 4096},
      {"LM Studio, the passed-on error cut short", 200,
       R"({"error":{"message":"Engine protocol predict request returned 400: {\"error\":{\"code\":400,\"type\":\"exceed_context_size_error\""}})",
       kOverflow},
      {"another engine failure", 200,
       R"({"error":{"message":"Engine protocol predict request returned 500: {\"error\":{\"message\":\"context creation failed\"}}"}})",
       kOther},
      {"a content chunk", 200, R"({"choices":[{"delta":{"content":"longer than the context length"}}]})", kOther},
      {"no JSON", 200, "[DONE]", kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c, classify_error_event(c.body));
    // The yes-or-no form has to agree with the full classifier on every case, including the chunk
    // whose content merely mentions the context length and the text that isn't JSON.
    EXPECT_EQ(is_overflow_event(c.body), c.want == kOverflow);
  }
}

}  // namespace
}  // namespace wardline::local
