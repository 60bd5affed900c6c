#pragma once

// UTF-8 checks shared by the JSON reader, the configuration loader, the log
// and the answers passed on to clients.

#include <cstddef>
#include <string>
#include <string_view>

namespace wardline::base {

// Length of the valid UTF-8 sequence that starts at p (1 for an ASCII byte),
// or 0 when none starts there: overlong forms, surrogates and code points
// above U+10FFFF are refused. `available` (at least 1) bounds the read. The
// JSON reader calls this for every non-ASCII byte of a request.
inline std::size_t utf8_sequence_length(const unsigned char* p, std::size_t available) noexcept {
  const unsigned char c = p[0];
  if (c < 0x80) {
    return 1;
  }
  auto cont = [&](std::size_t k) { return k < available && (p[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    return cont(1) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (available < 3) {
      return 0;
    }
    const unsigned char b = p[1];
    const bool second_ok = c == 0xE0 ? (b >= 0xA0 && b <= 0xBF) : c == 0xED ? (b >= 0x80 && b <= 0x9F) : cont(1);
    return second_ok && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (available < 4) {
      return 0;
    }
    const unsigned char b = p[1];
    const bool second_ok = c == 0xF0 ? (b >= 0x90 && b <= 0xBF) : c == 0xF4 ? (b >= 0x80 && b <= 0x8F) : cont(1);
    return second_ok && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The same for the sequence at text[i], i < text.size().
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept {
  return utf8_sequence_length(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i);
}

// The code point of the valid sequence of `length` bytes at p.
constexpr char32_t utf8_code_point(const unsigned char* p, std::size_t length) noexcept {
  switch (length) {
    case 1:
      return p[0];
    case 2:
      return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3:
      return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default:
      return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
}

inline bool utf8_valid(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = utf8_sequence_length(p + i, text.size() - i);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

// Where no valid sequence starts at p: how many bytes one U+FFFD replaces,
// the longest start of a valid sequence there and at least one byte (the
// "maximal subpart" rule that lossy decoders share).
inline std::size_t utf8_invalid_length(const unsigned char* p, std::size_t available) noexcept {
  const unsigned char c = p[0];
  const std::size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  std::size_t good = 1;
  while (good < length && good < available && (p[good] & 0xC0) == 0x80) {
    if (good == 1) {
      // The second byte also rules out overlong forms, surrogates and values above U+10FFFF.
      const unsigned char b = p[1];
      if ((c == 0xE0 && b < 0xA0) || (c == 0xED && b > 0x9F) || (c == 0xF0 && b < 0x90) || (c == 0xF4 && b > 0x8F)) {
        break;
      }
    }
    ++good;
  }
  return good;
}

// `bytes` with every invalid sequence replaced by U+FFFD, as a lossy decode does.
inline std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t n = utf8_sequence_length(p + i, bytes.size() - i);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += utf8_invalid_length(p + i, bytes.size() - i);
    }
  }
  return out;
}

// The first `limit` bytes of `text`, ended early rather than inside a
// character: a character starts at most three continuation bytes back.
constexpr std::string_view cut_utf8(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) {
    return text;
  }
  std::size_t end = limit;
  for (std::size_t back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) {
    --end;
  }
  return text.substr(0, end);
}

}  // namespace wardline::base
