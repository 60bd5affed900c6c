#pragma once

// Quoting a text between double quotes: the one escaping function behind the
// JSON writer, the JSON reader's descriptions of values and debug quoting.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.hpp"

namespace wardline::base {

// What a quoted text escapes, and how.
enum class Quoting {
  // A JSON string: \" \\ \b \f \n \r \t, and \u00XX for the other bytes
  // below 0x20. Every other byte is copied: the writer's texts are UTF-8,
  // and JSON holds U+2028, U+2029 and DEL as they are.
  Json,
  // A debug rendering, as Rust's Debug writes a string: \" \\ \n \r \t \0,
  // \u{X} (lower-case hexadecimal, no leading zeros) for the other controls
  // (C0, DEL and C1), and \xNN for each byte that starts no valid UTF-8
  // sequence, so that the rendering is printable and shows what it holds.
  Debug,
  // Debug, and \u{X} also for the invisible format and separator characters
  // (U+200B, U+2028, U+FEFF...), so that texts that look alike read apart.
  DebugWithInvisibles,
};

// First quotation mark, backslash or control character below 0x20 in
// [p, end): the bytes a JSON string cannot hold as they are. Bytes >= 0x80
// are passed over.
inline const unsigned char* find_json_escape(const unsigned char* p, const unsigned char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i limit = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, limit), v);  // v <= 0x1F, unsigned
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
    p += 16;
  }
#endif
  while (p < end && *p >= 0x20 && *p != '"' && *p != '\\') {
    ++p;
  }
  return p;
}

namespace detail {

// Code points a debug rendering shows as \u{X} rather than as they are.
constexpr bool debug_escaped(char32_t cp, bool invisibles) noexcept {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
    return true;
  }
  if (!invisibles) {
    return false;
  }
  switch (cp) {
    case 0xAD:
    case 0x61C:
    case 0x180E:
    case 0xFEFF:
    case 0xFFFE:
    case 0xFFFF:
      return true;
    default:
      break;
  }
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
         (cp >= 0x2066 && cp <= 0x206F) || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// What a debug rendering copies without a look: printable ASCII other than
// the quotation mark and the backslash.
inline const unsigned char* find_debug_escape(const unsigned char* p, const unsigned char* end) noexcept {
  while (p < end && *p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\') {
    ++p;
  }
  return p;
}

}  // namespace detail

// Appends `text` to `out` between double quotes, escaped as `quoting` says.
inline void append_quoted(std::string& out, std::string_view text, Quoting quoting) {
  constexpr std::string_view kHex = "0123456789abcdef";
  constexpr std::string_view kUpperHex = "0123456789ABCDEF";
  const bool json = quoting == Quoting::Json;
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const auto* stop = json ? find_json_escape(p, end) : detail::find_debug_escape(p, end);
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p));
    if (stop == end) {
      break;
    }
    p = stop;
    char32_t cp = *p;
    std::size_t length = 1;
    if (cp >= 0x80) {  // only a debug rendering stops at these
      length = utf8_sequence_length(p, static_cast<std::size_t>(end - p));
      if (length == 0) {
        const char escape[4] = {'\\', 'x', kUpperHex[*p >> 4], kUpperHex[*p & 0xF]};
        out.append(escape, sizeof escape);
        ++p;
        continue;
      }
      cp = utf8_code_point(p, length);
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
      default:
        if (json) {
          if (cp == '\b') {
            out += "\\b";
          } else if (cp == '\f') {
            out += "\\f";
          } else {
            const char escape[6] = {'\\', 'u', '0', '0', kHex[cp >> 4], kHex[cp & 0xF]};
            out.append(escape, sizeof escape);
          }
        } else if (cp == 0) {
          out += "\\0";
        } else if (detail::debug_escaped(cp, quoting == Quoting::DebugWithInvisibles)) {
          char digits[8];
          const auto written = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(cp), 16);
          out += "\\u{";
          // By length: g++ 12 at -O3 misreads the iterator-pair append as an overlapping copy.
          out.append(digits, static_cast<std::size_t>(written.ptr - digits));
          out += '}';
        } else {
          out.append(reinterpret_cast<const char*>(p), length);
        }
    }
    p += length;
  }
  out.push_back('"');
}

inline std::string quoted(std::string_view text, Quoting quoting) {
  std::string out;
  append_quoted(out, text, quoting);
  return out;
}

}  // namespace wardline::base
