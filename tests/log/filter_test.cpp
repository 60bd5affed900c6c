#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "log/filter.hpp"

namespace wardline::log {
namespace {

TEST(ParseFilter, AcceptsLevelsAndTargetDirectives) {
  struct Case {
    std::string_view name;
    std::string_view text;
    LevelFilter default_level;
    std::vector<Directive> directives;  // most specific first
  };
  const Case cases[] = {
      {"bare level", "debug", LevelFilter::Debug, {}},
      {"any letter case", "WARN", LevelFilter::Warn, {}},
      {"off", "off", LevelFilter::Off, {}},
      {"target only: others off", "wardline=trace", LevelFilter::Off, {{"wardline", LevelFilter::Trace}}},
      {"target and default", "wardline=debug,info", LevelFilter::Info, {{"wardline", LevelFilter::Debug}}},
      {"default first, blanks ignored",
       " error , wardline::server = trace ",
       LevelFilter::Error,
       {{"wardline::server", LevelFilter::Trace}}},
      {"longest target first",
       "wardline=warn,wardline::server=debug,wardline::config=off",
       LevelFilter::Off,
       {{"wardline::server", LevelFilter::Debug},
        {"wardline::config", LevelFilter::Off},
        {"wardline", LevelFilter::Warn}}},
      {"repeated target keeps the last level",
       "wardline=warn,wardline=debug",
       LevelFilter::Off,
       {{"wardline", LevelFilter::Debug}}},
      {"empty items skipped", "info,,", LevelFilter::Info, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto filter = parse_filter(c.text);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->default_level(), c.default_level);
    EXPECT_EQ(filter->directives(), c.directives);
  }
}

TEST(ParseFilter, RejectsTextThatIsNoDirectiveList) {
  for (std::string_view text : {"", " , ", "verbose", "wardline=loud", "wardline", "=info", "info,debug",
                                "wardline:server=info", "ward line=info", "wardline::=info", "a=b=c"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_filter(text), std::nullopt);
  }
}

TEST(Filter, MostSpecificCoveringDirectiveDecides) {
  const auto filter = parse_filter("wardline=warn,wardline::server=debug,error");
  ASSERT_TRUE(filter.has_value());
  struct Case {
    Level level;
    std::string_view target;
    bool want;
  };
  const Case cases[] = {
      {Level::Debug, "wardline::server", true},
      {Level::Trace, "wardline::server", false},
      {Level::Debug, "wardline::server::x", true},
      {Level::Info, "wardline", false},
      {Level::Warn, "wardline", true},
      {Level::Info, "wardline::config", false},
      {Level::Warn, "wardline::config", true},
      {Level::Warn, "wardlinex", false},
      {Level::Error, "wardlinex", true},
      {Level::Debug, "wardline::serverx", false},
      {Level::Warn, "other", false},
      {Level::Error, "other", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " level " + std::to_string(static_cast<int>(c.level)));
    EXPECT_EQ(filter->enabled(c.level, c.target), c.want);
  }
}

TEST(Filter, OffLetsNothingThrough) {
  const auto filter = parse_filter("off,wardline::server=off");
  ASSERT_TRUE(filter.has_value());
  EXPECT_FALSE(filter->enabled(Level::Error, "wardline"));
  EXPECT_FALSE(filter->enabled(Level::Error, "wardline::server"));
}

}  // namespace
}  // namespace wardline::log
