/*
 * Checks scan_usage(), which goes over a whole JSON body and reports whether it is valid and which
 * token counts its top-level `usage` object holds. The first test is a table of bodies with their
 * expected results; the second takes parse() as the reference for validity. The table holds to one
 * rule throughout: a body that turns out invalid yields no counts, even when `usage` was read
 * before the failure.
 */
#include "json/usage_scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/reader.hpp"

namespace wardline::json {
namespace {

// The body owns its text because the depth rows join strings at run time; a view would point at
// temporaries that are gone once the table is built. An empty optional means that the count was
// absent or not usable.
struct Case {
  std::string_view name;
  std::string body;
  bool is_json;
  std::optional<std::uint64_t> prompt, completion;
};

TEST(UsageScan, ReadsOnlyNonNegativeIntegersUnderTopLevelUsage) {
  const std::optional<std::uint64_t> none;
  // The later of two equal keys replaces the earlier as a whole: a second `usage` without
  // completion_tokens clears the 2 read before, and a text after a number clears that count. `-0`
  // gives no count, in line with parse(), which reads it as a float. In the depth rows the outer
  // object is a level too, so 126 lists reach the limit of 127 and 127 lists pass it.
  const Case cases[] = {
      {"both", R"({"id":"x","usage":{"prompt_tokens":12,"completion_tokens":34,"total_tokens":46}})", true, 12, 34},
      {"one", R"({"usage":{"completion_tokens":7}})", true, none, 7},
      {"zero", R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})", true, 0, 0},
      {"float", R"({"usage":{"prompt_tokens":12.0,"completion_tokens":1e1}})", true, none, none},
      {"negative", R"({"usage":{"prompt_tokens":-1,"completion_tokens":-0}})", true, none, none},
      {"text", R"({"usage":{"prompt_tokens":"12"}})", true, none, none},
      {"largest", R"({"usage":{"prompt_tokens":18446744073709551615}})", true, 18446744073709551615ULL, none},
      {"beyond 64 bits", R"({"usage":{"prompt_tokens":18446744073709551616}})", true, none, none},
      {"usage not an object", R"({"usage":[1,2]})", true, none, none},
      {"usage null", R"({"usage":null})", true, none, none},
      {"no usage", R"({"choices":[{"usage":{"prompt_tokens":3}}]})", true, none, none},
      {"nested usage ignored", R"({"x":{"usage":{"prompt_tokens":3}}})", true, none, none},
      {"later usage wins", R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":{"prompt_tokens":5}})", true,
       5, none},
      {"later count wins", R"({"usage":{"prompt_tokens":1,"prompt_tokens":"x","completion_tokens":2}})", true, none, 2},
      {"escaped keys", R"({"us\u0061ge":{"prompt_tok\u0065ns":9}})", true, 9, none},
      {"whitespace", " \n{ \"usage\" : { \"prompt_tokens\" : 4 } }\r\n", true, 4, none},
      {"top-level list", "[1,2]", true, none, none},
      {"top-level scalar", "42", true, none, none},
      {"empty", "", false, none, none},
      {"trailing bytes", R"({"usage":{"prompt_tokens":1}} x)", false, none, none},
      {"two documents", R"({"usage":{"prompt_tokens":1}}{})", false, none, none},
      {"cut", R"({"usage":{"prompt_tokens":1})", false, none, none},
      {"bad utf-8 elsewhere", "{\"usage\":{\"prompt_tokens\":1},\"t\":\"\xFF\"}", false, none, none},
      {"out of range number elsewhere", R"({"usage":{"prompt_tokens":1},"x":1e999})", false, none, none},
      {"done marker", "[DONE]", false, none, none},
      {"too deep", R"({"usage":{"prompt_tokens":1},"x":)" + std::string(127, '[') + std::string(127, ']') + "}", false,
       none, none},
      {"deep but within limit",
       R"({"usage":{"prompt_tokens":1},"x":)" + std::string(126, '[') + std::string(126, ']') + "}", true, 1, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UsageScan scan = scan_usage(c.body);
    EXPECT_EQ(scan.is_json, c.is_json);
    EXPECT_EQ(scan.prompt_tokens, c.prompt);
    EXPECT_EQ(scan.completion_tokens, c.completion);
  }
}

TEST(UsageScan, AgreesWithTheParserOnValidity) {
  const std::string_view bodies[] = {
      R"({"a":"\ud800"})", R"({"a":"\u00e9"})", R"({"a":01})",      R"({"a":[1,]})", R"({"a":tru})",
      R"({"a":1,})",       R"({"a" 1})",        "{\"a\":\"\x01\"}", R"({"a":-})",    R"({"a":1.5e+3})",
  };
  for (auto body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(scan_usage(body).is_json, parse(body).has_value());
  }
}

}  // namespace
}  // namespace wardline::json
