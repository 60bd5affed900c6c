#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "types/chat.hpp"

namespace wardline::types {

// The plain text of a content: a text as it is; a list of parts as its text
// parts joined by one line feed (image parts add nothing, not even a line feed).
std::string text_content(const MessageContent& content);

// Whether `needle` occurs, byte for byte, in text_content(content). An empty
// needle is found everywhere.
bool contains(const MessageContent& content, std::string_view needle);

// Byte length of text_content(content), without building it.
std::size_t text_length(const MessageContent& content) noexcept;

}  // namespace wardline::types
