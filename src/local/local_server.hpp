#pragma once

// Which local model server answers, the model it serves and the context
// window it really uses: found at the usual addresses when `llm.endpoint` is
// "auto", read from the server's own answers in every case. The readers of
// the servers' answers are pure; `complete_report` and `discover` make the calls.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"

namespace wardline::server {

// `llm.endpoint` and `llm.model` set to this are found at run time.
inline constexpr std::string_view kAutoSetting = "auto";

// The kinds of local model server wardline tells apart.
enum class ServerKind : std::uint8_t {
  Unknown,   // answers the OpenAI paths, says nothing of itself
  Ollama,    // its /api/ps answers with a "models" list
  LmStudio,  // its models are "owned_by" "organization_owner"
  LlamaCpp,  // llama.cpp's llama-server: "owned_by" "llamacpp"
  Vllm,      // "owned_by" "vllm"
};
// "unknown", "Ollama", "LM Studio", "llama.cpp", "vLLM".
std::string_view server_kind_name(ServerKind kind);

// Where the context window in use comes from.
enum class WindowSource : std::uint8_t {
  Config,         // llm.max_context: the server told none, or a larger one
  LlamaCppProps,  // llama.cpp's /props default_generation_settings.n_ctx (a slot's window)
  OllamaPs,       // the loaded model's context_length in Ollama's /api/ps
  OllamaDefault,  // Ollama with nothing said of the model: its default num_ctx
  VllmModelLen,   // vLLM's max_model_len in its models list
};
// "llm.max_context", "llama.cpp /props", "Ollama /api/ps", "Ollama default 4096", "vLLM max_model_len".
std::string_view window_source_name(WindowSource source);

// The window Ollama gives a model loaded without a num_ctx of its own; it
// drops the oldest messages of a longer conversation without a word.
inline constexpr std::uint64_t kOllamaDefaultWindow = 4096;

// What wardline knows of the local model server. Endpoint and model are empty
// while `auto` has found nothing: the router sends nothing local then.
struct LocalServerInfo {
  std::string endpoint;  // the chat-completions URL requests go to
  std::string model;     // the name requests go out with, and that names the local model
  ServerKind kind = ServerKind::Unknown;
  // The window the local budget uses: the server's, when it told one no
  // larger than llm.max_context, else llm.max_context.
  std::uint64_t window = 0;
  WindowSource window_source = WindowSource::Config;
  // The window the server told, when it told one.
  std::optional<std::uint64_t> server_window;

  bool found() const { return !endpoint.empty() && !model.empty(); }
  bool operator==(const LocalServerInfo&) const = default;
};

// One entry of a GET /v1/models answer.
struct ListedModel {
  std::string id;
  std::string owned_by;
  std::optional<std::uint64_t> max_model_len;  // vLLM's
};
// One loaded model of Ollama's GET /api/ps answer.
struct LoadedModel {
  std::string name;
  std::optional<std::uint64_t> context_length;
};

// The entries of an OpenAI models list with a string "id"; none for any other answer.
std::vector<ListedModel> read_models_list(std::string_view body);
// The kind the entries' "owned_by" names: llama.cpp, vLLM, LM Studio, else Unknown.
ServerKind kind_of_listed(const std::vector<ListedModel>& listed);
// Ollama's loaded models; none when the answer is no /api/ps answer (an
// object with a "models" list).
std::optional<std::vector<LoadedModel>> read_ollama_ps(std::string_view body);
// llama.cpp's window per slot: default_generation_settings.n_ctx of /props.
std::optional<std::uint64_t> read_llamacpp_window(std::string_view props_body);

// What a server said of itself.
struct ServerReport {
  ServerKind kind = ServerKind::Unknown;
  std::vector<ListedModel> listed;
  std::vector<LoadedModel> loaded;            // Ollama's
  std::optional<std::uint64_t> props_window;  // llama.cpp's
};

// The record of a server at `endpoint`: the model is `configured_model`
// unless that is "auto" (then Ollama's first loaded model, else the first
// listed, else none), the window min(the server's, max_context).
LocalServerInfo describe_server(const ServerReport& report, std::string endpoint, std::string_view configured_model,
                                std::uint64_t max_context);

// The record before the server said anything: the endpoint and model as
// configured (empty where "auto"), the window max_context.
LocalServerInfo configured_server(std::string_view endpoint, std::string_view model, std::uint64_t max_context);

// "scheme://authority" of a URL.
std::string url_origin(std::string_view url);

// The addresses `llm.endpoint: auto` tries, in order: Ollama (11434), LM
// Studio (1234), llama.cpp (8081, 8090; its own 8080 is wardline's), vLLM (8000).
std::vector<std::string> usual_local_addresses();

// What the server at `origin` is, from its models list (`models_body`) and
// what that leads to ask: Ollama's /api/ps when it lists models and
// "owned_by" told no kind, llama.cpp's /props. A question that fails leaves its part out.
boost::asio::awaitable<ServerReport> complete_report(const client::HttpClient& client, std::string origin,
                                                     std::string_view models_body, std::chrono::milliseconds timeout);

// The body of a 2xx answer to a GET of `url`, or why there is none.
boost::asio::awaitable<std::expected<std::string, std::string>> get_body(const client::HttpClient& client,
                                                                         std::string url,
                                                                         std::chrono::milliseconds timeout);

// The first of `origins` whose models list names a model, described; none
// when no server there lists one.
boost::asio::awaitable<std::optional<LocalServerInfo>> discover(const client::HttpClient& client,
                                                                std::vector<std::string> origins,
                                                                std::string configured_model, std::uint64_t max_context,
                                                                std::chrono::milliseconds timeout);

// "llama.cpp at http://127.0.0.1:8081/v1/chat/completions, model m, context window 4096 (llama.cpp /props)",
// the URL's user information masked.
std::string describe_found(const LocalServerInfo& info);

}  // namespace wardline::server
