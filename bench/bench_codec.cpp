// Decode + encode of chat requests and the usage scan of answers, each beside
// nlohmann::json parse + dump of the same bytes.
//
// The allocator is set up as the wardline program sets it (large bodies stay
// in the heap); with glibc's defaults the 200 KB case mostly measures page
// faults, the heap top being returned to the kernel after every iteration.
// Pass --default-malloc to measure that.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>
#include <string_view>
#include <nlohmann/json.hpp>
#include <string>

#include "json/usage_scan.hpp"
#include "types/chat_codec.hpp"

namespace {

// A conversation of an editor agent: a system prompt, tools, and turns of
// code-laden text with quotes, line feeds and some non-ASCII text.
std::string make_request(std::size_t target_bytes) {
  std::string body = R"({"model":"gpt-4o","messages":[{"role":"system","content":"You are a coding assistant.\n)"
                     R"(Answer briefly and show code in fenced blocks."})";
  const std::string user_turn =
      R"(,{"role":"user","content":"Why does this fail?\n\n```cpp\nint main() {\n  std::string s = \"h\u00e9llo\";\n)"
      R"(  return s.size() > 3 ? 0 : 1;\n}\n```\nThe compiler says: \"no member named 'size'\"."})";
  const std::string assistant_turn =
      R"(,{"role":"assistant","content":"You need `#include <string>`; without it `std::string` is incomplete. )"
      R"(Add it at the top \u2014 then `s.size()` resolves.","name":"helper"})";
  const std::string tool_turn =
      R"(,{"role":"assistant","content":"","tool_calls":[{"id":"call_abc123","type":"function","function":)"
      R"({"name":"read_file","arguments":"{\"path\":\"src/main.cpp\",\"lines\":[1,40]}"}}]},)"
      R"({"role":"tool","tool_call_id":"call_abc123","content":"#include <iostream>\nint main() {}\n"})";
  const std::string tail =
      R"(],"temperature":0.2,"top_p":0.95,"max_tokens":1024,"stream":false,"tools":[{"type":"function",)"
      R"("function":{"name":"read_file","description":"Read a file of the workspace","parameters":{"type":"object",)"
      R"("properties":{"path":{"type":"string","description":"Relative path"},"lines":{"type":"array",)"
      R"("items":{"type":"integer"},"minItems":2,"maxItems":2}},"required":["path"]}}}],"tool_choice":"auto",)"
      R"("user":"dev-7","seed":42})";
  // Counting tail in the test makes the finished body at least target_bytes long; it overshoots by
  // less than one turn once a turn has been added.
  for (std::size_t turn = 0; body.size() + tail.size() < target_bytes; ++turn) {
    // The cycle is user, tool call with its result, assistant. Each turn opens with a comma, which
    // is valid because the system message precedes them all.
    body += turn % 3 == 0 ? user_turn : turn % 3 == 1 ? tool_turn : assistant_turn;
  }
  return body + tail;
}

// Builds a completion whose usage object follows the whole content, so a front-to-back reader
// passes the long text before it meets the numbers. The 400 bytes leave room for the envelope; a
// target of 400 or less gives empty content. BM_UsageScan checks for the prompt_tokens value 1234,
// so change both together.
std::string make_answer(std::size_t target_bytes) {
  std::string content;
  while (content.size() + 400 < target_bytes) {
    content +=
        R"(Here is the fix:\n\n```cpp\n#include <string>\nint main() { std::string s = \"h\u00e9llo\"; }\n```\n)";
  }
  return R"({"id":"chatcmpl-9","object":"chat.completion","created":1718000000,"model":"gpt-4o",)"
         R"("choices":[{"index":0,"message":{"role":"assistant","content":")" +
         content +
         R"("},"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":1234,"completion_tokens":567,)"
         R"("total_tokens":1801},"system_fingerprint":"fp_1"})";
}

// Both bodies are built on the first call, whichever size is asked for, and later calls return the
// same strings. Callers fetch the reference before their timed loop, so the building is not
// measured.
const std::string& request_of(std::int64_t kb) {
  static const std::string small = make_request(2 * 1024);
  static const std::string large = make_request(200 * 1024);
  return kb <= 2 ? small : large;
}

void BM_DecodeEncode(benchmark::State& state) {
  const std::string& body = request_of(state.range(0));
  for (auto _ : state) {
    auto request = wardline::types::decode_chat_request(body);
    // SkipWithError does not leave the loop by itself, hence the return after it.
    if (!request) {
      state.SkipWithError(request.error().message.c_str());
      return;
    }
    std::string out = wardline::types::encode_chat_request(*request);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts input bytes, as in the nlohmann case, so the two rates compare directly even
  // if their outputs differ in length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The decoded request is destroyed at the end of each iteration, so the time includes freeing it.
void BM_Decode(benchmark::State& state) {
  const std::string& body = request_of(state.range(0));
  for (auto _ : state) {
    auto request = wardline::types::decode_chat_request(body);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_Encode(benchmark::State& state) {
  const std::string& body = request_of(state.range(0));
  // Decoded once ahead of the loop, so that only encoding is timed.
  const auto request = wardline::types::decode_chat_request(body);
  for (auto _ : state) {
    std::string out = wardline::types::encode_chat_request(*request);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_NlohmannParseDump(benchmark::State& state) {
  const std::string& body = request_of(state.range(0));
  for (auto _ : state) {
    auto value = nlohmann::json::parse(body);
    std::string out = value.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_UsageScan(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static keeps the answer from being rebuilt.
  static const std::string answer = make_answer(10 * 1024);
  for (auto _ : state) {
    auto scan = wardline::json::scan_usage(answer);
    // Guards against timing a scan that gave up early: a wrong result stops the benchmark instead
    // of reporting a fast time.
    if (!scan.is_json || scan.prompt_tokens != 1234u) {
      state.SkipWithError("usage not found");
      return;
    }
    benchmark::DoNotOptimize(scan);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}

void BM_NlohmannUsage(benchmark::State& state) {
  static const std::string answer = make_answer(10 * 1024);
  for (auto _ : state) {
    // The baseline builds a tree of the whole answer to read a single number from it.
    auto value = nlohmann::json::parse(answer);
    std::uint64_t prompt = value["usage"]["prompt_tokens"].get<std::uint64_t>();
    benchmark::DoNotOptimize(prompt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}

}  // namespace

// The arguments are sizes in KB, which request_of maps to its two bodies.
BENCHMARK(BM_DecodeEncode)->Arg(2)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannParseDump)->Arg(2)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode)->Arg(2)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode)->Arg(2)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsageScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannUsage)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  bool default_malloc = false;
  // The flag may stand anywhere among the library's own options. It stays in argv, and main does
  // not ask the library to report arguments it does not know.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--default-malloc") {
      default_malloc = true;
    }
  }
  if (!default_malloc) {
    // Blocks below 4 MiB now come from the heap instead of separate mappings, and up to 64 MiB of
    // free heap top is kept. This must precede the first benchmark, or early iterations would run
    // under other settings.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
