#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace wardline::json {

// Where a reader stands: the line counts from 1, the column is the number of
// bytes read so far on that line.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line and column of a byte offset into `input`.
Position position_at(std::string_view input, std::size_t offset) noexcept;

// A failure of `parse`.
struct ParseError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "MSG at line L column C"
  std::string text() const;
};

// Syntax failures; `syntax_message` gives their texts.
enum class Syntax : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view syntax_message(Syntax code) noexcept;

// A number as read: unsigned if a non-negative integer fits 64 bits, signed
// if a negative one does, else a float ("-0" is the float -0.0).
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  // An integer literal (no fraction, no exponent) beyond 64 bits; `f` holds
  // its nearest float.
  bool long_integer = false;

  Value to_value() const;
};

// One step of the path to a failing element: an object key or a list index.
struct PathSegment {
  std::string key;
  std::size_t index = 0;
  bool is_index = false;
};

// The failure a reader recorded. Data failures are type mismatches found by
// a decoder on well-formed JSON; all others are syntax failures.
struct Failure {
  bool data = false;
  std::string message;
  std::size_t offset = 0;
  std::vector<PathSegment> path;  // innermost step first

  // "a.b[2].c", or empty for the document itself.
  std::string path_text() const;
};

// Descriptions of values met where another type was needed, as they appear in
// "invalid type: {}, expected {}".
std::string describe_string(std::string_view text);  // string "hi"
std::string describe_number(const Number& n);        // integer `5`, floating point `1.5`

// A pull reader over one JSON document held in memory. It tracks only a byte
// offset; line and column are computed when a failure is reported.
//
// Every operation that can fail returns false after recording the failure
// (`failure()`); the reader must not be used further after that. Failures of
// syntax are positioned where the reader stands when it detects them, or one
// byte further when the offending byte was only looked at (`fail_peek`).
class Reader {
 public:
  static constexpr int kEnd = -1;
  static constexpr std::size_t kMaxDepth = 128;

  explicit Reader(std::string_view input) noexcept
      : data_(reinterpret_cast<const unsigned char*>(input.data())), size_(input.size()) {}

  std::string_view input() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
  std::size_t offset() const noexcept { return pos_; }
  Position position() const noexcept { return position_at(input(), pos_); }

  // The next byte, or kEnd.
  int peek() const noexcept { return pos_ < size_ ? data_[pos_] : kEnd; }
  void advance() noexcept { ++pos_; }
  // Skips blanks, tabs, line feeds and carriage returns; returns peek().
  int skip_whitespace() noexcept {
    while (pos_ < size_) {
      const unsigned char c = data_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
        return c;
      }
      ++pos_;
    }
    return kEnd;
  }

  // Reads a string whose opening quote was consumed. The text is borrowed
  // from the input, or from a scratch buffer that the next string read reuses
  // (`last_borrowed()` tells which).
  bool read_string(std::string_view& out);
  bool last_borrowed() const noexcept { return last_borrowed_; }
  // Reads a number that starts at the next byte ('-' or a digit).
  bool read_number(Number& out);
  // Reads the rest of a literal whose first letter was consumed ("ull").
  bool read_literal(std::string_view rest);

  // A whole value after optional whitespace, nesting limited to kMaxDepth.
  bool parse_value(Value& out);
  // The same checks as parse_value, building nothing.
  bool skip_value();
  // Reads over a value that a record drops: its syntax is checked, string
  // contents are not decoded, and nesting is not limited (the walk keeps no
  // recursion).
  bool skip_ignored();

  // Containers. enter() stands on '[' or '{', checks the nesting limit and
  // consumes the bracket; close() consumes the closing bracket.
  bool enter() {
    if (depth_ + 1 >= kMaxDepth) {
      return fail_peek(Syntax::RecursionLimitExceeded);
    }
    ++depth_;
    ++pos_;
    return true;
  }
  void close() noexcept {
    --depth_;
    ++pos_;
  }
  // Inside a list: sets `has` when another element follows (the reader then
  // stands on it) and false at the closing bracket. `first` tracks commas.
  bool next_element(bool& first, bool& has);
  // Inside an object: sets `has` when another key follows (the reader then
  // stands on its quote) and false at the closing brace.
  bool next_key(bool& first, bool& has);
  // Reads the key the reader stands on.
  bool read_key(std::string_view& key) {
    ++pos_;
    return read_string(key);
  }
  // Consumes the colon after a key.
  bool object_colon();

  // Failures. Each returns false.
  bool fail(Syntax code);
  bool fail_peek(Syntax code);
  bool fail_data(std::string message);
  // A data failure found after a value inside an object was read: the
  // reader first moves over blanks and the object's closing brace, as a
  // streaming decoder does when it ends the object.
  bool fail_data_in_object(std::string message);
  // Likewise inside a list, over blanks and the closing bracket.
  bool fail_data_in_list(std::string message);
  // "invalid type: {}, expected {}" for the value the reader stands on,
  // after reading it when it is a scalar (so the failure stands after it).
  bool fail_invalid_type(std::string_view expected);

  void push_key(std::string_view key) { failure_.path.push_back(PathSegment{std::string(key), 0, false}); }
  void push_index(std::size_t index) { failure_.path.push_back(PathSegment{{}, index, true}); }

  const Failure& failure() const noexcept { return failure_; }
  // "MSG at line L column C", with the path and ": " in front when there is one.
  std::string failure_text() const;

 private:
  template <bool Build>
  bool any(Value* out);
  char* read_escape(char* out);
  bool skip_string_lenient();
  bool skip_number_lenient();
  bool hex4(std::uint16_t& out);

  const unsigned char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool last_borrowed_ = true;
  // Decoded texts; it only grows, and its size bounds the text being
  // decoded.
  std::unique_ptr<char[]> scratch_;
  std::size_t scratch_size_ = 0;
  Failure failure_;
};

// Parses one JSON document; only whitespace may follow it.
std::expected<Value, ParseError> parse(std::string_view text);

}  // namespace wardline::json
