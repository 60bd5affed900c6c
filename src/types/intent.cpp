/*
 * Maps an Intent to a string literal through a switch without a default; Unknown breaks out of it,
 * so that value and one outside the enumerators both reach the final return.
 */
#include "types/intent.hpp"

namespace wardline::types {

std::string_view intent_name(Intent intent) noexcept {
  switch (intent) {
    case Intent::Shell:
      return "SHELL";
    case Intent::SimpleCode:
      return "SIMPLE_CODE";
    case Intent::Debug:
      return "DEBUG";
    case Intent::Architecture:
      return "ARCHITECTURE";
    case Intent::Exploration:
      return "EXPLORATION";
    case Intent::Review:
      return "REVIEW";
    case Intent::Meta:
      return "META";
    case Intent::Vision:
      return "VISION";
    case Intent::General:
      return "GENERAL";
    case Intent::Housekeeping:
      return "HOUSEKEEPING";
    case Intent::Unknown:
      break;
  }
  return "UNKNOWN";
}

}  // namespace wardline::types
