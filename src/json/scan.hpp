#pragma once

// Byte scanners of the JSON reader. The writer's scanner, which the reader
// also skips strings with, is base::find_json_escape.

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wardline::json {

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

}  // namespace wardline::json
