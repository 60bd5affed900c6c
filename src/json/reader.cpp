/*
 * Reads JSON text held in memory in a single forward pass, either building Values, checking a
 * value without keeping it, or giving callers one token at a time. The state the calls share is a
 * byte offset: token readers move it on, and container calls leave it on the next element or on
 * the closing bracket. A caller opens a container with enter(), asks next_element() or next_key()
 * until `has` is false, then calls close(). any() joins these steps into one recursive walk, while
 * skip_ignored() runs a loop of its own with looser string and number checks. A failure travels up
 * as false, enclosing levels add their path steps on the way, and position_at() turns the stored
 * offset into line and column for the report.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/ascii.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "json/scan.hpp"

namespace wardline::json {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) { return base::hex_value(static_cast<char>(c)); }

// Writes the UTF-8 form of `cp` at `out` and returns the end.
char* encode_utf8(char* out, std::uint32_t cp) {
  // The caller must leave room for up to four bytes; nothing is terminated or bounds-checked here.
  // Example: 0x20AC takes the three-byte branch and gives E2 82 AC, since 0x20AC >> 12 is 2, the
  // middle six bits are 0x02 and the low six are 0x2C.
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace

Position position_at(std::string_view input, std::size_t offset) noexcept {
  // An offset past the end is pulled back to the end, which keeps the scan inside the input.
  offset = std::min(offset, input.size());
  Position p;
  std::size_t line_start = 0;
  const char* data = input.data();
  for (std::size_t i = 0; i < offset;) {
    const void* nl = std::memchr(data + i, '\n', offset - i);
    if (nl == nullptr) {
      break;
    }
    // Continuing one past the newline puts an offset directly behind it on the next line at column
    // 0.
    i = static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1;
    ++p.line;
    line_start = i;
  }
  p.column = offset - line_start;
  return p;
}

std::string ParseError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string_view syntax_message(Syntax code) noexcept {
  switch (code) {
    case Syntax::EofWhileParsingList:
      return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject:
      return "EOF while parsing an object";
    case Syntax::EofWhileParsingString:
      return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue:
      return "EOF while parsing a value";
    case Syntax::ExpectedColon:
      return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent:
      return "expected ident";
    case Syntax::ExpectedSomeValue:
      return "expected value";
    case Syntax::InvalidEscape:
      return "invalid escape";
    case Syntax::InvalidNumber:
      return "invalid number";
    case Syntax::NumberOutOfRange:
      return "number out of range";
    case Syntax::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString:
      return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma:
      return "trailing comma";
    case Syntax::TrailingCharacters:
      return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  // Reached only when `code` holds none of the named enumerators; leaving out a default label lets
  // compilers warn about a case that was forgotten.
  return "invalid JSON";
}

Value Number::to_value() const {
  switch (kind) {
    case Kind::Unsigned:
      return Value(u);
    case Kind::Signed:
      return Value(i);
    case Kind::Float:
      break;
  }
  // The float case leaves the switch for this return, so the function also yields a value for an
  // unnamed kind. A long integer comes out as its nearest float here; any() tests `long_integer`
  // beforehand to keep the digits.
  return Value(f);
}

// Walks the steps backwards because they were pushed innermost first while the calls unwound.
// Steps c, 2, b, a come out as "a.b[2].c"; an index brings its own brackets, and a key gets a dot
// unless it is the first step, so a list at the top gives "[0].x".
std::string Failure::path_text() const {
  std::string out;
  bool separator = false;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (it->is_index) {
      out += '[';
      out += std::to_string(it->index);
      out += ']';
    } else {
      if (separator) {
        out += '.';
      }
      out += it->key;
    }
    separator = true;
  }
  return out;
}

std::string describe_string(std::string_view text) {
  std::string out = "string ";
  base::append_quoted(out, text, base::Quoting::DebugWithInvisibles);
  return out;
}

// Each branch writes the opening backquote and the shared line at the end closes it. An integer
// beyond 64 bits has kind Float and is therefore described as a floating point.
std::string describe_number(const Number& n) {
  std::string out;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      out = "integer `" + std::to_string(n.u);
      break;
    case Number::Kind::Signed:
      out = "integer `" + std::to_string(n.i);
      break;
    case Number::Kind::Float:
      out = "floating point `";
      write_f64(out, n.f);
      break;
  }
  out += '`';
  return out;
}

// ---- failures ----

bool Reader::fail(Syntax code) {
  failure_.data = false;
  failure_.message = std::string(syntax_message(code));
  failure_.offset = pos_;
  return false;
}

bool Reader::fail_peek(Syntax code) {
  failure_.data = false;
  failure_.message = std::string(syntax_message(code));
  // Counts the byte that was looked at but not consumed, so its column matches what fail() would
  // give after reading it. At the end of input there is no such byte, and the minimum keeps the
  // offset at the size.
  failure_.offset = std::min(size_, pos_ + 1);
  return false;
}

bool Reader::fail_data(std::string message) {
  failure_.data = true;
  failure_.message = std::move(message);
  failure_.offset = pos_;
  return false;
}

// The offset is taken by fail_data() after this movement, so skipping the brace here changes the
// reported column. If something other than '}' follows, the failure stands on that byte.
bool Reader::fail_data_in_object(std::string message) {
  if (skip_whitespace() == '}') {
    ++pos_;
  }
  return fail_data(std::move(message));
}

bool Reader::fail_data_in_list(std::string message) {
  const int c = skip_whitespace();
  if (c == ']') {
    ++pos_;
  } else if (c == ',') {
    ++pos_;
    skip_whitespace();
  }
  return fail_data(std::move(message));
}

// Expects the reader on the first byte of the value, as peek() skips no whitespace. A scalar is
// read in full first, so a malformed one is reported as its syntax failure and the type mismatch
// is not recorded.
bool Reader::fail_invalid_type(std::string_view expected) {
  std::string met;
  switch (peek()) {
    case 'n':
      ++pos_;
      if (!read_literal("ull")) {
        return false;
      }
      met = "null";
      break;
    case 't':
      ++pos_;
      if (!read_literal("rue")) {
        return false;
      }
      met = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!read_literal("alse")) {
        return false;
      }
      met = "boolean `false`";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Number n;
      if (!read_number(n)) {
        return false;
      }
      met = describe_number(n);
      break;
    }
    case '"': {
      ++pos_;
      std::string_view text;
      if (!read_string(text)) {
        return false;
      }
      met = describe_string(text);
      break;
    }
    case '[':
      // Containers are named from their bracket alone and stay unread, so the failure stands on
      // the bracket.
      met = "sequence";
      break;
    case '{':
      met = "map";
      break;
    default:
      return fail_peek(Syntax::ExpectedSomeValue);
  }
  std::string message = "invalid type: ";
  message += met;
  message += ", expected ";
  message += expected;
  return fail_data(std::move(message));
}

std::string Reader::failure_text() const {
  const Position p = position_at(input(), failure_.offset);
  std::string out = failure_.path_text();
  if (!out.empty()) {
    out += ": ";
  }
  out += failure_.message;
  out += " at line ";
  out += std::to_string(p.line);
  out += " column ";
  out += std::to_string(p.column);
  return out;
}

// ---- tokens ----

bool Reader::read_literal(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ >= size_) {
      return fail(Syntax::EofWhileParsingValue);
    }
    // The byte is consumed before the comparison, which makes a mismatch count it: for "nulx" the
    // failure stands at offset 4, behind the x.
    if (data_[pos_++] != static_cast<unsigned char>(expected)) {
      return fail(Syntax::ExpectedSomeIdent);
    }
  }
  return true;
}

bool Reader::hex4(std::uint16_t& out) {
  if (size_ - pos_ < 4) {
    // With fewer than four bytes left, the failure is moved to the end of input, whatever those
    // bytes are.
    pos_ = size_;
    return fail(Syntax::EofWhileParsingString);
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    // A bad digit does not stop the loop, so the whole group is consumed and the failure stands
    // behind all four. Its bits in `v` do not matter, because `ok` then keeps `v` from being used.
    const int h = hex_value(data_[pos_ + k]);
    ok = ok && h >= 0;
    v = (v << 4) | (h & 0xF);
  }
  pos_ += 4;
  if (!ok) {
    return fail(Syntax::InvalidEscape);
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

// Reads the escape whose backslash was just passed and writes what it stands
// for at `out`; the end of what was written, or nullptr after a failure.
char* Reader::read_escape(char* out) {
  if (pos_ >= size_) {
    fail(Syntax::EofWhileParsingString);
    return nullptr;
  }
  switch (data_[pos_++]) {
    case '"':
      *out++ = '"';
      return out;
    case '\\':
      *out++ = '\\';
      return out;
    case '/':
      *out++ = '/';
      return out;
    case 'b':
      *out++ = '\b';
      return out;
    case 'f':
      *out++ = '\f';
      return out;
    case 'n':
      *out++ = '\n';
      return out;
    case 'r':
      *out++ = '\r';
      return out;
    case 't':
      *out++ = '\t';
      return out;
    case 'u':
      break;
    default:
      fail(Syntax::InvalidEscape);
      return nullptr;
  }
  std::uint16_t n = 0;
  if (!hex4(n)) {
    return nullptr;
  }
  // A trailing surrogate with no leading one before it is reported under the same code as a
  // leading one without its partner.
  if (n >= 0xDC00 && n <= 0xDFFF) {
    fail(Syntax::LoneLeadingSurrogateInHexEscape);
    return nullptr;
  }
  std::uint32_t cp = n;
  if (n >= 0xD800 && n <= 0xDBFF) {
    // A leading surrogate must be followed by the escape of a trailing one.
    if (pos_ >= size_) {
      fail(Syntax::EofWhileParsingString);
      return nullptr;
    }
    if (data_[pos_++] != '\\') {
      fail(Syntax::UnexpectedEndOfHexEscape);
      return nullptr;
    }
    if (pos_ >= size_) {
      fail(Syntax::EofWhileParsingString);
      return nullptr;
    }
    if (data_[pos_++] != 'u') {
      fail(Syntax::UnexpectedEndOfHexEscape);
      return nullptr;
    }
    std::uint16_t n2 = 0;
    if (!hex4(n2)) {
      return nullptr;
    }
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
      fail(Syntax::LoneLeadingSurrogateInHexEscape);
      return nullptr;
    }
    cp = 0x10000u + ((static_cast<std::uint32_t>(n) - 0xD800u) << 10) + (n2 - 0xDC00u);
  }
  return encode_utf8(out, cp);
}

// Works in two phases: a scan that copies nothing, ending at the closing quote with a view into
// the input, and a decoding loop entered at the first backslash. `bad_utf8` is shared by both, so
// a bad byte met before the escape still fails the string at its end.
bool Reader::read_string(std::string_view& out) {
  const std::size_t start = pos_;
  // Invalid UTF-8 is reported once the whole string was read, after its
  // closing quote; failures met on the way come first.
  bool bad_utf8 = false;
  auto pass_utf8 = [&] {
    const std::size_t n = base::utf8_sequence_length(data_ + pos_, size_ - pos_);
    if (n == 0) {
      bad_utf8 = true;
      // A byte that starts no valid sequence is stepped over alone, so the scan makes progress and
      // can still find the closing quote or an earlier failure to report.
      ++pos_;
    } else {
      pos_ += n;
    }
  };
  // While no escape turns up, the text is borrowed from the input.
  for (;;) {
    pos_ = static_cast<std::size_t>(find_string_special(data_ + pos_, data_ + size_) - data_);
    if (pos_ >= size_) {
      return fail(Syntax::EofWhileParsingString);
    }
    const unsigned char c = data_[pos_];
    if (c == '"') {
      // The view leaves out both quotes: `start` is behind the opening one and `pos_` is still on
      // the closing one.
      last_borrowed_ = true;
      out = std::string_view(reinterpret_cast<const char*>(data_ + start), pos_ - start);
      ++pos_;
      if (bad_utf8) {
        return fail(Syntax::InvalidUnicodeCodePoint);
      }
      return true;
    }
    if (c == '\\') {
      break;
    }
    if (c < 0x20) {
      // Consumes the control character so that the failure is positioned behind it.
      ++pos_;
      return fail(Syntax::ControlCharacterWhileParsingString);
    }
    pass_utf8();
  }
  // An escape: the text is decoded into the scratch buffer. Decoded text is
  // never longer than the input it comes from, so the rest of the input
  // bounds it; the slack lets the copy store whole blocks.
  const std::size_t bound = size_ - start + kCopySlack;
  // Growing replaces the buffer without copying it, so a view from an earlier decoded string
  // dangles from here on. Even without growth its bytes are overwritten, which is why any() copies
  // keys and string values.
  if (scratch_size_ < bound) {
    scratch_ = std::make_unique_for_overwrite<char[]>(bound);
    scratch_size_ = bound;
  }
  char* const base = scratch_.get();
  // The part already scanned holds no escape and is carried over as it stands, invalid bytes
  // included.
  std::memcpy(base, data_ + start, pos_ - start);
  char* end = base + (pos_ - start);
  for (;;) {
    // data_[pos_] is a backslash.
    ++pos_;
    // The decoded bytes go to `end` and the new end comes back; a null result means the failure is
    // already recorded.
    end = read_escape(end);
    if (end == nullptr) {
      return false;
    }
    unsigned char c = 0;
    for (;;) {
      // The returned pointer is a place in the input, so its distance from the current byte is the
      // number of bytes copied. Input offset and output end must advance by that same count, or
      // later text would be misplaced.
      const std::size_t plain =
          static_cast<std::size_t>(copy_string_plain(data_ + pos_, data_ + size_, end) - (data_ + pos_));
      pos_ += plain;
      end += plain;
      if (pos_ >= size_) {
        return fail(Syntax::EofWhileParsingString);
      }
      c = data_[pos_];
      if (c < 0x80) {
        break;
      }
      const std::size_t from = pos_;
      pass_utf8();
      // Bytes outside ASCII are copied whether valid or not; an invalid one has set `bad_utf8`,
      // and the string fails at its closing quote.
      std::memcpy(end, data_ + from, pos_ - from);
      end += pos_ - from;
    }
    if (c == '"') {
      last_borrowed_ = false;
      out = std::string_view(base, static_cast<std::size_t>(end - base));
      ++pos_;
      if (bad_utf8) {
        return fail(Syntax::InvalidUnicodeCodePoint);
      }
      return true;
    }
    // What is neither a quote nor a control character here is the next backslash, and the outer
    // loop goes round to decode it.
    if (c < 0x20) {
      ++pos_;
      return fail(Syntax::ControlCharacterWhileParsingString);
    }
  }
}

// Checks the grammar by hand while collecting integer digits, so integers that fit are finished
// without float conversion. Fractions, exponents and integers too long for 64 bits are handed to
// from_chars over the same bytes, which this walk has already delimited.
bool Reader::read_number(Number& out) {
  const std::size_t start = pos_;
  bool negative = false;
  if (pos_ < size_ && data_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= size_) {
    return fail(Syntax::EofWhileParsingValue);
  }
  unsigned char c = data_[pos_++];
  std::uint64_t significand = 0;
  bool overflow = false;  // the integer digits do not fit 64 bits
  bool nonzero = false;   // some digit of the mantissa is not 0
  std::int64_t int_digits = 0;
  std::int64_t frac_zeros = 0;  // zeros after the point before the first other digit
  if (c == '0') {
    if (pos_ < size_ && is_digit(data_[pos_])) {
      // A leading zero must stand alone: "01" fails on its second digit, which was only looked at.
      return fail_peek(Syntax::InvalidNumber);
    }
  } else if (c >= '1' && c <= '9') {
    significand = c - '0';
    nonzero = true;
    int_digits = 1;
    while (pos_ < size_ && is_digit(data_[pos_])) {
      const unsigned d = data_[pos_] - '0';
      if (!overflow) {
        // Tests for overflow before multiplying. With 1844674407370955161 so far, a next digit 5
        // reaches exactly the 64-bit maximum and is taken, while 6 lowers the limit to ...160 and
        // sets `overflow`.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
        } else {
          significand = significand * 10 + d;
        }
      }
      // Digits are counted after overflow too, since both the magnitude estimate and the
      // `long_integer` test below need the full length.
      ++int_digits;
      ++pos_;
    }
  } else {
    return fail(Syntax::InvalidNumber);
  }
  bool is_float = overflow;
  if (pos_ < size_ && data_[pos_] == '.') {
    ++pos_;
    is_float = true;
    const std::size_t first = pos_;
    while (pos_ < size_ && is_digit(data_[pos_])) {
      if (data_[pos_] != '0') {
        nonzero = true;
      } else if (!nonzero) {
        ++frac_zeros;
      }
      ++pos_;
    }
    if (pos_ == first) {
      // A point needs a digit behind it: "1." at the end of input is an unexpected end, "1.x" an
      // invalid number.
      return fail_peek(pos_ < size_ ? Syntax::InvalidNumber : Syntax::EofWhileParsingValue);
    }
  }
  std::int64_t exponent = 0;
  if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    bool positive_exp = true;
    if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) {
      positive_exp = data_[pos_] == '+';
      ++pos_;
    }
    if (pos_ >= size_) {
      return fail(Syntax::EofWhileParsingValue);
    }
    c = data_[pos_++];
    if (!is_digit(c)) {
      return fail(Syntax::InvalidNumber);
    }
    std::int32_t exp = c - '0';
    bool exp_overflow = false;
    while (pos_ < size_ && is_digit(data_[pos_])) {
      const int d = data_[pos_++] - '0';
      if (exp_overflow) {
        continue;
      }
      // The same test as for the significand, on 32 bits: 2147483647 is taken, 2147483648
      // overflows.
      if (exp > (std::numeric_limits<std::int32_t>::max() - d) / 10) {
        // A huge positive exponent fails at once unless the mantissa is zero, so 0e99999999999 is
        // 0. With a negative exponent the remaining digits are consumed and the result is a zero
        // that keeps its sign.
        if (positive_exp && nonzero) {
          return fail(Syntax::NumberOutOfRange);
        }
        exp_overflow = true;
      } else {
        exp = exp * 10 + d;
      }
    }
    if (exp_overflow) {
      out.kind = Number::Kind::Float;
      out.f = negative ? -0.0 : 0.0;
      return true;
    }
    exponent = positive_exp ? exp : -static_cast<std::int64_t>(exp);
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::Unsigned;
      out.u = significand;
    } else if (significand == 0) {
      out.kind = Number::Kind::Float;
      out.f = -0.0;
    } else if (significand <= (std::uint64_t{1} << 63)) {
      // The negative range reaches one further than the positive, so 2^63 itself is accepted.
      // Negating as unsigned avoids signed overflow: -9223372036854775808 becomes the smallest
      // int64, and -9223372036854775809 falls to the float branch.
      out.kind = Number::Kind::Signed;
      out.i = static_cast<std::int64_t>(0 - significand);
    } else {
      out.kind = Number::Kind::Float;
      out.f = -static_cast<double>(significand);
      out.long_integer = true;
    }
    return true;
  }
  double value = 0;
  const char* first = reinterpret_cast<const char*>(data_ + start);
  const char* last = reinterpret_cast<const char*>(data_ + pos_);
  const auto result = std::from_chars(first, last, value);
  if (result.ec == std::errc::result_out_of_range) {
    // Out of range either way: too large is a failure, too small is zero.
    const std::int64_t magnitude = int_digits > 0 ? int_digits - 1 + exponent : exponent - frac_zeros - 1;
    if (nonzero && magnitude > 0) {
      return fail(Syntax::NumberOutOfRange);
    }
    value = negative ? -0.0 : 0.0;
  } else if (result.ec != std::errc()) {
    return fail(Syntax::InvalidNumber);
  }
  out.kind = Number::Kind::Float;
  out.f = value;
  // True when sign and integer digits are all that was consumed. 18446744073709551616 has 20 bytes
  // and 20 digits, so it counts; with ".0" behind it there are 22 bytes and it is an ordinary
  // float.
  out.long_integer = overflow && pos_ - start == static_cast<std::size_t>(int_digits) + (negative ? 1 : 0);
  return true;
}

// ---- containers ----

bool Reader::next_element(bool& first, bool& has) {
  int c = skip_whitespace();
  if (c == kEnd) {
    return fail_peek(Syntax::EofWhileParsingList);
  }
  if (c == ']') {
    has = false;
    return true;
  }
  if (first) {
    first = false;
    has = true;
    return true;
  }
  if (c != ',') {
    return fail_peek(Syntax::ExpectedListCommaOrEnd);
  }
  ++pos_;
  c = skip_whitespace();
  // A bracket right after a comma is caught here; the check at the top accepts one only where no
  // comma came before it, as in "[]" or "[1]".
  if (c == ']') {
    return fail_peek(Syntax::TrailingComma);
  }
  if (c == kEnd) {
    return fail_peek(Syntax::EofWhileParsingValue);
  }
  has = true;
  return true;
}

// Follows next_element(), but also insists that a quote comes next, so read_key() can step over
// that byte unchecked.
bool Reader::next_key(bool& first, bool& has) {
  int c = skip_whitespace();
  if (c == kEnd) {
    return fail_peek(Syntax::EofWhileParsingObject);
  }
  if (c == '}') {
    has = false;
    return true;
  }
  if (first) {
    first = false;
    if (c != '"') {
      return fail_peek(Syntax::KeyMustBeAString);
    }
    has = true;
    return true;
  }
  if (c != ',') {
    return fail_peek(Syntax::ExpectedObjectCommaOrEnd);
  }
  ++pos_;
  c = skip_whitespace();
  if (c == '"') {
    has = true;
    return true;
  }
  if (c == '}') {
    return fail_peek(Syntax::TrailingComma);
  }
  if (c == kEnd) {
    return fail_peek(Syntax::EofWhileParsingValue);
  }
  return fail_peek(Syntax::KeyMustBeAString);
}

bool Reader::object_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c == kEnd) {
    return fail_peek(Syntax::EofWhileParsingObject);
  }
  return fail_peek(Syntax::ExpectedColon);
}

// ---- whole values ----

template <bool Build>
bool Reader::any(Value* out) {
  switch (skip_whitespace()) {
    case kEnd:
      return fail_peek(Syntax::EofWhileParsingValue);
    case 'n':
      ++pos_;
      if (!read_literal("ull")) {
        return false;
      }
      if constexpr (Build) {
        *out = Value(nullptr);
      }
      return true;
    case 't':
      ++pos_;
      if (!read_literal("rue")) {
        return false;
      }
      if constexpr (Build) {
        *out = Value(true);
      }
      return true;
    case 'f':
      ++pos_;
      if (!read_literal("alse")) {
        return false;
      }
      if constexpr (Build) {
        *out = Value(false);
      }
      return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Number n;
      const std::size_t start = pos_;
      if (!read_number(n)) {
        return false;
      }
      if constexpr (Build) {
        // An integer beyond 64 bits is kept as its source text, minus sign included, because the
        // float in `n` may have lost digits.
        if (n.long_integer) {
          *out = Value(BigInteger{std::string(reinterpret_cast<const char*>(data_ + start), pos_ - start)});
        } else {
          *out = n.to_value();
        }
      }
      return true;
    }
    case '"': {
      ++pos_;
      std::string_view text;
      if (!read_string(text)) {
        return false;
      }
      if constexpr (Build) {
        *out = Value(std::string(text));
      }
      return true;
    }
    case '[': {
      // enter() refuses once depth_ + 1 reaches kMaxDepth, so 127 containers may be open at once
      // and the 128th fails. This bounds the recursion below.
      if (!enter()) {
        return false;
      }
      Array items;
      bool first = true;
      for (std::size_t i = 0;; ++i) {
        bool has = false;
        if (!next_element(first, has)) {
          // The index belongs to the element that was expected next, so a failure between elements
          // also gets a path step. Callers further out push theirs later, which gives the
          // innermost-first order.
          push_index(i);
          return false;
        }
        if (!has) {
          break;
        }
        Value* item = nullptr;
        if constexpr (Build) {
          // The recursive call fills the new slot directly; the pointer is not used again after
          // the list grows.
          item = &items.emplace_back();
        }
        if (!any<Build>(item)) {
          push_index(i);
          return false;
        }
      }
      close();
      if constexpr (Build) {
        *out = Value(std::move(items));
      }
      return true;
    }
    case '{': {
      if (!enter()) {
        return false;
      }
      Object members;
      bool first = true;
      for (;;) {
        bool has = false;
        if (!next_key(first, has)) {
          // No key has been read at this point, so this level adds no step to the path.
          return false;
        }
        if (!has) {
          break;
        }
        std::string_view key;
        if (!read_key(key)) {
          return false;
        }
        // The next string read reuses the scratch buffer: a key held there
        // is copied (and one to be stored always is).
        std::string owned;
        // Without building, a key borrowed from the input needs no copy, as the input does not
        // change while the value is read.
        if (Build || !last_borrowed_) {
          owned.assign(key);
          key = owned;
        }
        if (!object_colon()) {
          push_key(key);
          return false;
        }
        if constexpr (Build) {
          Value value;
          if (!any<true>(&value)) {
            push_key(key);
            return false;
          }
          // `key` views `owned`, so the move has to come after the last push_key() that could need
          // it.
          members.insert_or_assign(std::move(owned), std::move(value));
        } else {
          if (!any<false>(nullptr)) {
            push_key(key);
            return false;
          }
        }
      }
      close();
      if constexpr (Build) {
        *out = Value(std::move(members));
      }
      return true;
    }
    default:
      return fail_peek(Syntax::ExpectedSomeValue);
  }
}

bool Reader::parse_value(Value& out) { return any<true>(&out); }

bool Reader::skip_value() { return any<false>(nullptr); }

bool Reader::skip_string_lenient() {
  for (;;) {
    pos_ = static_cast<std::size_t>(base::find_json_escape(data_ + pos_, data_ + size_) - data_);
    if (pos_ >= size_) {
      return fail(Syntax::EofWhileParsingString);
    }
    const unsigned char c = data_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') {
      // The control character is not consumed first, so the reported column is one less than
      // read_string() would give.
      return fail(Syntax::ControlCharacterWhileParsingString);
    }
    ++pos_;
    if (pos_ >= size_) {
      return fail(Syntax::EofWhileParsingString);
    }
    switch (data_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        std::uint16_t unused = 0;
        if (!hex4(unused)) {
          return false;
        }
        break;
      }
      default:
        return fail(Syntax::InvalidEscape);
    }
  }
}

// Checks the grammar but computes no value, so 1e999 passes here though read_number() rejects it
// as out of range.
bool Reader::skip_number_lenient() {
  // Called after an optional '-'.
  const int c = pos_ < size_ ? data_[pos_++] : 0;
  if (c == '0') {
    if (pos_ < size_ && is_digit(data_[pos_])) {
      return fail_peek(Syntax::InvalidNumber);
    }
  } else if (c >= '1' && c <= '9') {
    while (pos_ < size_ && is_digit(data_[pos_])) {
      ++pos_;
    }
  } else {
    return fail(Syntax::InvalidNumber);
  }
  if (pos_ < size_ && data_[pos_] == '.') {
    ++pos_;
    const std::size_t first = pos_;
    while (pos_ < size_ && is_digit(data_[pos_])) {
      ++pos_;
    }
    if (pos_ == first) {
      return fail_peek(Syntax::InvalidNumber);
    }
  }
  if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) {
      ++pos_;
    }
    const int d = pos_ < size_ ? data_[pos_++] : 0;
    if (!is_digit(static_cast<unsigned char>(d))) {
      return fail(Syntax::InvalidNumber);
    }
    while (pos_ < size_ && is_digit(data_[pos_])) {
      ++pos_;
    }
  }
  return true;
}

// Replaces recursion with an explicit stack of brackets: each round reads one scalar or opening
// bracket, closes what ends there, and reads the key if an object goes on. For {"a":[1]} the stack
// holds '{' while 1 is read; ']' then brings '{' back as the frame, and '}' finds the stack empty
// and ends the walk.
bool Reader::skip_ignored() {
  std::string outer;  // open brackets below `enclosing`
  int enclosing = 0;  // the innermost open bracket, 0 when none
  for (;;) {
    const int c = skip_whitespace();
    int frame = 0;
    switch (c) {
      case kEnd:
        return fail_peek(Syntax::EofWhileParsingValue);
      case 'n':
        ++pos_;
        if (!read_literal("ull")) {
          return false;
        }
        break;
      case 't':
        ++pos_;
        if (!read_literal("rue")) {
          return false;
        }
        break;
      case 'f':
        ++pos_;
        if (!read_literal("alse")) {
          return false;
        }
        break;
      case '-':
        ++pos_;
        if (!skip_number_lenient()) {
          return false;
        }
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        // The digit is left in place because skip_number_lenient() reads the first digit itself;
        // only a minus sign is consumed beforehand.
        if (!skip_number_lenient()) {
          return false;
        }
        break;
      case '"':
        ++pos_;
        if (!skip_string_lenient()) {
          return false;
        }
        break;
      case '[':
      case '{':
        // The bracket around the new container goes onto the stack, and the new one becomes the
        // frame.
        if (enclosing != 0) {
          outer.push_back(static_cast<char>(enclosing));
        }
        enclosing = 0;
        ++pos_;
        frame = c;
        break;
      default:
        return fail_peek(Syntax::ExpectedSomeValue);
    }

    bool accept_comma = false;
    if (frame != 0) {
      accept_comma = false;
    } else if (enclosing != 0) {
      // A scalar was just read inside this container, so a comma or the closing bracket may
      // follow.
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!outer.empty()) {
      frame = static_cast<unsigned char>(outer.back());
      outer.pop_back();
      accept_comma = true;
    } else {
      return true;
    }

    // Closes as many containers as end at this point, so "]]}" is handled in one go. The loop is
    // left by a comma, or at the first item of a container just opened, where no comma is due.
    for (;;) {
      const int n = skip_whitespace();
      if (n == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((n == ']' && frame == '[') || (n == '}' && frame == '{')) {
        ++pos_;
        if (outer.empty()) {
          return true;
        }
        frame = static_cast<unsigned char>(outer.back());
        outer.pop_back();
        // The container just closed was itself an item of the one now in `frame`, so a comma may
        // follow it.
        accept_comma = true;
        continue;
      }
      if (n == kEnd) {
        return fail_peek(frame == '[' ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject);
      }
      if (accept_comma) {
        return fail_peek(frame == '[' ? Syntax::ExpectedListCommaOrEnd : Syntax::ExpectedObjectCommaOrEnd);
      }
      break;
    }

    // In an object the key and colon are read here, so the next round starts at the member's
    // value, just as for a list element. A '}' after a comma fails as a key that is not a string.
    if (frame == '{') {
      int n = skip_whitespace();
      if (n == kEnd) {
        return fail_peek(Syntax::EofWhileParsingObject);
      }
      if (n != '"') {
        return fail_peek(Syntax::KeyMustBeAString);
      }
      ++pos_;
      if (!skip_string_lenient()) {
        return false;
      }
      n = skip_whitespace();
      if (n == kEnd) {
        return fail_peek(Syntax::EofWhileParsingObject);
      }
      if (n != ':') {
        return fail_peek(Syntax::ExpectedColon);
      }
      ++pos_;
    }
    if (enclosing != 0) {
      outer.push_back(static_cast<char>(enclosing));
    }
    enclosing = frame;
  }
}

std::expected<Value, ParseError> parse(std::string_view text) {
  Reader reader(text);
  Value value;
  if (reader.parse_value(value)) {
    // parse_value() stops behind the value, so blanks are passed over before checking that nothing
    // else follows. For "1 x" the failure counts the x and stands at column 3.
    if (reader.skip_whitespace() == Reader::kEnd) {
      return value;
    }
    reader.fail_peek(Syntax::TrailingCharacters);
  }
  const Failure& f = reader.failure();
  const Position p = position_at(text, f.offset);
  return std::unexpected(ParseError{f.message, p.line, p.column});
}

}  // namespace wardline::json
