#pragma once

#include <cstdint>

#include "json/value.hpp"

namespace wardline::types {

// The API a request body was written for, read from the body alone (for
// tools that are handed bodies without their path).
enum class BodyDialect : std::uint8_t { Chat, Responses, Messages };

// Responses: "input" and no "messages". Messages: "messages" with what only
// the Messages API has: a top-level "system", its own settings
// ("stop_sequences", "thinking", "output_config", "output_format", "top_k"),
// or its own content blocks (tool_use, tool_result, document, thinking,
// redacted_thinking, an image with a "source"). Else chat.
BodyDialect body_dialect(const json::Object& body);

}  // namespace wardline::types
