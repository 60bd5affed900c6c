/*
 * Supplies the built-in values that the member initializers in config.hpp call, so a
 * default-constructed section already holds them. Results are returned by value, so changing a
 * list in one Config leaves later defaults alone.
 */
#include "config/config.hpp"

namespace wardline::config {

std::string default_bind() { return "127.0.0.1:8080"; }
std::string default_model() { return "qwen2-vl-7b-instruct-q4_k_m"; }
std::string default_cache_dir() { return ".cache/wardline"; }
std::string default_log_level() { return "info"; }
std::string default_log_format() { return "pretty"; }
std::string default_ocr_engine() { return "tesseract"; }
std::string default_llm_endpoint() { return "http://127.0.0.1:8081/v1/chat/completions"; }
std::string default_upstream_url() { return "https://api.openai.com/v1"; }

std::vector<std::string> default_allowed_commands() {
  return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}

std::vector<std::string> default_allowed_extensions() { return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}; }

std::vector<std::string> default_fast_local_intents() { return {"SHELL", "META"}; }

std::vector<std::string> default_ignored_directories() {
  return {"assets", "icons", "images", "img", "static", "public"};
}

ToolExecutionConfig ToolExecutionConfig::section_default() {
  // The member initializers run first and leave the confirmation list empty; only that list is
  // then replaced, so the other fields match those of a plain ToolExecutionConfig.
  ToolExecutionConfig config;
  config.require_confirmation_for = {"rm"};
  return config;
}

}  // namespace wardline::config
