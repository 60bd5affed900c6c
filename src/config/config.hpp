#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.hpp"

namespace wardline::config {

std::string default_bind();
std::string default_model();
std::string default_cache_dir();
std::string default_log_level();
std::string default_log_format();
std::string default_ocr_engine();
std::string default_llm_endpoint();
std::string default_upstream_url();
std::vector<std::string> default_allowed_commands();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_fast_local_intents();
std::vector<std::string> default_ignored_directories();

struct ServerConfig {
  std::string bind = default_bind();
  std::string upstream_url = default_upstream_url();
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;
  // Origins allowed to call the proxy from a browser besides loopback ones;
  // "*" allows every origin.
  std::vector<std::string> allowed_origins;
  // Host names or addresses a request's Host may name besides loopback ones
  // and the bound address (ASCII case and port ignored); "*" allows every host.
  std::vector<std::string> allowed_hosts;
  // Request bodies held in memory at once, all connections together; past it
  // new requests with bodies get 503 until bodies in flight are released.
  std::uint64_t max_buffered_body_bytes = 256ULL * 1024 * 1024;
  // The longest body of a forwarded API call that is not JSON (a file or
  // audio upload), passed to the upstream as it arrives instead of held.
  std::uint64_t max_forward_body_bytes = 64ULL * 1024 * 1024;
  // The longest JSON request body, read whole (a pasted screenshot or an
  // embeddings batch runs to megabytes; providers take tens of them).
  std::uint64_t max_json_body_bytes = 32ULL * 1024 * 1024;

  static ServerConfig section_default() { return {}; }
  bool operator==(const ServerConfig&) const = default;
};

// The routers `routing.classifier` chooses between.
inline constexpr std::string_view kKeywordsClassifier = "keywords";
inline constexpr std::string_view kCarefulClassifier = "careful";

struct LlmConfig {
  std::string endpoint = default_llm_endpoint();
  std::string model = default_model();
  std::uint64_t max_context = 8192;
  float temperature = 0.1F;
  float top_p = 0.9F;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1F;
  std::uint64_t timeout_secs = 30;
  // Time the local model server has to start its answer (the head of a
  // stream, all of a whole answer) before a request the router sent there
  // goes to the remote upstream; 0: no limit but the upstream time limit.
  std::uint64_t head_timeout_secs = 10;
  // Whether the local model serves tool calls; without it the careful router
  // keeps requests that offer tools remote.
  bool supports_tools = false;
  // Not a file key: the base URLs `endpoint: auto` looks at, in order; empty
  // for the usual ones (Ollama, LM Studio, llama.cpp, vLLM). Tests put their
  // fake servers here.
  std::vector<std::string> auto_addresses;

  static LlmConfig section_default() { return {}; }
  bool operator==(const LlmConfig&) const = default;
};

struct RoutingConfig {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents = default_fast_local_intents();
  float confidence_threshold = 0.8F;
  bool uncertain_fallback_to_remote = true;
  // "keywords" or "careful".
  std::string classifier = std::string(kKeywordsClassifier);
  // Model names (exact, or a prefix ending in '*') whose requests take the
  // fast local road whenever the local model can take them whole.
  std::vector<std::string> local_models;

  bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;

  bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = default_ocr_engine();
  float ocr_fallback_threshold = 0.3F;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = default_allowed_extensions();
  std::vector<std::string> ignored_directories = default_ignored_directories();

  static ImagePipelineConfig section_default() { return {}; }
  bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = default_allowed_commands();
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  // Empty when the section is present without the key; see section_default().
  std::vector<std::string> require_confirmation_for;

  // The default of an absent `tool_execution` section, which asks for
  // confirmation of "rm".
  static ToolExecutionConfig section_default();
  bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92F;
  bool image_hash_cache = true;
  std::string cache_dir = default_cache_dir();

  bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
  std::string level = default_log_level();
  std::string format = default_log_format();
  std::optional<std::string> file;
  bool include_request_id = true;

  static LoggingConfig section_default() { return {}; }
  bool operator==(const LoggingConfig&) const = default;
};

// The smallest bound on the ledger's bytes: room for a day's sums at their
// bound (about 4 MB) and the rows of a busy day.
inline constexpr std::uint64_t kMinLedgerBytes = 16ULL << 20;

// The outcome ledger: one row per finished exchange in an SQLite file.
struct LedgerConfig {
  bool enabled = true;
  // Empty: $XDG_STATE_HOME/wardline/ledger.db, else ~/.local/state/wardline/ledger.db.
  std::string path;
  // Rows older than this many days are deleted, once a day; 0 keeps them all.
  // The day sums that reports read are kept.
  std::uint64_t retain_days = 90;
  // The most bytes the file's rows and sums take; past it the oldest rows go
  // first. 0: no bound, else at least kMinLedgerBytes.
  std::uint64_t max_bytes = 256ULL << 20;

  bool operator==(const LedgerConfig&) const = default;
};

// Prices of a model name (exact, or a prefix when it ends in "*") per
// million tokens. The cache rates price the prompt-cache reads and writes
// that a provider reports beside the input (Anthropic); without them those
// tokens are not priced.
struct PriceConfig {
  std::string model;
  double input = 0;
  double output = 0;
  std::optional<double> cache_read;
  std::optional<double> cache_write;

  bool operator==(const PriceConfig&) const = default;
};

// The APIs an upstream entry may speak: how its own key is sent.
inline constexpr std::string_view kOpenAiApi = "openai";
inline constexpr std::string_view kAnthropicApi = "anthropic";

struct UpstreamConfig {
  std::string name;
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  // Model names, exact or a prefix when they end in "*" ("claude-*").
  std::vector<std::string> models;
  // "openai" sends `api_key` as "authorization: Bearer"; "anthropic" as
  // "x-api-key", with the API version the client did not name.
  std::string api = std::string(kOpenAiApi);

  bool operator==(const UpstreamConfig&) const = default;
};

struct UpstreamSelection {
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  bool anthropic = false;  // the entry speaks the Anthropic API

  bool operator==(const UpstreamSelection&) const = default;
};

struct Config {
  ServerConfig server = ServerConfig::section_default();
  LlmConfig llm = LlmConfig::section_default();
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline = ImagePipelineConfig::section_default();
  ToolExecutionConfig tool_execution = ToolExecutionConfig::section_default();
  CacheConfig cache;
  LoggingConfig logging = LoggingConfig::section_default();
  std::vector<UpstreamConfig> upstreams;
  LedgerConfig ledger;
  std::vector<PriceConfig> pricing;

  // Finds the file (the given path, then "config/default.yaml", then the
  // per-user file), reads, maps and validates it.
  static std::expected<Config, ConfigError> load(const std::filesystem::path& path);
  // The file `load` reads for `path`, or nothing when none of the three exists.
  static std::optional<std::filesystem::path> locate(const std::filesystem::path& path);
  // Reads, maps and validates one file.
  static std::expected<Config, ConfigError> load_from_file(const std::filesystem::path& path);
  // Maps YAML text onto a Config and validates it (no file access).
  static std::expected<Config, ConfigError> from_yaml(std::string_view text);

  // The upstream for a model name: the `upstreams` entry listing it exactly,
  // else the entry of the longest prefix pattern ("claude-*") that it starts
  // with, else `server.upstream_url` with no key and no user agent.
  UpstreamSelection resolve_upstream(std::string_view model) const;

  // The price of a model name: its exact entry, else the entry of the
  // longest prefix ("gpt-4o*") that it starts with.
  const PriceConfig* price_of(std::string_view model) const;

  bool operator==(const Config&) const = default;
};

// Where the ledger lives: `ledger.path` when set, else
// $XDG_STATE_HOME/wardline/ledger.db when that variable is an absolute path,
// else $HOME/.local/state/wardline/ledger.db.
std::filesystem::path ledger_path(const LedgerConfig& ledger);

// Validation rules in their fixed order; the first failure is returned.
std::expected<void, ConfigError> validate(const Config& config);

}  // namespace wardline::config
