#pragma once

// Byte scanners shared by the JSON reader, writer and usage scan.

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wardline::json {

// Length of the valid UTF-8 sequence that starts at p (a byte >= 0x80), or 0
// when none starts there: overlong forms, surrogates and code points above
// U+10FFFF are refused.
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

// Bytes a copy by copy_string_plain may store beyond what it copies.
inline constexpr std::size_t kCopySlack = 16;

namespace detail {

// Passes the bytes a string reader need not look at; with `Copy`, they are
// copied to `out` on the way, whole blocks before they are checked.
template <bool Copy>
inline const unsigned char* pass_string_plain(const unsigned char* p, const unsigned char* end,
                                              [[maybe_unused]] char* out) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (Copy) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    }
    // Signed comparison: bytes >= 0x80 are negative and count as below 0x20.
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
    p += 16;
    if constexpr (Copy) {
      out += 16;
    }
  }
#endif
  while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') {
    if constexpr (Copy) {
      *out++ = static_cast<char>(*p);
    }
    ++p;
  }
  return p;
}

}  // namespace detail

// First byte in [p, end) that a string reader must look at: a quotation
// mark, a backslash, a control character or any byte >= 0x80.
inline const unsigned char* find_string_special(const unsigned char* p, const unsigned char* end) noexcept {
  return detail::pass_string_plain<false>(p, end, nullptr);
}

// Copies [p, stop) to `out`, where `stop` is what find_string_special(p, end)
// gives, and returns `stop`. Whole blocks are stored before they are checked,
// so `out` needs kCopySlack bytes of room beyond what is copied.
inline const unsigned char* copy_string_plain(const unsigned char* p, const unsigned char* end, char* out) noexcept {
  return detail::pass_string_plain<true>(p, end, out);
}

// First quotation mark, backslash or control character in [p, end); bytes
// >= 0x80 are passed over.
inline const unsigned char* find_string_end(const unsigned char* p, const unsigned char* end) noexcept {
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

}  // namespace wardline::json
