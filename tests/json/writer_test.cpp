/*
 * Checks the text written for numbers, strings and whole values, and that parse() turns it back
 * into the same value. Two helpers capture the output for a single number; tables fix exact
 * spellings, while the sweep and the round-trip tests compare values. A finite float is written
 * with a fraction or an exponent, since the reader would otherwise take it for an integer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace wardline::json {
namespace {

// Starts from an empty string, so the result is the text of this one number.
std::string f32(float v) {
  std::string out;
  write_f32(out, v);
  return out;
}

std::string f64(double v) {
  std::string out;
  write_f64(out, v);
  return out;
}

TEST(JsonWrite, FloatsTakeTheShortestFormThatReadsBack) {
  struct Case {
    std::string_view name;
    float value;
    std::string_view want;
  };
  // Shortest means the fewest digits that still name the same float: 0.123456789F needs eight, and
  // 1e12F prints as a 1 with zeros although the nearest float is 999999995904. Infinity and NaN
  // have no JSON spelling, so they become null and do not read back as numbers.
  const Case cases[] = {
      {"tenths", 0.7F, "0.7"},
      {"integral gets .0", 1.0F, "1.0"},
      {"rounded to 32 bits", 0.123456789F, "0.12345679"},
      {"negative", -2.5F, "-2.5"},
      {"zero", 0.0F, "0.0"},
      {"negative zero", -0.0F, "-0.0"},
      {"large integral", 1e12F, "1000000000000.0"},
      {"far above one", 1e20F, "1e20"},
      {"far below one", 1e-7F, "1e-7"},
      {"far below one with digits", 1.5e-7F, "1.5e-7"},
      {"small fraction", 0.00001F, "0.00001"},
      {"largest", std::numeric_limits<float>::max(), "3.4028235e38"},
      {"infinity", std::numeric_limits<float>::infinity(), "null"},
      {"minus infinity", -std::numeric_limits<float>::infinity(), "null"},
      {"nan", std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f32(c.value), c.want);
  }
}

TEST(JsonWrite, DoublesTakeTheShortestFormThatReadsBack) {
  struct Case {
    std::string_view name;
    double value;
    std::string_view want;
  };
  // Neighbouring rows fix where the exponent form takes over: 1e15 is written out and 1e16 is not;
  // 1e-5 is written out and 1e-6 is not.
  const Case cases[] = {
      {"fraction", 1.5, "1.5"},
      {"integral gets .0", 100.0, "100.0"},
      {"sixteen digits", 1e15, "1000000000000000.0"},
      {"seventeen digits", 1e16, "1e16"},
      {"small", 0.0001, "0.0001"},
      {"smaller", 1e-5, "0.00001"},
      {"exponent", 1e-6, "1e-6"},
      {"subnormal", 5e-324, "5e-324"},
      {"largest", std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {"nan", std::nan(""), "null"},
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f64(c.value), c.want);
  }
}

TEST(JsonWrite, EveryFloatFormReadsBackToTheSameValue) {
  // A sweep over magnitudes and digit counts.
  for (double base : {1.0, 1.2345678901234567, 9.87654321, 3.0000000000000004}) {
    // The step of 7 takes e from -320, where doubles are subnormal, up to 303. The base
    // 3.0000000000000004 is the double right above 3, so a digit too few would read back as its
    // neighbour.
    for (int e = -320; e <= 308; e += 7) {
      const double d = base * std::pow(10.0, e);
      if (!std::isfinite(d) || d == 0) {
        continue;
      }
      const auto back = parse(f64(d));
      ASSERT_TRUE(back.has_value()) << f64(d);
      // std::get throws if the number came back as an integer, so this line also checks that a
      // fraction or an exponent was written.
      EXPECT_EQ(std::get<double>(back->storage()), d) << f64(d);
      const float f = static_cast<float>(d);
      // A double such as 1e303 is beyond the float range and becomes infinity, which would be
      // written as null.
      if (std::isfinite(f) && f != 0) {
        const auto back32 = parse(f32(f));
        ASSERT_TRUE(back32.has_value()) << f32(f);
        EXPECT_EQ(static_cast<float>(std::get<double>(back32->storage())), f) << f32(f);
      }
    }
  }
}

TEST(JsonWrite, StringsEscapeQuotesBackslashesAndControlsOnly) {
  std::string out;
  // The length counts bytes, with é as two and the emoji as four, so it must change together with
  // the text. The slash and 0x7F pass unescaped.
  write_string(out, std::string_view("q\"b\\s/\b\f\n\r\t\x01\x1F\x7F caf\xC3\xA9 \xF0\x9F\x98\x80", 25));
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7F caf\xC3\xA9 \xF0\x9F\x98\x80\"");

  out.clear();
  // The explicit length keeps the NUL; a view made from the bare literal would end before it and
  // be empty.
  write_string(out, std::string_view("\0", 1));
  EXPECT_EQ(out, R"("\u0000")");

  // Long runs take the vectorised path; escapes at every offset.
  std::string text(100, 'a');
  // Seven shares no factor with a block of 8 bytes, so the quotes move through it: indexes 0, 7
  // and 14 fall at offsets 0, 7 and 6.
  for (std::size_t i = 0; i < text.size(); i += 7) {
    text[i] = '"';
  }
  out.clear();
  write_string(out, text);
  auto back = parse(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->as_string(), text);
}

TEST(JsonWrite, ValuesAreCompactWithSortedKeysAndNumbersAsHeld) {
  // Keys are out of order at both levels. The double 1e16 stands next to the integers 1 and -1 to
  // show that the held type decides the spelling.
  Value v = Object{
      {"z", Array{Value(1), Value(-1), Value(2.5), Value(1e16), Value(nullptr), Value(true), Value(false)}},
      {"a", Object{{"y", "text"}, {"b", Object{}}}},
      {"m", Array{}},
  };
  EXPECT_EQ(write(v), R"({"a":{"b":{},"y":"text"},"m":[],"z":[1,-1,2.5,1e16,null,true,false]})");
  EXPECT_EQ(write(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(write(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(JsonWrite, WrittenValuesParseBackEqual) {
  const std::string_view inputs[] = {
      R"({"a":[1,-2,3.25,-0.0,1e300,"x\u0000y"],"b":{"c":null,"d":true},"e":"\ud83d\ude00"})",
      R"([18446744073709551615,-9223372036854775808,18446744073709551616,0.1,5e-324])",
  };
  for (auto input : inputs) {
    SCOPED_TRACE(input);
    auto v = parse(input);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    // The second parse is compared with the first, not with the input text, whose spelling may
    // change: the escaped surrogate pair is written as raw UTF-8.
    auto again = parse(write(*v));
    ASSERT_TRUE(again.has_value()) << write(*v);
    EXPECT_EQ(*again, *v);
    // As doubles, -0.0 and 0.0 are equal, so comparing the written texts too would show a zero
    // that lost its sign.
    EXPECT_EQ(write(*again), write(*v));
  }
}

}  // namespace
}  // namespace wardline::json
