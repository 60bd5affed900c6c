#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "types/chat.hpp"

namespace wardline::types {

// Why a request body could not be decoded.
struct DecodeError {
  // Syntax: the body is no valid JSON (also a "role" that is not a string),
  // answered 400. Data: valid JSON that does not fit the records, answered 422.
  enum class Kind { Syntax, Data };
  Kind kind = Kind::Syntax;
  // The full text: the path of the failing element and ": " (none for the
  // top-level object), the message, and " at line L column C".
  std::string message;
};

std::expected<ChatCompletionRequest, DecodeError> decode_chat_request(std::string_view body);

// Compact JSON: named keys in their fixed order, absent optional fields left
// out, `extra` entries after the named keys in input order.
std::string encode_chat_request(const ChatCompletionRequest& request);
void encode_chat_request_to(std::string& out, const ChatCompletionRequest& request);

}  // namespace wardline::types
