/*
 * Checks the text quoting functions in their three modes, once over a table of short inputs and
 * once over a longer text that moves a byte through every position. The table fixes what each mode
 * escapes, the loop fixes where in a text an escape is still found. Expected strings are written
 * out or built byte by byte here, so neither test relies on the code under test for its answer.
 */
#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace wardline::base {
namespace {

using namespace std::string_view_literals;

TEST(Quote, EscapesWhatEachQuotingCannotShow) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view json;
    std::string_view debug;
    std::string_view invisibles;
  };
  // The NUL row needs the sv suffix: a plain literal would convert up to its first NUL and test
  // only "a". The two debug columns differ in just two rows, the separators and the zero width
  // characters.
  const Case cases[] = {
      {"empty", "", R"("")", R"("")", R"("")"},
      {"plain", "config.yaml", R"("config.yaml")", R"("config.yaml")", R"("config.yaml")"},
      {"quote, backslash, slash", R"(a"b\c/d)", R"("a\"b\\c/d")", R"("a\"b\\c/d")", R"("a\"b\\c/d")"},
      {"line feed, return, tab", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
      {"NUL", "a\0b"sv, R"("a\u0000b")", R"("a\0b")", R"("a\0b")"},
      {"backspace, form feed", "\b\f", R"("\b\f")", R"("\u{8}\u{c}")", R"("\u{8}\u{c}")"},
      {"other C0 controls", "\x01\x1b\x1f", R"("\u0001\u001b\u001f")", R"("\u{1}\u{1b}\u{1f}")",
       R"("\u{1}\u{1b}\u{1f}")"},
      {"DEL", "\x7f", "\"\x7f\"", R"("\u{7f}")", R"("\u{7f}")"},
      {"C1 control U+0085", "\xC2\x85", "\"\xC2\x85\"", R"("\u{85}")", R"("\u{85}")"},
      {"UTF-8 kept", "caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
       "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\"",
       "\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u{2028}\u{2029}")"},
      {"zero width space, byte order mark", "\xE2\x80\x8B\xEF\xBB\xBF", "\"\xE2\x80\x8B\xEF\xBB\xBF\"",
       "\"\xE2\x80\x8B\xEF\xBB\xBF\"", R"("\u{200b}\u{feff}")"},
      {"invalid byte", "a\xFFz", "\"a\xFFz\"", R"("a\xFFz")", R"("a\xFFz")"},
      {"cut sequence, one escape a byte", "\xE2\x80", "\"\xE2\x80\"", R"("\xE2\x80")", R"("\xE2\x80")"},
      {"encoded surrogate", "\xED\xA0\x80", "\"\xED\xA0\x80\"", R"("\xED\xA0\x80")", R"("\xED\xA0\x80")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoted(c.input, Quoting::Json), c.json);
    EXPECT_EQ(quoted(c.input, Quoting::Debug), c.debug);
    EXPECT_EQ(quoted(c.input, Quoting::DebugWithInvisibles), c.invisibles);
  }
}

TEST(Quote, AppendsAndFindsEscapesAtEveryOffsetOfALongText) {
  // Long runs take the vectorised scan; a byte to escape sits at each offset
  // of a 16-byte block, and a non-ASCII byte is passed over, not stopped at.
  for (std::size_t at = 0; at < 40; ++at) {
    for (const char mark : {'"', '\\', '\x1f', '\n'}) {
      std::string text(40, 'a');
      // The two-byte character starts 20 places after the mark and wraps round: at offset 19 its
      // lead byte is at 39 and its second byte at 0. Json passes both through even when split.
      text[(at + 20) % 40] = '\xC3';
      text[(at + 21) % 40] = '\xA9';
      text[at] = mark;
      // The leading x stands for text already in the buffer, which appending must keep.
      std::string want = "x\"";
      for (const char c : text) {
        want += c == '"'      ? "\\\""
                : c == '\\'   ? "\\\\"
                : c == '\n'   ? "\\n"
                : c == '\x1f' ? "\\u001f"
                              : std::string(1, c);
      }
      want += '"';
      std::string out = "x";
      append_quoted(out, text, Quoting::Json);
      EXPECT_EQ(out, want) << "offset " << at;
    }
  }
}

}  // namespace
}  // namespace wardline::base
