/*
 * Pins down what the JSON reader does with good and bad input: which form a number takes, how
 * texts are decoded, and the exact message, line and column of a failure. The JsonParse tests call
 * parse(), which yields a Value or an error; the JsonReader tests drive a Reader by hand, where a
 * failed call returns false and failure_text() then gives the reason. Tables of cases run in loops
 * under SCOPED_TRACE, so a mismatch names its row. Lines count from 1 and columns count the bytes
 * read on the line, so column 0 means that nothing on that line has been read yet.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace wardline::json {
namespace {

TEST(JsonParse, NumbersKeepTheFormTheyWereReadIn) {
  struct Case {
    std::string_view name, input;
    Value want;
  };
  // The form follows the literal's spelling and range: 18446744073709551615 is 2^64 - 1 and still
  // fits std::uint64_t, one more becomes a BigInteger that holds the digits, and those same digits
  // with `.0` become a double. Too small a magnitude is not a failure, so 1e-400 gives 0.0.
  const Case cases[] = {
      {"zero", "0", Value(std::uint64_t{0})},
      {"largest unsigned", "18446744073709551615", Value(std::uint64_t{18446744073709551615ULL})},
      {"beyond unsigned keeps its digits", "18446744073709551616", Value(BigInteger{"18446744073709551616"})},
      {"negative", "-5", Value(std::int64_t{-5})},
      {"smallest signed", "-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"below signed keeps its digits", "-9223372036854775809", Value(BigInteger{"-9223372036854775809"})},
      {"long integer with a fraction is a float", "18446744073709551616.0", Value(18446744073709551616.0)},
      {"fraction", "1.5", Value(1.5)},
      {"integral fraction stays float", "12.0", Value(12.0)},
      {"exponent", "1E2", Value(100.0)},
      {"negative exponent", "-2.5e-3", Value(-0.0025)},
      {"underflow is zero", "1e-400", Value(0.0)},
      {"huge negative exponent is zero", "5e-99999999999", Value(0.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.input);
    // Asserted before the dereference below, since a failed parse holds no Value to compare.
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(*v, c.want);
  }
}

// An integer has no negative zero, so `-0` has to be held as a double to keep its sign. The sign
// bit is checked directly because -0.0 == 0.0 holds, and an equality test would miss a lost sign.
TEST(JsonParse, MinusZeroIsAFloat) {
  auto v = parse("-0");
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(std::holds_alternative<double>(v->storage()));
  EXPECT_TRUE(std::signbit(std::get<double>(v->storage())));
}

TEST(JsonParse, StringsDecodeEscapesAndSurrogatePairs) {
  auto v = parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "raw é中😀"])");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  const auto& items = v->as_array();
  EXPECT_EQ(items[0].as_string(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(items[1].as_string(), "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(items[2].as_string(), "raw \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
}

// The input has b before a, and b twice. Two members with a at the front show that the order is by
// key and that the second b replaced the first instead of being refused. find() on an absent key
// gives nullptr, so callers can probe before they read.
TEST(JsonParse, ObjectsSortKeysAndTheLaterOfTwoEqualKeysWins) {
  auto v = parse(R"({"b": 1, "a": {"y": null, "x": [true, false]}, "b": 2})");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  const auto& members = v->as_object();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members.begin()->first, "a");
  EXPECT_EQ(*v->find("b"), Value(2));
  EXPECT_EQ(v->find("a")->find("x")->as_array().size(), 2u);
  EXPECT_EQ(v->find("missing"), nullptr);
}

// The position is where reading stood when the failure was noticed, which can be past the start of
// the offending text.
struct SyntaxCase {
  std::string_view name, input, message;
  std::size_t line, column;
};

TEST(JsonParse, SyntaxFailuresSayWhatAndWhere) {
  const SyntaxCase cases[] = {
      {"empty", "", "EOF while parsing a value", 1, 0},
      {"blank", "  \n ", "EOF while parsing a value", 2, 1},
      {"unknown start", "?", "expected value", 1, 1},
      {"plus sign", "[+1]", "expected value", 1, 2},
      {"trailing", "{} x", "trailing characters", 1, 4},
      {"after string", R"("x" y)", "trailing characters", 1, 5},
      {"open string", R"("abc)", "EOF while parsing a string", 1, 4},
      {"open object", R"({"a":1)", "EOF while parsing an object", 1, 6},
      {"open object after comma", R"({"a":1,)", "EOF while parsing a value", 1, 7},
      {"open list", "[1", "EOF while parsing a list", 1, 2},
      {"open value", R"({"a":)", "EOF while parsing a value", 1, 5},
      {"cut literal", "nul", "EOF while parsing a value", 1, 3},
      {"bad literal", "nulx", "expected ident", 1, 4},
      {"number key", "{1:2}", "key must be a string", 1, 2},
      {"missing colon", R"({"a" 1})", "expected `:`", 1, 6},
      {"missing comma in object", R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {"missing comma in list", "[1 2]", "expected `,` or `]`", 1, 4},
      {"trailing comma in list", "[1,]", "trailing comma", 1, 4},
      {"trailing comma in object", R"({"a":1,})", "trailing comma", 1, 8},
      {"bad escape", R"("\x")", "invalid escape", 1, 3},
      {"bad hex", R"("\u12G4")", "invalid escape", 1, 7},
      {"cut hex", R"("\u12)", "EOF while parsing a string", 1, 5},
      {"leading zero", "01", "invalid number", 1, 2},
      {"bare minus", "-", "EOF while parsing a value", 1, 1},
      {"minus letter", "-a", "invalid number", 1, 2},
      {"no fraction digits", "1.}", "invalid number", 1, 3},
      {"fraction at end", "1.", "EOF while parsing a value", 1, 2},
      {"no exponent digits", "1e+x", "invalid number", 1, 4},
      {"too large", "1e400", "number out of range", 1, 5},
      {"too large exponent", "1e99999999999", "number out of range", 1, 12},
      {"control character", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"invalid utf-8 reported after the string", "[\"a\xFF\", 1", "invalid unicode code point", 1, 5},
      {"overlong utf-8", "\"\xC0\xAF\"", "invalid unicode code point", 1, 4},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "invalid unicode code point", 1, 5},
      {"lone trailing surrogate", R"("\udc00")", "lone leading surrogate in hex escape", 1, 7},
      {"leading surrogate then text", R"("\ud800x")", "unexpected end of hex escape", 1, 8},
      {"leading surrogate then other escape", R"("\ud800\n")", "unexpected end of hex escape", 1, 9},
      {"leading surrogate twice", R"("\ud800\ud800")", "lone leading surrogate in hex escape", 1, 13},
      {"multi-line position", "{\n  \"a\": [1,\n  2,,]\n}", "expected value", 3, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.input);
    // Ends the test if the input was accepted, as there would be no error to read.
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, c.message);
    EXPECT_EQ(v.error().line, c.line);
    EXPECT_EQ(v.error().column, c.column);
  }
}

TEST(JsonParse, ErrorTextNamesMessageLineAndColumn) {
  auto v = parse("[1,\n2 3]");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "expected `,` or `]` at line 2 column 3");
}

TEST(JsonParse, NestingIsLimitedTo127Levels) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());

  // The 128th `[` is refused as soon as it is read, so the column is 128 and the closing half is
  // not reached.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
  EXPECT_EQ(v.error().column, 128u);

  // Far deeper input fails the same way instead of exhausting the stack.
  const std::string abyss(1'000'000, '[');
  // This input has no closing brackets, so the message also shows that the limit is hit before the
  // end of the input; otherwise an EOF failure would come back.
  EXPECT_EQ(parse(abyss).error().message, "recursion limit exceeded");
}

// read_string() starts after the opening quote, hence the advance(). It reads through the closing
// quote and stops there: three bytes, with the blank after them not counted.
TEST(JsonReader, ColumnCountsTheBytesReadOnTheLine) {
  Reader r(R"("x" )");
  r.advance();
  std::string_view text;
  ASSERT_TRUE(r.read_string(text));
  EXPECT_EQ(text, "x");
  EXPECT_EQ(r.position().line, 1u);
  EXPECT_EQ(r.position().column, 3u);
}

// The path is built from the keys and zero-based indexes of the enclosing values: member a, its
// second item, member b, its second item. The `]` after `nul` stands where the last l should be,
// and it is byte 27.
TEST(JsonReader, FailureTextCarriesThePathOfNestedValues) {
  Reader r(R"({"a": [1, {"b": [true, nul]}]})");
  Value v;
  ASSERT_FALSE(r.parse_value(v));
  EXPECT_EQ(r.failure_text(), "a[1].b[1]: expected ident at line 1 column 27");
}

TEST(JsonReader, SkipIgnoredChecksSyntaxButNotTextsOrDepth) {
  // Dropped values are only read over: deep nesting and undecodable texts pass.
  const std::string deep = std::string(1000, '[') + "\"\xFF\\udc00\"" + std::string(1000, ']') + " 1";
  // The 1000 lists go far past the 127 levels that parse() allows. Afterwards the reader stands
  // just past the dropped value, so skipping the blank finds the `1`.
  Reader r(deep);
  ASSERT_TRUE(r.skip_ignored()) << r.failure_text();
  EXPECT_EQ(r.skip_whitespace(), '1');

  struct Case {
    std::string_view name, input, message;
  };
  // Messages differ from parse() in places: `[1,]` gives `expected value` instead of `trailing
  // comma`, and a lone `-` gives `invalid number` instead of an EOF failure. For the control
  // character the column is 3 although the tab is byte 4, because the position stops before it.
  const Case cases[] = {
      {"trailing comma in list", "[1,]", "expected value at line 1 column 4"},
      {"trailing comma in object", R"({"a":1,})", "key must be a string at line 1 column 8"},
      {"missing comma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"open list", "[[1]", "EOF while parsing a list at line 1 column 4"},
      {"bad escape", R"(["\q"])", "invalid escape at line 1 column 4"},
      {"control character", "[\"a\tb\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"cut number", "[1.]", "invalid number at line 1 column 4"},
      {"number at end", "-", "invalid number at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader bad(c.input);
    ASSERT_FALSE(bad.skip_ignored());
    EXPECT_EQ(bad.failure_text(), c.message);
  }
}

TEST(JsonDescribe, ValuesReadAsTheyAreNamedInTypeErrors) {
  EXPECT_EQ(describe_string("hi"), R"(string "hi")");
  EXPECT_EQ(describe_string("a\"b\\c\nd\te\x01"), R"(string "a\"b\\c\nd\te\u{1}")");
  EXPECT_EQ(describe_string("caf\xC3\xA9\xE2\x80\x8B"), "string \"caf\xC3\xA9\\u{200b}\"");
  // The kind tells describe_number() which form to print, so a change of kind comes with a value
  // of that kind.
  Number n;
  n.kind = Number::Kind::Unsigned;
  n.u = 5;
  EXPECT_EQ(describe_number(n), "integer `5`");
  n.kind = Number::Kind::Signed;
  n.i = -1;
  EXPECT_EQ(describe_number(n), "integer `-1`");
  n.kind = Number::Kind::Float;
  n.f = 1.5;
  EXPECT_EQ(describe_number(n), "floating point `1.5`");
  // An integral double keeps its `.0`, so an error text can't pass it off as an integer.
  n.f = 100;
  EXPECT_EQ(describe_number(n), "floating point `100.0`");
  n.f = 1e20;
  EXPECT_EQ(describe_number(n), "floating point `1e20`");
}

}  // namespace
}  // namespace wardline::json
