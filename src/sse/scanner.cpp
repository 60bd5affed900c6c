/*
 * Copies both token counts out of one payload, and leaves `usage` untouched when the payload is
 * not JSON, lacks a count or reports zero twice.
 */
#include "sse/scanner.hpp"

#include "json/usage_scan.hpp"

namespace wardline::sse {

bool UsageScanner::usage_of(std::string_view payload, Usage& usage) {
  const auto scan = json::scan_usage(payload);
  if (!scan.is_json || !scan.prompt_tokens || !scan.completion_tokens) {
    return false;
  }
  if (*scan.prompt_tokens == 0 && *scan.completion_tokens == 0) {
    return false;
  }
  usage.prompt_tokens = *scan.prompt_tokens;
  usage.completion_tokens = *scan.completion_tokens;
  return true;
}

}  // namespace wardline::sse
