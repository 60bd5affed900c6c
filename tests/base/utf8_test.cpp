#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include "base/errno_name.hpp"

namespace wardline::base {
namespace {

TEST(Utf8, LossyDecodeReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string_view name, input, want;
  };
  const Case cases[] = {
      {"valid kept", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"never a lead", "\xC0\xAF\xF5", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A cut sequence is one replacement; the byte that ends it is read anew.
      {"cut three-byte", "\xE2\x82z", "\xEF\xBF\xBDz"},
      {"cut four-byte at the end", "\xF0\x9F\x98", "\xEF\xBF\xBD"},
      // A second byte out of range ends the part after the lead byte.
      {"overlong", "\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.input), c.want);
    EXPECT_EQ(utf8_valid(c.input), c.input == c.want);
  }
}

TEST(Utf8, CutStepsBackAtMostOneCharacter) {
  // Valid text never has more than three continuation bytes in a row.
  EXPECT_EQ(cut_utf8("a\xF0\x9F\x98\x80", 4), "a");
  EXPECT_EQ(cut_utf8("\x80\x80\x80\x80\x80\x80", 4), "\x80");
}

TEST(ErrnoKindName, NamesKnownCodesAndLeavesOthersToTheCaller) {
  EXPECT_EQ(errno_kind_name(ENOENT), "NotFound");
  EXPECT_EQ(errno_kind_name(EAGAIN), "WouldBlock");
  EXPECT_EQ(errno_kind_name(ENFILE), "Uncategorized");
  EXPECT_EQ(errno_kind_name(EDOM), "");
}

}  // namespace
}  // namespace wardline::base
