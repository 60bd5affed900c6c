#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wardline::types {

enum class Intent : std::uint8_t {
  Shell,
  SimpleCode,
  Debug,
  Architecture,
  Exploration,
  Review,
  Meta,
  Vision,
  General,       // everyday questions: facts, conversions, short texts, translations
  Housekeeping,  // an agent's side request: a title, a topic check, a commit message, a summary, a rewording
  Unknown,
};

// "SHELL", "SIMPLE_CODE", ... "GENERAL", "HOUSEKEEPING", "UNKNOWN".
std::string_view intent_name(Intent intent) noexcept;

struct IntentClassification {
  Intent intent = Intent::Unknown;
  float confidence = 0.0F;
  std::string reason;
};

}  // namespace wardline::types
