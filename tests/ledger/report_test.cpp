#include "ledger/report.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <optional>

#include "json/reader.hpp"
#include "ledger/ledger.hpp"

namespace wardline::ledger {
namespace {

const std::vector<Cell> kCells = {
    {"2026-12-01", "fast-local", "gpt-4o", 3, 300, 600},
    {"2026-12-01", "remote", "gpt-4o", 1, 1000, 2000},
    {"2026-12-02", "local", "qwen", 2, 10, 20},
    {"2026-12-02", "remote", "mistral-x", 4, 4000, 400},
    {"2026-12-02", "forward", "text-embedding-3-small", 5, 500, 0},
};

// gpt-4o: 2.5 in, 10 out per million; mistral-*: 3 in, 15 out.
std::optional<Price> prices(std::string_view model) {
  if (model == "gpt-4o") {
    return Price{2.5, 10};
  }
  if (model.starts_with("mistral-")) {
    return Price{3, 15};
  }
  return std::nullopt;
}

TEST(ReportTest, LocalAnswersArePricedAtTheModelAskedFor) {
  const auto f = total(kCells, prices);
  EXPECT_EQ(f.requests, 15U);
  EXPECT_EQ(f.local_requests, 5U);
  // The forwarded calls were no routing decisions: the share is of the others.
  EXPECT_EQ(f.routed_requests, 10U);
  EXPECT_DOUBLE_EQ(f.local_share(), 5.0 / 10.0);
  EXPECT_EQ(f.tokens_avoided(), 300U + 600 + 10 + 20);
  EXPECT_EQ(f.remote_input_tokens, 1000U + 4000 + 500);
  EXPECT_EQ(f.remote_output_tokens, 2000U + 400);
  EXPECT_DOUBLE_EQ(f.cost_avoided, (300 * 2.5 + 600 * 10) / 1e6);
  EXPECT_DOUBLE_EQ(f.cost_spent, (1000 * 2.5 + 2000 * 10) / 1e6 + (4000 * 3 + 400 * 15) / 1e6);
  EXPECT_EQ(f.unpriced_requests, 2U + 5);
}

TEST(ReportTest, GroupsByDayModelAndRoute) {
  const auto by_day = group(kCells, GroupBy::Day, prices);
  ASSERT_EQ(by_day.size(), 2U);
  EXPECT_EQ(by_day[0].key, "2026-12-01");
  EXPECT_EQ(by_day[0].figures.requests, 4U);
  EXPECT_EQ(by_day[1].figures.requests, 11U);
  const auto by_route = group(kCells, GroupBy::Route, prices);
  ASSERT_EQ(by_route.size(), 4U);
  EXPECT_EQ(by_route[0].key, "fast-local");
  EXPECT_EQ(by_route[1].key, "forward");
  EXPECT_EQ(by_route[3].key, "remote");
  EXPECT_EQ(by_route[3].figures.requests, 5U);
  const auto by_model = group(kCells, GroupBy::Model, prices);
  ASSERT_EQ(by_model.size(), 4U);
  EXPECT_EQ(by_model[0].key, "gpt-4o");
  EXPECT_EQ(by_model[0].figures.requests, 4U);
}

TEST(ReportTest, JsonIsAListOfRowsWithTheirKey) {
  const auto rows = group(kCells, GroupBy::Route, prices);
  const auto text = render(rows, GroupBy::Route, Format::Json, true);
  auto value = json::parse(text);
  ASSERT_TRUE(value) << text;
  ASSERT_TRUE(value->is_array());
  const auto& first = value->as_array().at(0);
  EXPECT_EQ(first.find("route")->as_string(), "fast-local");
  EXPECT_EQ(*first.find("requests"), json::Value(3));
  EXPECT_NE(first.find("local_share"), nullptr);
  EXPECT_NE(first.find("cost_avoided"), nullptr);
  EXPECT_NE(first.find("cost_spent"), nullptr);
  const auto unpriced = json::parse(render(rows, GroupBy::Route, Format::Json, false));
  EXPECT_EQ(unpriced->as_array().at(0).find("cost_avoided"), nullptr) << "without prices, no money";
}

TEST(ReportTest, TableAndCsv) {
  const auto rows = group(kCells, GroupBy::Day, prices);
  const auto csv = render(rows, GroupBy::Day, Format::Csv, true);
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "day,requests,local,local_share,tokens_avoided,remote_input_tokens,remote_output_tokens,cost_avoided,"
            "cost_spent");
  EXPECT_NE(csv.find("\n2026-12-01,4,3,75.0%,900,1000,2000,0.00675,0.0225\n"), std::string::npos) << csv;
  EXPECT_NE(render(rows, GroupBy::Day, Format::Table, true).find("0.0067"), std::string::npos);
  const auto table = render(rows, GroupBy::Day, Format::Table, false);
  EXPECT_EQ(table.find("cost"), std::string::npos);
  EXPECT_NE(table.find("2026-12-02"), std::string::npos);
  EXPECT_NE(render({}, GroupBy::Day, Format::Table, false).find("no requests"), std::string::npos);
}

// Local days counted in the calendar: a day of 23 or 25 hours is one day.
TEST(ReportTest, DaysBeforeCountCalendarDaysAcrossAChangeOfClocks) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> tz = saved ? std::optional<std::string>(saved) : std::nullopt;
  // Central Europe: clocks go forward on 2026-03-29 and back on 2026-10-25.
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  const auto at = [](int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
  };
  struct Case {
    std::string_view name;
    std::int64_t time_ms;
    unsigned days;
    std::string_view want;
  };
  const Case cases[] = {
      {"the same day", at(2026, 6, 15, 12, 0), 0, "2026-06-15"},
      {"late on a day of 25 hours", at(2026, 10, 25, 23, 30), 1, "2026-10-24"},
      {"early after a day of 23 hours", at(2026, 3, 30, 0, 30), 1, "2026-03-29"},
      {"a week over the change", at(2026, 3, 30, 0, 30), 6, "2026-03-24"},
      {"over a month end and a leap day", at(2028, 3, 1, 0, 10), 1, "2028-02-29"},
      {"over a year end", at(2027, 1, 1, 23, 59), 1, "2026-12-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(local_day_before(c.time_ms, c.days), c.want);
  }
  if (tz) {
    ::setenv("TZ", tz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace wardline::ledger
