/*
 * Reads message content as plain text, whether it is one string, a list of parts or null.
 * text_content() builds the joined text, text_length() computes its size and contains() searches
 * it, so all three must keep to the same joining rule. The overloads for optional content treat a
 * missing one as empty.
 */
#include "types/message_text.hpp"

namespace wardline::types {

std::string text_content(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) {
    return *text;
  }
  const auto* parts = std::get_if<std::vector<ContentPart>>(&content);
  if (parts == nullptr) {
    return {};
  }
  std::string out;
  out.reserve(text_length(content));
  // A flag is used because `out` may still be empty after a first part: "" and "a" join to a line
  // feed and "a".
  bool first = true;
  for (const auto& part : *parts) {
    if (const auto* text = std::get_if<TextPart>(&part)) {
      if (!first) {
        out += '\n';
      }
      first = false;
      out += text->text;
    }
  }
  return out;
}

bool contains(const MessageContent& content, std::string_view needle) {
  if (const auto* text = std::get_if<std::string>(&content)) {
    return std::string_view(*text).find(needle) != std::string_view::npos;
  }
  // The list is joined before the search, so a needle can match across the line feed between two
  // parts.
  return std::string_view(text_content(content)).find(needle) != std::string_view::npos;
}

std::size_t text_length(const MessageContent& content) noexcept {
  if (const auto* text = std::get_if<std::string>(&content)) {
    return text->size();
  }
  const auto* parts = std::get_if<std::vector<ContentPart>>(&content);
  if (parts == nullptr) {
    return 0;
  }
  std::size_t length = 0;
  std::size_t texts = 0;
  for (const auto& part : *parts) {
    if (const auto* text = std::get_if<TextPart>(&part)) {
      length += text->text.size();
      ++texts;
    }
  }
  // Adds one line feed between neighbours: texts of 3 and 4 bytes give 7 + 2 - 1 = 8. Without the
  // zero case an empty list would wrap around to a huge size.
  return texts == 0 ? 0 : length + texts - 1;
}

std::string text_content(const std::optional<MessageContent>& content) {
  return content ? text_content(*content) : std::string();
}

bool contains(const std::optional<MessageContent>& content, std::string_view needle) {
  return content ? contains(*content, needle) : needle.empty();
}

std::size_t text_length(const std::optional<MessageContent>& content) noexcept {
  return content ? text_length(*content) : 0;
}

}  // namespace wardline::types
