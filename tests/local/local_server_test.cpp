// What each local model server says of itself, in its own words: the kind,
// the model `auto` takes and the context window the budget uses.
#include "local/local_server.hpp"

#include <gtest/gtest.h>

namespace wardline::server {
namespace {

// llama.cpp's llama-server: the file name as id, the trained length under
// "meta" (not the window), the window per slot in /props.
constexpr std::string_view kLlamaModels =
    R"({"object":"list","data":[{"id":"qwen2.5-7b-instruct-q4_k_m.gguf","object":"model","created":1735000000,)"
    R"("owned_by":"llamacpp","meta":{"vocab_type":2,"n_vocab":152064,"n_ctx_train":32768,"n_embd":3584}}]})";
// The window of one slot is 4096, a figure that differs from both the trained length of 32768 in
// the listing and the configured 8192, so the test can tell which one was used.
constexpr std::string_view kLlamaProps =
    R"({"default_generation_settings":{"n_ctx":4096,"n_predict":-1,"temperature":0.8},"total_slots":4,)"
    R"("model_path":"/models/qwen2.5-7b-instruct-q4_k_m.gguf","chat_template":"..."})";
// Ollama: pulled models in /v1/models, loaded ones in /api/ps.
constexpr std::string_view kOllamaModels =
    R"({"object":"list","data":[{"id":"llama3.2:latest","object":"model","created":1734000000,"owned_by":"library"},)"
    R"({"id":"qwen2.5-coder:7b","object":"model","created":1733000000,"owned_by":"library"}]})";
// Only the second of the two pulled models is loaded here, and its context_length of 6144 matches
// neither the default of 4096 nor the configured 8192.
constexpr std::string_view kOllamaPs =
    R"({"models":[{"name":"qwen2.5-coder:7b","model":"qwen2.5-coder:7b","size":6654289920,"digest":"2b0496514337",)"
    R"("details":{"format":"gguf","family":"qwen2","parameter_size":"7.6B","quantization_level":"Q4_K_M"},)"
    R"("expires_at":"2025-01-01T12:05:00Z","size_vram":6654289920,"context_length":6144}]})";
// The same loaded model without context_length: the model can still be chosen from this answer,
// but its window has to come from the default.
constexpr std::string_view kOllamaPsOld =
    R"({"models":[{"name":"qwen2.5-coder:7b","model":"qwen2.5-coder:7b","size":6654289920,)"
    R"("expires_at":"2025-01-01T12:05:00Z","size_vram":6654289920}]})";
// The second entry is an embedding model; `auto` is expected to take the first.
constexpr std::string_view kLmStudioModels =
    R"({"data":[{"id":"qwen2.5-7b-instruct","object":"model","owned_by":"organization_owner"},)"
    R"({"id":"text-embedding-nomic-embed-text-v1.5","object":"model","owned_by":"organization_owner"}],"object":"list"})";
// Here the window stands in the model listing itself, as max_model_len, so no second request is
// needed to learn it.
constexpr std::string_view kVllmModels =
    R"({"object":"list","data":[{"id":"Qwen/Qwen2.5-7B-Instruct","object":"model","created":1735000000,)"
    R"("owned_by":"vllm","root":"Qwen/Qwen2.5-7B-Instruct","parent":null,"max_model_len":32768,"permission":[]}]})";

// Puts together a report from canned answers, with no server involved. An absent optional stands
// for an endpoint that gave no answer.
ServerReport report_of(std::string_view models, std::optional<std::string_view> ps = {},
                       std::optional<std::string_view> props = {}) {
  ServerReport report;
  report.listed = read_models_list(models);
  // The listing gives a first idea of the kind. This has to come before the ps answer is read,
  // which may replace it.
  report.kind = kind_of_listed(report.listed);
  if (ps) {
    // A readable ps answer settles the kind as Ollama, even with no model loaded. One of another
    // shape leaves the kind from the listing and an empty loaded list.
    if (auto loaded = read_ollama_ps(*ps)) {
      report.kind = ServerKind::Ollama;
      report.loaded = std::move(*loaded);
    }
  }
  if (props) {
    report.props_window = read_llamacpp_window(*props);
  }
  return report;
}

// Each case runs a prepared report through describe_server and checks the kind, the model, the
// window and the name of the window's source. The source matters because two rules can give the
// same number.
TEST(LocalServer, EachServerIsToldApartAndItsModelAndWindowRead) {
  struct Case {
    std::string_view name;
    ServerReport report;
    std::string_view configured_model;
    std::uint64_t max_context;
    ServerKind kind;
    std::string_view model;
    std::uint64_t window;
    std::string_view source;
  };
  // The cases trace the order of choice. For `auto`, a loaded Ollama model comes before the first
  // listed one, while a configured name is kept even if another model is loaded; the loaded
  // model's 6144 then doesn't apply and the default 4096 does. For vLLM the smaller figure wins:
  // 32768 against 65536 gives 32768, and against 8192 gives 8192 with the setting as source. A
  // server that tells no window gets the configured one.
  const Case cases[] = {
      {"llama.cpp: the slot's n_ctx, never n_ctx_train", report_of(kLlamaModels, {}, kLlamaProps), "auto", 8192,
       ServerKind::LlamaCpp, "qwen2.5-7b-instruct-q4_k_m.gguf", 4096, "llama.cpp /props"},
      {"llama.cpp without /props", report_of(kLlamaModels), "auto", 8192, ServerKind::LlamaCpp,
       "qwen2.5-7b-instruct-q4_k_m.gguf", 8192, "llm.max_context"},
      {"Ollama: the loaded model, not the first pulled", report_of(kOllamaModels, kOllamaPs), "auto", 8192,
       ServerKind::Ollama, "qwen2.5-coder:7b", 6144, "Ollama /api/ps"},
      {"Ollama without context_length", report_of(kOllamaModels, kOllamaPsOld), "auto", 8192, ServerKind::Ollama,
       "qwen2.5-coder:7b", 4096, "Ollama default 4096"},
      {"Ollama with nothing loaded: the first pulled, its default window", report_of(kOllamaModels, R"({"models":[]})"),
       "auto", 8192, ServerKind::Ollama, "llama3.2:latest", 4096, "Ollama default 4096"},
      {"Ollama, a named model that is not the loaded one", report_of(kOllamaModels, kOllamaPs), "llama3.2:latest", 8192,
       ServerKind::Ollama, "llama3.2:latest", 4096, "Ollama default 4096"},
      {"LM Studio tells no window", report_of(kLmStudioModels), "auto", 8192, ServerKind::LmStudio,
       "qwen2.5-7b-instruct", 8192, "llm.max_context"},
      {"vLLM: max_model_len under a larger llm.max_context", report_of(kVllmModels), "auto", 65536, ServerKind::Vllm,
       "Qwen/Qwen2.5-7B-Instruct", 32768, "vLLM max_model_len"},
      {"vLLM: llm.max_context when it is smaller", report_of(kVllmModels), "auto", 8192, ServerKind::Vllm,
       "Qwen/Qwen2.5-7B-Instruct", 8192, "llm.max_context"},
      {"a server that says nothing of itself", report_of(R"({"data":[{"id":"m","object":"model"}]})"), "mine", 8192,
       ServerKind::Unknown, "mine", 8192, "llm.max_context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info =
        describe_server(c.report, "http://127.0.0.1:1/v1/chat/completions", c.configured_model, c.max_context);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.model, c.model);
    EXPECT_EQ(info.window, c.window);
    EXPECT_EQ(window_source_name(info.window_source), c.source);
    // A server of unknown kind still counts as found, as long as there is a model to ask for.
    EXPECT_TRUE(info.found());
  }
}

// The readers report failure by an empty list or an empty optional, so an error body or plain text
// can be passed to them without a check beforehand. The Ollama error below uses a raw string with
// its own delimiter because its text contains a closing parenthesis followed by a quote, which
// would end a plain one.
TEST(LocalServer, AnswersOfAnotherShapeTellNothing) {
  EXPECT_TRUE(read_models_list(R"({"error":{"code":503,"message":"Loading model"}})").empty());
  EXPECT_TRUE(read_models_list("not json").empty());
  // Entries are dropped one by one when the id is empty, absent or not a string; here that leaves
  // none.
  EXPECT_TRUE(read_models_list(R"({"data":[{"id":""},{"object":"model"},{"id":7}]})").empty());
  // LM Studio answers paths it does not know with an error, llama.cpp with a 404 body.
  EXPECT_FALSE(read_ollama_ps(R"j({"error":"Unexpected endpoint or method. (GET /api/ps)"})j"));
  // The key alone isn't enough: models must be an array, and an object in its place is no Ollama
  // answer.
  EXPECT_FALSE(read_ollama_ps(R"({"models":{}})"));
  // n_ctx counts only inside default_generation_settings, not at the top level.
  EXPECT_FALSE(read_llamacpp_window(R"({"n_ctx":4096})"));
  // A window of zero is taken as no window, so it can't reach the budget as a real limit.
  EXPECT_FALSE(read_llamacpp_window(R"({"default_generation_settings":{"n_ctx":0}})"));
  // Nothing listed: `auto` has no model, and the record is not found.
  EXPECT_FALSE(
      describe_server(report_of(R"({"object":"list","data":[]})"), "http://x/v1/chat/completions", "auto", 8192)
          .found());
}

TEST(LocalServer, TheConfiguredRecordAndTheOrigin) {
  const auto automatic = configured_server("auto", "auto", 8192);
  // With an address of `auto` no server is known yet, so the record isn't found, but it already
  // carries the configured window for use until one is.
  EXPECT_FALSE(automatic.found());
  EXPECT_EQ(automatic.window, 8192u);
  const auto fixed = configured_server("http://127.0.0.1:8081/v1/chat/completions", "m", 2048);
  // A fixed address and a named model are enough to count as found, without asking the server
  // anything.
  EXPECT_TRUE(fixed.found());
  EXPECT_EQ(fixed.window_source, WindowSource::Config);
  // The origin keeps the user and password and drops the path and query, so other endpoints can be
  // appended to it. An address without a path comes back unchanged.
  EXPECT_EQ(url_origin("http://u:p@127.0.0.1:11434/v1/chat/completions?x=1"), "http://u:p@127.0.0.1:11434");
  EXPECT_EQ(url_origin("http://127.0.0.1:1234"), "http://127.0.0.1:1234");
  // Comparing whole vectors fixes the order as well as the entries.
  EXPECT_EQ(usual_local_addresses(),
            (std::vector<std::string>{"http://127.0.0.1:11434", "http://127.0.0.1:1234", "http://127.0.0.1:8081",
                                      "http://127.0.0.1:8090", "http://127.0.0.1:8000"}));
}

}  // namespace
}  // namespace wardline::server
