#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace wardline::json {

// What an answer body says about token usage.
struct UsageScan {
  bool is_json = false;  // the bytes are exactly one valid JSON document
  // Present only when the top-level object holds "usage" → "prompt_tokens"
  // (or "completion_tokens") as a non-negative integer; 12.0, -1 or a string
  // count as absent. A repeated key counts with its last value.
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
};

// Checks the whole document as `parse` would, without building a tree.
UsageScan scan_usage(std::string_view bytes) noexcept;

}  // namespace wardline::json
