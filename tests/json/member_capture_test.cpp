// The member of a document fed in pieces: found by its path of keys from the
// top, whatever the pieces, and never by a look-alike in a text or deeper.
#include "json/member_capture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wardline::json {
namespace {

struct CaptureCase {
  const char* name;
  std::vector<std::string> path;
  std::string document;
  std::optional<std::string> expected;
};

// Expected values are raw document text: blanks inside a value are kept, blanks around it are not,
// and a string keeps its quotes and escapes. Keys are compared as written too, so the one with an
// escaped letter does not match, though it would decode to "usage".
std::vector<CaptureCase> capture_cases() {
  return {
      {"top-level member at the end",
       {"usage"},
       R"({"data":[{"embedding":[0.1,-2e-3]}],"usage":{"prompt_tokens":8,"total_tokens":8}})",
       R"({"prompt_tokens":8,"total_tokens":8})"},
      {"blanks around the value", {"usage"}, "{ \"usage\" :\n { \"a\" : 1 } \n}", R"({ "a" : 1 })"},
      {"look-alikes in texts and deeper objects",
       {"usage"},
       R"({"text":"\"usage\":{\"x\":1}","inner":{"usage":{"x":2}},"list":[{"usage":3}],"usage":4})",
       "4"},
      {"a key with escapes is another key", {"usage"}, R"({"us\u0061ge":1,"usage\\":2})", std::nullopt},
      {"nested path",
       {"response", "usage"},
       R"({"type":"response.completed","usage":0,"response":{"id":"r","output":[{"usage":1}],"usage":{"input_tokens":3}}})",
       R"({"input_tokens":3})"},
      {"the path's object must be on the path",
       {"response", "usage"},
       R"({"other":{"response":{"usage":1}},"response":[{"usage":2}]})",
       std::nullopt},
      {"the later member wins", {"model"}, R"({"model":"a","x":{"model":"b"},"model":"c"})", R"("c")"},
      {"text values with braces", {"model"}, R"({"model":"a}{,\"]","n":1})", R"("a}{,\"]")"},
      {"a document that is no object", {"usage"}, R"([{"usage":1}])", std::nullopt},
      {"absent", {"usage"}, R"({"id":"x"})", std::nullopt},
      {"numbers, literals and blanks inside the value",
       {"usage"},
       R"({"n":-1.5e+3,"usage":{"a":1.5e-3, "b":true,"c":null,"d":[1, 2 ]} ,"z":false})",
       R"({"a":1.5e-3, "b":true,"c":null,"d":[1, 2 ]})"},
  };
}

// Feeds the pieces in order to a fresh MemberCapture and reads the value once after the last. By
// then a later member with the same path has replaced an earlier one.
std::optional<std::string> capture(const std::vector<std::string>& path, const std::vector<std::string_view>& pieces) {
  MemberCapture c(path);
  for (const auto piece : pieces) {
    c.feed(piece);
  }
  return c.value();
}

TEST(MemberCaptureTest, FindsTheMemberWhateverThePieces) {
  for (const auto& c : capture_cases()) {
    SCOPED_TRACE(c.name);
    const std::string_view doc = c.document;
    EXPECT_EQ(capture(c.path, {doc}), c.expected);
    // Tries each split into two non-empty pieces, so cuts also fall inside keys, escapes, numbers
    // and literals. The parser must carry its state from one feed call to the next.
    for (std::size_t cut = 1; cut < doc.size(); ++cut) {
      // ASSERT ends the test at the first bad cut and prints its position, instead of repeating
      // the failure for later ones.
      ASSERT_EQ(capture(c.path, {doc.substr(0, cut), doc.substr(cut)}), c.expected) << "split at " << cut;
    }
  }
}

TEST(MemberCaptureTest, OverlongValuesAreNotKeptAndResetStartsOver) {
  // The second argument limits how long a kept value may be. The string below is 102 bytes with
  // its quotes, well over 16, while the object fed after the reset is 7 and fits.
  MemberCapture c({"usage"}, 16);
  c.feed(R"({"usage":")" + std::string(100, 'x') + R"("})");
  EXPECT_FALSE(c.value());
  c.reset();
  c.feed(R"({"usage":{"a":1}})");
  EXPECT_EQ(c.value(), R"({"a":1})");
  // Deeper than it follows: given up, not misread.
  c.reset();
  c.feed(std::string(1000, '[') + R"({"usage":1})");
  EXPECT_FALSE(c.value());
}

TEST(MemberCaptureTest, TokenUsageReadsEitherNaming) {
  // TokenUsage holds input, output, cache reads and cache writes in that order, and counts left
  // out are zero. One known count is enough, so 7 cache reads alone give a result, but
  // total_tokens alone does not. A negative count, null and broken JSON give none.
  const struct {
    const char* json;
    std::optional<TokenUsage> expected;
  } cases[] = {
      {R"({"prompt_tokens":8,"total_tokens":8})", TokenUsage{8, 0}},
      {R"({"prompt_tokens":2,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":2}})", TokenUsage{2, 5}},
      // OpenAI's cached tokens are inside its input: not read as cache reads.
      {R"({"input_tokens":3,"output_tokens":4,"input_tokens_details":{"cached_tokens":1}})", TokenUsage{3, 4}},
      // Anthropic's cache reads and writes come beside its input.
      {R"({"input_tokens":3,"cache_creation_input_tokens":20,"cache_read_input_tokens":100,"output_tokens":9})",
       TokenUsage{3, 9, 100, 20}},
      {R"({"cache_read_input_tokens":7})", TokenUsage{0, 0, 7, 0}},
      {R"({"input_tokens":-3})", std::nullopt},
      {R"({"total_tokens":3})", std::nullopt},
      {"null", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(token_usage(c.json), c.expected);
  }
}

// A Messages stream's message_delta names the counts that change; the rest
// stay as message_start reported them.
TEST(MemberCaptureTest, UsageUpdatesKeepWhatTheyDoNotName) {
  // Carried through all the updates below, so each expectation includes what the earlier steps
  // left behind.
  TokenUsage usage;
  ASSERT_TRUE(update_token_usage(
      usage, R"({"input_tokens":25,"cache_creation_input_tokens":0,"cache_read_input_tokens":900,"output_tokens":1})"));
  EXPECT_EQ(usage, (TokenUsage{25, 1, 900, 0}));
  // New counts replace old ones and are not added: output goes from 1 to 15, not 16, while 25 and
  // 900 stay.
  ASSERT_TRUE(update_token_usage(usage, R"({"output_tokens":15})"));
  EXPECT_EQ(usage, (TokenUsage{25, 15, 900, 0}));
  // Cache reads are not named here, so 900 stays while the other three counts change.
  ASSERT_TRUE(update_token_usage(usage, R"({"input_tokens":30,"cache_creation_input_tokens":4,"output_tokens":16})"));
  EXPECT_EQ(usage, (TokenUsage{30, 16, 900, 4}));
  // A null is not a count, and the other member is not one that is read. Nothing is updated, so
  // the call returns false and usage keeps its values.
  EXPECT_FALSE(update_token_usage(usage, R"({"input_tokens":null,"server_tool_use":{}})"));
  EXPECT_EQ(usage, (TokenUsage{30, 16, 900, 4}));
}

}  // namespace
}  // namespace wardline::json
