#include "types/message_text.hpp"

namespace wardline::types {

std::string text_content(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) {
    return *text;
  }
  std::string out;
  out.reserve(text_length(content));
  bool first = true;
  for (const auto& part : std::get<std::vector<ContentPart>>(content)) {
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
  return std::string_view(text_content(content)).find(needle) != std::string_view::npos;
}

std::size_t text_length(const MessageContent& content) noexcept {
  if (const auto* text = std::get_if<std::string>(&content)) {
    return text->size();
  }
  std::size_t length = 0;
  std::size_t texts = 0;
  for (const auto& part : std::get<std::vector<ContentPart>>(content)) {
    if (const auto* text = std::get_if<TextPart>(&part)) {
      length += text->text.size();
      ++texts;
    }
  }
  return texts == 0 ? 0 : length + texts - 1;
}

}  // namespace wardline::types
