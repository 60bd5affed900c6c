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
  return config.value_or(Config{});
}

TEST(ResolveUpstream, ExactMatchInFileOrderElseTheDefault) {
  const Config config = with_upstreams();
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

TEST(ResolveUpstream, NoUpstreamsGivesTheDefaultUpstream) {
  const Config config;
  EXPECT_EQ(config.resolve_upstream("anything"), (UpstreamSelection{default_upstream_url(), {}, {}}));
}

TEST(ResolveUpstream, FirstEntryWinsWhenValidationIsBypassed) {
  Config config;
  config.upstreams = {{"a", "https://a", std::nullopt, std::nullopt, {"m"}},
                      {"b", "https://b", std::nullopt, std::nullopt, {"m"}}};
  EXPECT_EQ(config.resolve_upstream("m").url, "https://a");
}

}  // namespace
}  // namespace wardline::config
