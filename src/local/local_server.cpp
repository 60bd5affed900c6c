/*
 * Works out which model server answers at an address, and which model and context window to use
 * with it. `discover` asks each origin for its models list, `complete_report` reads the kind from
 * that list and asks at most one further question, and `describe_server` settles model and window
 * from the report without any I/O. The order matters: the further question depends on the kind,
 * and the window on both. A reader that meets an unexpected answer reports nothing found rather
 * than an error.
 */
#include "local/local_server.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace wardline::server {

namespace {

// Answers of a few models at most; a list of thousands still fits.
constexpr std::size_t kAnswerLimit = 4 * 1024 * 1024;

// Takes a null pointer so that callers can pass the result of `find` directly. A missing member, a
// zero, a negative number and a string all come out as no value.
std::optional<std::uint64_t> positive(const json::Value* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  const auto& storage = value->storage();
  if (const auto* n = std::get_if<std::uint64_t>(&storage); n != nullptr && *n > 0) {
    return *n;
  }
  // The bounds keep the cast defined, as 1e18 fits in 64 bits and NaN fails both comparisons. The
  // fraction is cut off: 4096.7 gives 4096, and 0.5 gives nothing.
  if (const auto* d = std::get_if<double>(&storage); d != nullptr && *d >= 1.0 && *d < 1e18) {
    return static_cast<std::uint64_t>(*d);
  }
  return std::nullopt;
}

// A missing member and one that is no string both come out empty, so callers test only for empty.
std::string string_of(const json::Value* value) {
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

}  // namespace

std::string_view server_kind_name(ServerKind kind) {
  switch (kind) {
    case ServerKind::Ollama:
      return "Ollama";
    case ServerKind::LmStudio:
      return "LM Studio";
    case ServerKind::LlamaCpp:
      return "llama.cpp";
    case ServerKind::Vllm:
      return "vLLM";
    case ServerKind::Unknown:
      break;
  }
  return "unknown";
}

std::string_view window_source_name(WindowSource source) {
  switch (source) {
    case WindowSource::LlamaCppProps:
      return "llama.cpp /props";
    case WindowSource::OllamaPs:
      return "Ollama /api/ps";
    case WindowSource::OllamaDefault:
      return "Ollama default 4096";
    case WindowSource::VllmModelLen:
      return "vLLM max_model_len";
    case WindowSource::Config:
      break;
  }
  return "llm.max_context";
}

std::vector<ListedModel> read_models_list(std::string_view body) {
  std::vector<ListedModel> out;
  const auto value = json::parse(body);
  if (!value) {
    return out;
  }
  const auto* data = value->find("data");
  if (data == nullptr || !data->is_array()) {
    return out;
  }
  for (const auto& entry : data->as_array()) {
    const auto* id = entry.find("id");
    // A bad entry is skipped by itself; the rest of the list still counts.
    if (id == nullptr || !id->is_string() || id->as_string().empty()) {
      continue;
    }
    out.push_back({id->as_string(), string_of(entry.find("owned_by")), positive(entry.find("max_model_len"))});
  }
  return out;
}

// The first entry with a known owner decides, and entries with other owners are passed over:
// "someone" followed by "vllm" gives Vllm.
ServerKind kind_of_listed(const std::vector<ListedModel>& listed) {
  for (const auto& model : listed) {
    if (model.owned_by == "llamacpp") {
      return ServerKind::LlamaCpp;
    }
    if (model.owned_by == "vllm") {
      return ServerKind::Vllm;
    }
    if (model.owned_by == "organization_owner") {
      return ServerKind::LmStudio;
    }
  }
  return ServerKind::Unknown;
}

// No value and an empty list mean different things: `complete_report` takes any list as proof of
// Ollama, so {"models": []}, with nothing loaded, still names the kind.
std::optional<std::vector<LoadedModel>> read_ollama_ps(std::string_view body) {
  const auto value = json::parse(body);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  const auto* models = value->find("models");
  if (models == nullptr || !models->is_array()) {
    return std::nullopt;
  }
  std::vector<LoadedModel> out;
  for (const auto& entry : models->as_array()) {
    std::string name = string_of(entry.find("name"));
    if (name.empty()) {
      name = string_of(entry.find("model"));
    }
    if (!name.empty()) {
      out.push_back({std::move(name), positive(entry.find("context_length"))});
    }
  }
  return out;
}

std::optional<std::uint64_t> read_llamacpp_window(std::string_view props_body) {
  const auto value = json::parse(props_body);
  if (!value) {
    return std::nullopt;
  }
  const auto* settings = value->find("default_generation_settings");
  return settings == nullptr ? std::nullopt : positive(settings->find("n_ctx"));
}

LocalServerInfo configured_server(std::string_view endpoint, std::string_view model, std::uint64_t max_context) {
  LocalServerInfo info;
  if (endpoint != kAutoSetting) {
    info.endpoint = endpoint;
  }
  if (model != kAutoSetting) {
    info.model = model;
  }
  // `window_source` keeps its default, Config, which is right for a window taken from the
  // settings.
  info.window = max_context;
  return info;
}

LocalServerInfo describe_server(const ServerReport& report, std::string endpoint, std::string_view configured_model,
                                std::uint64_t max_context) {
  // Called for the model and window only. The endpoint is passed empty and set on the next line,
  // where it is taken as it stands, with no test for "auto".
  LocalServerInfo info = configured_server({}, configured_model, max_context);
  info.endpoint = std::move(endpoint);
  info.kind = report.kind;
  if (configured_model == kAutoSetting) {
    if (!report.loaded.empty()) {
      info.model = report.loaded.front().name;
    } else if (!report.listed.empty()) {
      info.model = report.listed.front().id;
    }
  }
  std::optional<std::uint64_t> told;
  WindowSource source = WindowSource::Config;
  switch (report.kind) {
    case ServerKind::LlamaCpp:
      told = report.props_window;
      source = WindowSource::LlamaCppProps;
      break;
    case ServerKind::Ollama: {
      // The name has to match exactly. A model that is not loaded, or is loaded without a usable
      // `context_length`, gets the default window.
      const auto loaded = std::find_if(report.loaded.begin(), report.loaded.end(),
                                       [&](const LoadedModel& m) { return m.name == info.model; });
      if (loaded != report.loaded.end() && loaded->context_length) {
        told = loaded->context_length;
        source = WindowSource::OllamaPs;
      } else {
        told = kOllamaDefaultWindow;
        source = WindowSource::OllamaDefault;
      }
      break;
    }
    case ServerKind::Vllm: {
      const auto listed = std::find_if(report.listed.begin(), report.listed.end(),
                                       [&](const ListedModel& m) { return m.id == info.model; });
      // A model the list does not name falls back to the first entry's window. With an empty list
      // this is the end iterator, hence the test before it is used.
      const auto& entry = listed != report.listed.end() ? listed : report.listed.begin();
      if (entry != report.listed.end()) {
        told = entry->max_model_len;
      }
      source = WindowSource::VllmModelLen;
      break;
    }
    // Neither kind tells a window here, so `told` stays empty and the window stays at
    // `max_context`.
    case ServerKind::LmStudio:
    case ServerKind::Unknown:
      break;
  }
  // Kept even when it is not used: a server telling 131072 against a `max_context` of 32768 leaves
  // 131072 here, while `window` stays 32768 and its source Config. At equal sizes the server is
  // named as the source.
  info.server_window = told;
  if (told && *told <= max_context) {
    info.window = *told;
    info.window_source = source;
  }
  return info;
}

std::string url_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  // The search for the end starts behind "://", or its slashes would end the origin: with "http"
  // the scheme ends at 4 and the search starts at 7. When nothing follows the authority, the whole
  // URL is returned.
  const auto authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  return std::string(url.substr(0, url.find_first_of("/?#", authority)));
}

std::vector<std::string> usual_local_addresses() {
  return {"http://127.0.0.1:11434", "http://127.0.0.1:1234", "http://127.0.0.1:8081", "http://127.0.0.1:8090",
          "http://127.0.0.1:8000"};
}

// The URL is taken by value because the coroutine outlives the call expression that starts it; the
// client is only referred to and has to live until the coroutine ends.
boost::asio::awaitable<std::expected<std::string, std::string>> get_body(const client::HttpClient& client,
                                                                         std::string url,
                                                                         std::chrono::milliseconds timeout) {
  client::ClientRequest request;
  request.url = std::move(url);
  request.head_timeout = timeout;
  auto answer = co_await client.get(std::move(request));
  if (!answer) {
    const auto& failure = answer.error();
    // The last cause is preferred, with the general description only when no cause is given.
    co_return std::unexpected(failure.causes.empty() ? failure.description : failure.causes.back());
  }
  // Any status outside 2xx counts as no body: a 404 gives "it answered 404".
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(fmt::format("it answered {}", answer->status));
  }
  auto body = co_await answer->body->read_all(kAnswerLimit);
  if (!body) {
    co_return std::unexpected(body.error().description);
  }
  co_return std::move(*body);
}

// `models_body` is a view and an awaitable starts only when awaited, so the caller has to keep the
// text alive until then, as `discover` does with its `models`.
boost::asio::awaitable<ServerReport> complete_report(const client::HttpClient& client, std::string origin,
                                                     std::string_view models_body, std::chrono::milliseconds timeout) {
  ServerReport report;
  report.listed = read_models_list(models_body);
  report.kind = kind_of_listed(report.listed);
  // An empty list ends the questions here: without a listed model there is nothing to describe.
  if (report.kind == ServerKind::Unknown && !report.listed.empty()) {
    auto ps = co_await get_body(client, origin + "/api/ps", timeout);
    if (ps) {
      // Only a readable answer makes it Ollama; otherwise the kind stays Unknown and the server
      // remains usable with `max_context` as its window.
      if (auto loaded = read_ollama_ps(*ps)) {
        report.kind = ServerKind::Ollama;
        report.loaded = std::move(*loaded);
      }
    }
  } else if (report.kind == ServerKind::LlamaCpp) {
    auto props = co_await get_body(client, origin + "/props", timeout);
    if (props) {
      report.props_window = read_llamacpp_window(*props);
    }
  }
  co_return report;
}

boost::asio::awaitable<std::optional<LocalServerInfo>> discover(const client::HttpClient& client,
                                                                std::vector<std::string> origins,
                                                                std::string configured_model, std::uint64_t max_context,
                                                                std::chrono::milliseconds timeout) {
  // Origins are asked one after the other, so a silent address can hold up the ones behind it for
  // as long as `timeout`.
  for (auto& origin : origins) {
    auto models = co_await get_body(client, origin + "/v1/models", timeout);
    if (!models || read_models_list(*models).empty()) {
      continue;
    }
    const auto report = co_await complete_report(client, origin, *models, timeout);
    auto info = describe_server(report, origin + "/v1/chat/completions", configured_model, max_context);
    // A configured model name is not looked up in the server's list. As listed and loaded names
    // are never empty, this fails only when the configured name itself is empty.
    if (info.found()) {
      co_return info;
    }
  }
  co_return std::nullopt;
}

std::string describe_found(const LocalServerInfo& info) {
  // Shows the window in use, which can be smaller than the one the server told.
  return fmt::format("{} at {}, model {}, context window {} ({})", server_kind_name(info.kind),
                     client::redact_url(info.endpoint), info.model, info.window,
                     window_source_name(info.window_source));
}

}  // namespace wardline::server
