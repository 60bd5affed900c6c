#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace wardline::base {

// Rust-style debug quoting: the text between double quotes with quotes,
// backslashes and control characters escaped, and bytes that are no valid
// UTF-8 written as \xNN.
inline std::string debug_quote(std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  constexpr std::string_view kUpperHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = utf8_sequence_length(p + i, text.size() - i);
    if (length == 0) {
      out += "\\x";
      out.push_back(kUpperHex[p[i] >> 4]);
      out.push_back(kUpperHex[p[i] & 0xF]);
      ++i;
      continue;
    }
    const char32_t cp = utf8_code_point(p + i, length);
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
          // \u{N}: lower-case hexadecimal without leading zeros (the value is below 0x100).
          out += "\\u{";
          if (cp >= 0x10) {
            out.push_back(kHex[cp >> 4]);
          }
          out.push_back(kHex[cp & 0xF]);
          out.push_back('}');
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out.push_back('"');
  return out;
}

}  // namespace wardline::base
