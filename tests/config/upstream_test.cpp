/*
 * Checks which upstream a model name selects: YAML is parsed into a Config, resolve_upstream is
 * asked for a model, and the selection is compared with the expected URL, key, user agent or
 * protocol flag. An exact name beats a pattern, a longer pattern beats a shorter one, and a name
 * that nothing matches goes to the default URL. The last two tests skip the parser and build a
 * Config directly, to reach the built-in default and a duplicate that validation refuses.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace wardline::config {
namespace {

Config with_upstreams() {
  auto config = Config::from_yaml(R"(
server: {upstream_url: https://default.example/v1}
upstreams:
  - {name: first, url: https://one.example/v1/, api_key: key-1, models: [gpt-4o, ""]}
  - {name: second, url: https://two.example/v1, user_agent: agent/2, models: [claude]}
  - {name: third, url: https://three.example/v1, models: []}
)");
  EXPECT_TRUE(config.has_value()) << config.error().debug();
  // The expectation above records a failed parse but does not stop; value_or then hands the caller
  // a default Config instead of reading a value that is not there.
  return config.value_or(Config{});
}

TEST(ResolveUpstream, ExactMatchInFileOrderElseTheDefault) {
  const Config config = with_upstreams();
  // The default carries no key and no user agent, so a near miss must not pick up either from an
  // entry.
  const UpstreamSelection fallback{"https://default.example/v1", std::nullopt, std::nullopt};
  struct Case {
    std::string_view name;
    std::string_view model;
    UpstreamSelection want;
  };
  const Case cases[] = {
      {"listed model, slash kept", "gpt-4o", {"https://one.example/v1/", "key-1", std::nullopt}},
      {"user agent without key", "claude", {"https://two.example/v1", std::nullopt, "agent/2"}},
      {"empty name listed", "", {"https://one.example/v1/", "key-1", std::nullopt}},
      {"case differs", "GPT-4o", fallback},
      {"trailing space", "gpt-4o ", fallback},
      {"prefix only", "gpt-4", fallback},
      {"entry name is no model", "second", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config.resolve_upstream(c.model), c.want);
  }
}

TEST(ResolveUpstream, PatternsTakeWhatNoExactNameHoldsLongestFirst) {
  auto config = Config::from_yaml(R"(
server: {upstream_url: https://default.example/v1}
upstreams:
  - {name: broad, url: https://broad.example/v1, models: ["claude-*"]}
  - {name: anthropic, url: https://api.anthropic.example/v1, api: anthropic, api_key: sk-ant, models: ["claude-sonnet-*"]}
  - {name: exact, url: https://exact.example/v1, models: [claude-sonnet-4-5-20250929]}
)");
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  struct Case {
    std::string_view model;
    std::string_view url;
    bool anthropic;
  };
  // claude-sonnet-4-5 fits both patterns; the 14-character prefix claude-sonnet- wins over the
  // 7-character claude-, although the broad entry stands first in the file. A prefix also matches
  // with nothing after it, but claude lacks the hyphen.
  const Case cases[] = {
      {"claude-sonnet-4-5-20250929", "https://exact.example/v1", false},
      {"claude-sonnet-4-5", "https://api.anthropic.example/v1", true},
      {"claude-haiku-4-5", "https://broad.example/v1", false},
      {"claude-", "https://broad.example/v1", false},
      {"claude", "https://default.example/v1", false},
      {"gpt-4o", "https://default.example/v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const auto chosen = config->resolve_upstream(c.model);
    EXPECT_EQ(chosen.url, c.url);
    EXPECT_EQ(chosen.anthropic, c.anthropic);
  }
  EXPECT_EQ(config->resolve_upstream("claude-sonnet-4-5").api_key, "sk-ant");
}

TEST(ResolveUpstream, AnUnknownApiIsRefused) {
  // The entry lists no models, so the value of api is checked at load time even where no request
  // could select it.
  const auto config = Config::from_yaml("upstreams:\n  - {name: x, url: https://x.example/v1, api: gemini}\n");
  ASSERT_FALSE(config.has_value());
  EXPECT_NE(config.error().debug().find("upstreams[x] api must be 'openai' or 'anthropic'"), std::string::npos)
      << config.error().debug();
}

TEST(ResolveUpstream, NoUpstreamsGivesTheDefaultUpstream) {
  const Config config;
  // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(config.resolve_upstream("anything"), (UpstreamSelection{default_upstream_url(), {}, {}}));
}

TEST(ResolveUpstream, FirstEntryWinsWhenValidationIsBypassed) {
  Config config;
  // from_yaml refuses a model held by two entries, so the vector is filled in directly and its
  // order decides.
  config.upstreams = {{"a", "https://a", std::nullopt, std::nullopt, {"m"}},
                      {"b", "https://b", std::nullopt, std::nullopt, {"m"}}};
  EXPECT_EQ(config.resolve_upstream("m").url, "https://a");
}

}  // namespace
}  // namespace wardline::config
