// The CPU cost of classifying one request with each router, at 2 KB and
// 200 KB. The last user message carries what editor agents attach: a context
// block, pasted log lines and fenced code, then the question itself.
//
// "careful, fits" gives the local model a context large enough that the
// request passes the budget gate, so every byte of the last user message is
// read; with the default context a 200 KB request stops at the gate.
// "careful, scored" asks a question no rule decides, so the scorer reads it
// as well.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "intent/careful_classifier.hpp"
#include "intent/classify.hpp"
#include "intent/fast_classifier.hpp"

namespace {

using wardline::types::ChatCompletionRequest;
using wardline::types::ChatMessage;
using wardline::types::MessageRole;

ChatMessage message(MessageRole role, std::string text) { return ChatMessage{role, std::move(text), {}, {}, {}, {}}; }

constexpr std::string_view kShellQuestion =
    "I ran the build and the tests: which command lists hidden files recursively, and what does `-a` do in `ls`?";
constexpr std::string_view kEverydayQuestion =
    "before I go on: roughly how many kilometres is 26.2 miles, and how long does a marathon take on average?";

// The context block fills half the size and the pasted log the rest; without
// the log (`pasted` false) the block fills it all.
ChatCompletionRequest make_request(std::size_t target_bytes, std::string_view question = kShellQuestion,
                                   bool pasted = true) {
  ChatCompletionRequest request;
  request.model = "gpt-4o";
  request.messages.push_back(message(MessageRole::System,
                                     "You are an AI programming assistant inside the user's editor. Keep answers "
                                     "short and put code in fenced blocks with the language."));
  request.messages.push_back(message(MessageRole::User, "what's the shortcut to clear the terminal"));
  request.messages.push_back(message(MessageRole::Assistant, "Press `Ctrl+L`, or run `clear`."));

  const std::size_t budget = target_bytes - 600;
  std::string context = "<environment_details>\n# Current Working Directory (/home/dev/shop) Files\n";
  for (int i = 0; context.size() < (pasted ? budget / 2 : budget); ++i) {
    context += "src/components/feature_" + std::to_string(i) + "/index.test.tsx\n";
  }
  context += "</environment_details>\n\n";
  std::string log;
  for (int i = 0; context.size() + log.size() < budget; ++i) {
    log += "2024-06-02T10:11:" + std::to_string(10 + i % 50) +
           "Z INFO worker-3 request done path=/api/orders status=200 latency_ms=" + std::to_string(i % 97) + "\n";
  }
  std::string text = pasted ? context + log + "\n```\nls -la ~/.config\n```\n" + std::string(question)
                            : context + std::string(question);
  request.messages.push_back(message(MessageRole::User, std::move(text)));
  return request;
}

std::size_t request_bytes(const ChatCompletionRequest& request) {
  std::size_t total = 0;
  for (const auto& m : request.messages) {
    total += std::get<std::string>(*m.content).size();
  }
  return total;
}

void BM_Keywords(benchmark::State& state) {
  const auto request = make_request(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) {
    benchmark::DoNotOptimize(wardline::intent::FastClassifier::classify_fast(request.messages));
  }
  state.counters["bytes"] = static_cast<double>(request_bytes(request));
}

// The keyword router as the chat roads call it now, through the dispatcher.
void BM_KeywordsDispatched(benchmark::State& state) {
  const auto request = make_request(static_cast<std::size_t>(state.range(0)) * 1024);
  const wardline::config::Config config;
  for (auto _ : state) {
    benchmark::DoNotOptimize(wardline::intent::classify(config, request));
  }
  state.counters["bytes"] = static_cast<double>(request_bytes(request));
}

void BM_Careful(benchmark::State& state) {
  const auto request = make_request(static_cast<std::size_t>(state.range(0)) * 1024);
  const wardline::intent::CarefulLimits limits{6144, false};  // llm.max_context 8192
  for (auto _ : state) {
    benchmark::DoNotOptimize(wardline::intent::classify_careful(request, limits));
  }
  state.counters["bytes"] = static_cast<double>(request_bytes(request));
}

void BM_CarefulFits(benchmark::State& state) {
  const auto request = make_request(static_cast<std::size_t>(state.range(0)) * 1024);
  const wardline::intent::CarefulLimits limits{1 << 20, false};
  const auto decided = wardline::intent::classify_careful(request, limits);
  for (auto _ : state) {
    benchmark::DoNotOptimize(wardline::intent::classify_careful(request, limits));
  }
  state.counters["bytes"] = static_cast<double>(request_bytes(request));
  state.SetLabel(decided.reason);
}

void BM_CarefulScored(benchmark::State& state) {
  const auto request = make_request(static_cast<std::size_t>(state.range(0)) * 1024, kEverydayQuestion, false);
  const wardline::intent::CarefulLimits limits{1 << 20, false};
  const auto decided = wardline::intent::classify_careful(request, limits);
  for (auto _ : state) {
    benchmark::DoNotOptimize(wardline::intent::classify_careful(request, limits));
  }
  state.counters["bytes"] = static_cast<double>(request_bytes(request));
  state.SetLabel(decided.reason);
}

}  // namespace

BENCHMARK(BM_Keywords)->Arg(2)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeywordsDispatched)->Arg(2)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Careful)->Arg(2)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CarefulFits)->Arg(2)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CarefulScored)->Arg(2)->Arg(200)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
