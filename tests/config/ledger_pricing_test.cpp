/*
 * Covers the ledger and pricing sections of the configuration: their YAML keys and defaults, the
 * place of the ledger on disk, which price a model name picks, and which price entries are
 * refused. Most tests feed a short YAML text to Config::from_yaml and inspect the result. The path
 * test fills a LedgerConfig by hand instead, and changes HOME and XDG_STATE_HOME for the whole
 * process until it puts them back at its end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>

#include "config/config.hpp"

namespace wardline::config {
namespace {

using ::testing::HasSubstr;

TEST(LedgerConfig, KeysAndDefaults) {
  const auto defaults = Config::from_yaml("{}");
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->ledger.enabled);
  EXPECT_EQ(defaults->ledger.retain_days, 90U);
  EXPECT_EQ(defaults->ledger.path, "");
  // 256 shifted by 20 is 268435456 bytes, or 256 MiB.
  EXPECT_EQ(defaults->ledger.max_bytes, 256U << 20);
  // 16777216 is 16 MiB, the smallest bound accepted; one byte less is refused further down, while
  // 0 passes as a special value.
  const auto set =
      Config::from_yaml("ledger: {enabled: false, path: /var/tmp/l.db, retain_days: 7, max_bytes: 16777216}");
  ASSERT_TRUE(set) << set.error().debug();
  EXPECT_FALSE(set->ledger.enabled);
  EXPECT_EQ(set->ledger.path, "/var/tmp/l.db");
  EXPECT_EQ(set->ledger.retain_days, 7U);
  EXPECT_EQ(set->ledger.max_bytes, 16U << 20);
  EXPECT_EQ(Config::from_yaml("ledger: {max_bytes: 0}")->ledger.max_bytes, 0U) << "0: no bound";
  const auto small = Config::from_yaml("ledger: {max_bytes: 16777215}");
  ASSERT_FALSE(small);
  EXPECT_THAT(small.error().display(), HasSubstr("ledger.max_bytes must be 0 (no bound) or at least 16777216"));
}

// Where the ledger lives: the configured path (with ~ for the home), else
// under an absolute $XDG_STATE_HOME, else under ~/.local/state.
TEST(LedgerConfig, PathFromTheConfigurationOrTheStateFolder) {
  struct Case {
    std::string_view name;
    std::string path;
    std::optional<std::string> xdg;
    std::string want;
  } cases[] = {
      {"configured", "/data/l.db", "/xdg", "/data/l.db"},
      {"home-relative", "~/l.db", std::nullopt, "/home/u/l.db"},
      {"state home", "", "/xdg", "/xdg/wardline/ledger.db"},
      {"relative state home ignored", "", "xdg", "/home/u/.local/state/wardline/ledger.db"},
      {"no state home", "", std::nullopt, "/home/u/.local/state/wardline/ledger.db"},
  };
  const char* saved_home = std::getenv("HOME");
  const char* saved_xdg = std::getenv("XDG_STATE_HOME");
  // The values are copied because the pointers from getenv may no longer be valid once setenv
  // changes the environment. An optional keeps an unset variable apart from an empty one.
  const std::optional<std::string> home = saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
  const std::optional<std::string> xdg = saved_xdg ? std::optional<std::string>(saved_xdg) : std::nullopt;
  ::setenv("HOME", "/home/u", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a value must remove the variable, or the one set by the case before would
    // still be seen.
    if (c.xdg) {
      ::setenv("XDG_STATE_HOME", c.xdg->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
    LedgerConfig ledger;
    ledger.path = c.path;
    // An expectation that fails here does not leave the test, so the variables are still restored
    // below.
    EXPECT_EQ(ledger_path(ledger).native(), c.want);
  }
  // A variable that was unset at the start is removed again, not left behind as an empty string.
  home ? ::setenv("HOME", home->c_str(), 1) : ::unsetenv("HOME");
  xdg ? ::setenv("XDG_STATE_HOME", xdg->c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
}

TEST(Pricing, ExactNameThenTheLongestPrefix) {
  // The entries overlap so that the choice shows. gpt-4o fits its own name, "gpt-4o*" and "*", and
  // the exact name wins with 2.5. gpt-4o-mini-x fits three patterns, and the longest one,
  // "gpt-4o-mini*", gives 0.15. Only "*" is left for o3.
  const auto config = Config::from_yaml(R"(pricing:
  gpt-4o: {input: 2.5, output: 10}
  "gpt-4o*": {input: 1, output: 2}
  "gpt-4o-mini*": {input: 0.15, output: 0.6}
  "*": {input: 9, output: 9}
)");
  ASSERT_TRUE(config) << config.error().debug();
  ASSERT_EQ(config->pricing.size(), 4U);
  struct Case {
    std::string_view model;
    double input;
  } cases[] = {{"gpt-4o", 2.5}, {"gpt-4o-2024-08-06", 1}, {"gpt-4o-mini", 0.15}, {"gpt-4o-mini-x", 0.15}, {"o3", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const auto* price = config->price_of(c.model);
    ASSERT_NE(price, nullptr);
    EXPECT_DOUBLE_EQ(price->input, c.input);
  }
  // A prefix also matches a name with nothing after it, so "gpt-4o-mini*" covers gpt-4o-mini
  // itself.
  EXPECT_DOUBLE_EQ(config->price_of("gpt-4o-mini")->output, 0.6);
  const auto none = Config::from_yaml("pricing: {gpt-4o: {input: 1, output: 1}}");
  // Without a matching entry price_of returns null, so callers have to check the pointer before
  // they read a price.
  EXPECT_EQ(none->price_of("mistral-large"), nullptr);
  EXPECT_EQ(none->price_of("gpt-4"), nullptr) << "an exact name is no prefix";
}

// Cache rates are optional: without them the cache tokens go unpriced.
TEST(Pricing, CacheRatesWhenGiven) {
  const auto config = Config::from_yaml(R"(pricing:
  "claude-sonnet-*": {input: 3, output: 15, cache_read: 0.3, cache_write: 3.75}
  claude-haiku-4-5: {input: 1, output: 5, cache_read: 0.1}
  gpt-4o: {input: 2.5, output: 10, cache_write: null}
)");
  ASSERT_TRUE(config) << config.error().debug();
  // The stored entry keeps the pattern as written, star included. A rate that is left out or
  // written as null stays nullopt, which differs from a price of 0.
  EXPECT_EQ(*config->price_of("claude-sonnet-4-5"), (PriceConfig{"claude-sonnet-*", 3, 15, 0.3, 3.75}));
  EXPECT_EQ(*config->price_of("claude-haiku-4-5"), (PriceConfig{"claude-haiku-4-5", 1, 5, 0.1, std::nullopt}));
  EXPECT_EQ(*config->price_of("gpt-4o"), (PriceConfig{"gpt-4o", 2.5, 10, std::nullopt, std::nullopt}));
}

// The cases cover both ways to fail: a wrong shape or type, reported with the path of the key, and
// a well-typed price out of range, reported with the model name. NaN needs a case of its own
// because it compares false with everything, so a plain test for less than 0 would let it through.
// The last case spells one key plain and once quoted, and both count as the same model.
TEST(Pricing, RefusedEntries) {
  struct Case {
    std::string_view name, yaml, want;
  } cases[] = {
      {"not a mapping", "pricing: [a]", "pricing: invalid type: sequence, expected a mapping of model names"},
      {"missing output", "pricing: {m: {input: 1}}", "pricing.m: missing field `output`"},
      {"text price", "pricing: {m: {input: cheap, output: 1}}",
       "pricing.m.input: invalid type: string \"cheap\", expected f64"},
      {"negative", "pricing: {m: {input: -1, output: 1}}", "the prices of 'm' must be finite numbers of at least 0"},
      {"not a number", "pricing: {m: {input: .nan, output: 1}}", "must be finite numbers"},
      {"negative cache rate", "pricing: {m: {input: 1, output: 1, cache_read: -0.1}}",
       "the prices of 'm' must be finite numbers of at least 0"},
      {"infinite cache rate", "pricing: {m: {input: 1, output: 1, cache_write: .inf}}", "must be finite numbers"},
      {"text cache rate", "pricing: {m: {input: 1, output: 1, cache_read: some}}",
       "pricing.m.cache_read: invalid type: string \"some\", expected f64"},
      {"twice", "pricing: {m: {input: 1, output: 1}, \"m\": {input: 2, output: 2}}", "model 'm' is priced twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = Config::from_yaml(c.yaml);
    ASSERT_FALSE(config);
    // Only a part of each message is compared, so some cases name just the words that matter to
    // them.
    EXPECT_THAT(config.error().display(), HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace wardline::config
