/*
 * Checks how expand_environment replaces ${NAME} references in a Config, using a lookup function
 * in place of the real process environment. The config is changed in place, so the tests read the
 * fields afterwards, or the display text of the error.
 */
#include "config/environment.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace wardline::config {
namespace {

Environment fake(std::map<std::string, std::string> variables) {
  // The map is moved into the closure, so the returned Environment owns its variables. An unknown
  // name gives nullopt while an empty variable gives an empty string, which lets the two be
  // reported with different messages.
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) {
      return std::nullopt;
    }
    return it->second;
  };
}

Config with_key(std::string key) {
  Config config;
  // The name "main" is what the expected errors show in upstreams[main].api_key.
  config.upstreams.push_back({"main", "https://api.example/v1", std::move(key), std::nullopt, {"gpt-4o"}});
  return config;
}

TEST(Environment, KeysComeFromTheVariablesTheyName) {
  struct Case {
    std::string_view name;
    std::string value;
    std::string want;     // the key after expansion
    std::string failure;  // empty: expanded
  };
  const auto env = fake({{"OPENAI_KEY", "sk-secret-1"}, {"EMPTY", ""}});
  // A reference counts only when it is the whole value, so x${OPENAI_KEY} stays as it is, and so
  // does ${1KEY}, as a name cannot start with a digit. A doubled dollar sign before a brace gives
  // a literal one: a$${b}c$${d} becomes a${b}c${d}.
  const Case cases[] = {
      {"set", "${OPENAI_KEY}", "sk-secret-1", ""},
      {"unset", "${MISSING_KEY}", "",
       "Invalid configuration: upstreams[main].api_key names the environment variable MISSING_KEY, which is not set"},
      {"empty", "${EMPTY}", "",
       "Invalid configuration: upstreams[main].api_key names the environment variable EMPTY, which is empty"},
      {"escaped", "$${OPENAI_KEY}", "${OPENAI_KEY}", ""},
      {"escaped inside", "a$${b}c$${d}", "a${b}c${d}", ""},
      {"not the whole value", "x${OPENAI_KEY}", "x${OPENAI_KEY}", ""},
      {"not a name", "${1KEY}", "${1KEY}", ""},
      {"plain key", "sk-plain", "sk-plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = with_key(c.value);
    const auto done = expand_environment(config, env);
    if (c.failure.empty()) {
      ASSERT_TRUE(done.has_value()) << done.error().display();
      EXPECT_EQ(config.upstreams[0].api_key, c.want);
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().display(), c.failure);
    }
  }
}

TEST(Environment, UrlsMayNameVariablesToo) {
  Config config;
  config.server.upstream_url = "${UPSTREAM}";
  config.llm.endpoint = "${LOCAL}";
  const auto done = expand_environment(
      config, fake({{"UPSTREAM", "https://user:pw@api.example/v1"}, {"LOCAL", "http://127.0.0.1:9/v1"}}));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(config.server.upstream_url, "https://user:pw@api.example/v1");
  EXPECT_EQ(config.llm.endpoint, "http://127.0.0.1:9/v1");
}

}  // namespace
}  // namespace wardline::config
