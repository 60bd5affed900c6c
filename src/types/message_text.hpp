#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "types/chat.hpp"

namespace wardline::types {

// The plain text of a content: a text as it is; a list of parts as its text
// parts joined by one line feed (parts of other kinds add nothing, not even a
// line feed); null, or no content at all, as the empty text.
std::string text_content(const MessageContent& content);
std::string text_content(const std::optional<MessageContent>& content);

// Whether `needle` occurs, byte for byte, in text_content(content). An empty
// needle is found everywhere.
bool contains(const MessageContent& content, std::string_view needle);
bool contains(const std::optional<MessageContent>& content, std::string_view needle);

// Byte length of text_content(content), without building it.
std::size_t text_length(const MessageContent& content) noexcept;
std::size_t text_length(const std::optional<MessageContent>& content) noexcept;

}  // namespace wardline::types
