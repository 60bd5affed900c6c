#include "config/config_error.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace wardline::config {
namespace {

std::string_view kind_name(ConfigError::Kind kind) {
  switch (kind) {
    case ConfigError::Kind::FileRead:
      return "FileRead";
    case ConfigError::Kind::Parse:
      return "Parse";
    case ConfigError::Kind::NotFound:
      return "NotFound";
    case ConfigError::Kind::Validation:
      return "Validation";
  }
  return "Unknown";
}

// Length of the UTF-8 sequence starting at text[i] and its code point, or 0
// when the bytes there are not a well-formed sequence.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& code_point) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  code_point = value;
  return length;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t length = decode_utf8(text, i, cp);
    if (length == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out.push_back('"');
  return out;
}

std::string ConfigError::display() const {
  switch (kind) {
    case Kind::FileRead:
      return "Failed to read configuration file: " + detail;
    case Kind::Parse:
      return "Failed to parse configuration: " + detail;
    case Kind::NotFound:
      return "Configuration file not found: " + detail;
    case Kind::Validation:
      return "Invalid configuration: " + detail;
  }
  return detail;
}

std::string ConfigError::debug() const {
  const bool wraps = kind == Kind::FileRead || kind == Kind::Parse;
  const std::string payload = wraps && !source_debug.empty() ? source_debug : debug_quote(detail);
  return fmt::format("{}({})", kind_name(kind), payload);
}

}  // namespace wardline::config
