/*
 * Exercises the usage report as a pipeline: counted cells go through total for one set of figures
 * or through group for sorted rows, and render turns rows into a table, CSV or JSON. Most tests
 * share the same five cells and a small price lookup, so expected sums can be worked out by hand.
 * A strict CSV reader and a check for control characters judge rendered text the way a spreadsheet
 * or a terminal would take it. The last test changes the time zone of the whole process and puts
 * it back before it ends.
 */
#include "ledger/report.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <optional>

#include "base/utf8.hpp"
#include "json/reader.hpp"
#include "ledger/ledger.hpp"

namespace wardline::ledger {
namespace {

using namespace std::string_literals;

// Each cell holds day, route, model asked for, requests, input tokens, output tokens, then
// cache-read and cache-write tokens. The request counts 3, 1, 2, 4 and 5 sum to 15, and a change
// to them moves the expected figures in several tests.
const std::vector<Cell> kCells = {
    {"2026-12-01", "fast-local", "gpt-4o", 3, 300, 600, 0, 0},
    {"2026-12-01", "remote", "gpt-4o", 1, 1000, 2000, 0, 0},
    {"2026-12-02", "local", "qwen", 2, 10, 20, 0, 0},
    {"2026-12-02", "remote", "mistral-x", 4, 4000, 400, 0, 0},
    {"2026-12-02", "forward", "text-embedding-3-small", 5, 500, 0, 0, 0},
};

// gpt-4o: 2.5 in, 10 out per million; mistral-*: 3 in, 15 out.
std::optional<Price> prices(std::string_view model) {
  if (model == "gpt-4o") {
    return Price{2.5, 10, std::nullopt, std::nullopt};
  }
  if (model.starts_with("mistral-")) {
    return Price{3, 15, std::nullopt, std::nullopt};
  }
  // No price is different from a price of zero: requests for such a model are counted as unpriced,
  // here those for qwen and the embedding model.
  return std::nullopt;
}

TEST(ReportTest, LocalAnswersArePricedAtTheModelAskedFor) {
  const auto f = total(kCells, prices);
  EXPECT_EQ(f.requests, 15U);
  // Both local routes count as local: 3 requests from fast-local and 2 from local.
  EXPECT_EQ(f.local_requests, 5U);
  // The forwarded calls were no routing decisions: the share is of the others.
  EXPECT_EQ(f.routed_requests, 10U);
  EXPECT_DOUBLE_EQ(f.local_share(), 5.0 / 10.0);
  // Tokens answered locally count as avoided even where the model has no price, so qwen's 10 and
  // 20 are in this sum of 930.
  EXPECT_EQ(f.tokens_avoided(), 300U + 600 + 10 + 20);
  EXPECT_EQ(f.remote_input_tokens, 1000U + 4000 + 500);
  EXPECT_EQ(f.remote_output_tokens, 2000U + 400);
  // The gpt-4o cell answered by fast-local is valued at the gpt-4o rates: 750 + 6000 over a
  // million gives 0.00675. The qwen tokens add no money because the lookup returns nothing for
  // them.
  EXPECT_DOUBLE_EQ(f.cost_avoided, (300 * 2.5 + 600 * 10) / 1e6);
  EXPECT_DOUBLE_EQ(f.cost_spent, (1000 * 2.5 + 2000 * 10) / 1e6 + (4000 * 3 + 400 * 15) / 1e6);
  // Unpriced requests are counted on local and remote routes alike: 2 for qwen, answered locally,
  // and 5 forwarded embedding calls.
  EXPECT_EQ(f.unpriced_requests, 2U + 5);
}

// Prompt-cache tokens, which Anthropic reports beside the input, add at
// their own rates; a price without a rate for them leaves them unpriced.
TEST(ReportTest, CacheTokensCostTheirOwnRatesWhereGiven) {
  const Cell cell{"2026-12-02", "forward", "claude-sonnet-4-5", 2, 30, 50, 9000, 1000};
  // This is (90 + 750) / 1e6 = 0.00084, the cost without any cache tokens. With both cache rates,
  // 2700 + 3750 over a million is added, giving 0.00729.
  constexpr double kPlain = (30 * 3.0 + 50 * 15.0) / 1e6;
  const struct Case {
    std::string_view name;
    Price price;
    double want;
  } cases[] = {
      {"no cache rates", {3, 15, std::nullopt, std::nullopt}, kPlain},
      {"both rates", {3, 15, 0.3, 3.75}, kPlain + (9000 * 0.3 + 1000 * 3.75) / 1e6},
      {"a read rate only", {3, 15, 0.3, std::nullopt}, kPlain + 9000 * 0.3 / 1e6},
      {"free writes", {3, 15, 0.3, 0}, kPlain + 9000 * 0.3 / 1e6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup ignores the model name and hands back the case's price, so only the rates differ
    // between cases.
    const auto f = total({cell}, [&c](std::string_view) -> std::optional<Price> { return c.price; });
    EXPECT_DOUBLE_EQ(f.cost_spent, c.want);
    EXPECT_EQ(f.remote_input_tokens, 30U) << "the input stays as reported, without the cache tokens";
    EXPECT_EQ(f.remote_cache_read_tokens, 9000U);
    EXPECT_EQ(f.remote_cache_write_tokens, 1000U);
    // An absent cache rate leaves the cache tokens out of the cost but doesn't make the request
    // unpriced, since the model itself has a price.
    EXPECT_EQ(f.unpriced_requests, 0U);
  }
  // Grouping accepts a null price lookup when no money is to be shown. The searched strings also
  // fix the layout: columns are two spaces apart and numbers are right-aligned, so 1000 is padded
  // to the 25 characters of its heading.
  const auto table = render(group({cell}, GroupBy::Model, nullptr), GroupBy::Model, Format::Table, false);
  EXPECT_NE(table.find("remote_cache_read_tokens  remote_cache_write_tokens\n"), std::string::npos) << table;
  EXPECT_NE(table.find(" 9000                       1000\n"), std::string::npos) << table;
}

TEST(ReportTest, GroupsByDayModelAndRoute) {
  const auto by_day = group(kCells, GroupBy::Day, prices);
  // The size is asserted rather than expected because the indexing below would run past the end of
  // a shorter result.
  ASSERT_EQ(by_day.size(), 2U);
  EXPECT_EQ(by_day[0].key, "2026-12-01");
  EXPECT_EQ(by_day[0].figures.requests, 4U);
  // The second day adds its local, remote and forwarded cells: 2 + 4 + 5 = 11.
  EXPECT_EQ(by_day[1].figures.requests, 11U);
  const auto by_route = group(kCells, GroupBy::Route, prices);
  ASSERT_EQ(by_route.size(), 4U);
  // Rows come out in key order, not in order of first appearance: forward is in the last cell but
  // lands second, before local and remote.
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
  // The lookup yields a null pointer for an absent key, so these checks prove presence without
  // fixing the number's form.
  EXPECT_NE(first.find("local_share"), nullptr);
  EXPECT_NE(first.find("cost_avoided"), nullptr);
  EXPECT_NE(first.find("cost_spent"), nullptr);
  EXPECT_EQ(*first.find("remote_cache_read_tokens"), json::Value(0));
  EXPECT_EQ(*first.find("remote_cache_write_tokens"), json::Value(0));
  // The rows still carry costs from the price lookup; the false flag alone must keep the money
  // keys out of the output.
  const auto unpriced = json::parse(render(rows, GroupBy::Route, Format::Json, false));
  EXPECT_EQ(unpriced->as_array().at(0).find("cost_avoided"), nullptr) << "without prices, no money";
}

TEST(ReportTest, TableAndCsv) {
  const auto rows = group(kCells, GroupBy::Day, prices);
  const auto csv = render(rows, GroupBy::Day, Format::Csv, true);
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "day,requests,local,local_share,tokens_avoided,remote_input_tokens,remote_output_tokens,"
            "remote_cache_read_tokens,remote_cache_write_tokens,cost_avoided,cost_spent");
  // Traced from the first day's two cells: 3 of 4 routed requests are local, so 75.0%; 300 + 600
  // tokens are avoided; 1000 and 2000 are remote. The leading line feed ties the match to the
  // start of a record.
  EXPECT_NE(csv.find("\n2026-12-01,4,3,75.0%,900,1000,2000,0,0,0.00675,0.0225\n"), std::string::npos) << csv;
  // A substring search, so it holds whether the table prints 0.00675 in full or cut to 0.0067.
  EXPECT_NE(render(rows, GroupBy::Day, Format::Table, true).find("0.0067"), std::string::npos);
  const auto table = render(rows, GroupBy::Day, Format::Table, false);
  EXPECT_EQ(table.find("cost"), std::string::npos);
  EXPECT_NE(table.find("2026-12-02"), std::string::npos);
  EXPECT_NE(render({}, GroupBy::Day, Format::Table, false).find("no requests"), std::string::npos);
}

// The records of a CSV text as a spreadsheet reads them (RFC 4180: quoted
// fields may hold commas, quotes doubled and line breaks).
std::vector<std::vector<std::string>> read_csv(std::string_view text) {
  // Starting with one record of one empty field means that back().back() is valid from the first
  // character on.
  std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // The quote pair must be tested before the single quote, or the first half of a doubled
      // quote would close the field. Skipping the second half keeps it from being read again.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        records.back().back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        records.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      records.back().emplace_back();
    } else if (c == '\n') {
      records.emplace_back(1);
    } else {
      records.back().back() += c;
    }
  }
  // A line feed opens a new record at once, so text ending in one leaves a record with a single
  // empty field behind. "a,b\n" thus gives one record, not two.
  if (records.back() == std::vector<std::string>(1)) {
    records.pop_back();
  }
  return records;
}

// Valid UTF-8 without a control character but the line feed: nothing a
// terminal would act on.
bool only_printable(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = base::utf8_sequence_length(p + i, text.size() - i);
    // Zero means that no valid sequence starts here. Returning is also what keeps the loop finite,
    // as i would not advance by a zero length.
    if (n == 0) {
      return false;
    }
    const char32_t cp = base::utf8_code_point(p + i, n);
    // The test is on code points, not bytes: values from 0x80 to 0x9F are controls as code points
    // but also occur as continuation bytes within ordinary characters.
    if ((cp < 0x20 && cp != '\n') || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      return false;
    }
    i += n;
  }
  return true;
}

// Model names a client chose, in every format: the table escapes them, CSV
// keeps them with formula cells neutralised, JSON keeps them as valid UTF-8;
// on a terminal CSV and JSON show them escaped too.
TEST(ReportTest, HostileNamesInEveryFormat) {
  struct Case {
    std::string_view name;
    std::string key;
    std::string table;  // as the table and a terminal show it
    std::string csv;    // the cell a spreadsheet reads
    std::string json;   // the JSON string's value
  };
  // The s suffix keeps the bytes after the embedded NUL, which a plain literal converted to a
  // string would drop. The C1 literals are split because a hex escape takes in every hex digit
  // that follows, so the 2 of "2J" would become part of it. In JSON each of the two invalid bytes
  // becomes its own U+FFFD.
  const Case cases[] = {
      {"escape sequences: title, clear, home", "\x1b]0;owned\x07\x1b[2J\x1b[H", "\\x1b]0;owned\\x07\\x1b[2J\\x1b[H",
       "\x1b]0;owned\x07\x1b[2J\x1b[H", "\x1b]0;owned\x07\x1b[2J\x1b[H"},
      {"NUL, CR and DEL", "a\0b\rc\x7f"s, "a\\x00b\\x0dc\\x7f", "a\0b\rc\x7f"s, "a\0b\rc\x7f"s},
      {"a C1 control in UTF-8",
       "\xc2\x9b"
       "2J",
       "\\xc2\\x9b"
       "2J",
       "\xc2\x9b"
       "2J",
       "\xc2\x9b"
       "2J"},
      {"bytes that are no UTF-8", "m\xff\xc3", "m\\xff\\xc3", "m\xff\xc3", "m\uFFFD\uFFFD"},
      {"a backslash reads apart from an escape", "a\\x1b", "a\\\\x1b", "a\\x1b", "a\\x1b"},
      {"formula", "=HYPERLINK(\"http://x\",\"y\")", "=HYPERLINK(\"http://x\",\"y\")", "'=HYPERLINK(\"http://x\",\"y\")",
       "=HYPERLINK(\"http://x\",\"y\")"},
      {"plus", "+1+1", "+1+1", "'+1+1", "+1+1"},
      {"minus", "-1+cmd", "-1+cmd", "'-1+cmd", "-1+cmd"},
      {"at", "@SUM(A1)", "@SUM(A1)", "'@SUM(A1)", "@SUM(A1)"},
      {"leading tab", "\t=1", "\\x09=1", "'\t=1", "\t=1"},
      {"leading CR", "\r=1", "\\x0d=1", "'\r=1", "\r=1"},
      {"comma, quote and line break", "a,b\"c\nd", "a,b\"c\\x0ad", "a,b\"c\nd", "a,b\"c\nd"},
      {"a name with accents", "mod\u00e8le-\u00fc", "mod\u00e8le-\u00fc", "mod\u00e8le-\u00fc", "mod\u00e8le-\u00fc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second row is a marker: if a name's quote, comma or line break leaked out of its cell,
    // zz-last would no longer be the first field of the third record.
    const std::vector<ReportRow> rows = {{c.key, Figures{.requests = 3}}, {"zz-last", Figures{.requests = 1}}};
    for (const auto output : {Output::File, Output::Terminal}) {
      SCOPED_TRACE(output == Output::File ? "file" : "terminal");
      const auto table = render(rows, GroupBy::Model, Format::Table, false, output);
      EXPECT_TRUE(only_printable(table)) << table;
      EXPECT_NE(table.find("\n" + c.table + " "), std::string::npos) << table;

      const auto csv = render(rows, GroupBy::Model, Format::Csv, false, output);
      const auto records = read_csv(csv);
      ASSERT_EQ(records.size(), 3U) << csv;
      EXPECT_EQ(records[1].size(), records[0].size()) << csv;
      EXPECT_EQ(records[2][0], "zz-last") << "the name's record ends where it should";
      if (output == Output::File) {
        EXPECT_EQ(records[1][0], c.csv);
      } else {
        EXPECT_TRUE(only_printable(csv)) << csv;
        // Only the end is compared, which leaves room for a prefix such as the apostrophe put
        // before formula cells.
        EXPECT_TRUE(records[1][0].ends_with(c.table)) << records[1][0];
      }

      const auto json_text = render(rows, GroupBy::Model, Format::Json, false, output);
      EXPECT_TRUE(base::utf8_valid(json_text));
      const auto doc = json::parse(json_text);
      ASSERT_TRUE(doc) << json_text;
      // The comparison is made after parsing, so on a terminal the string's value itself is the
      // escaped text, not merely its JSON spelling.
      EXPECT_EQ(doc->as_array().at(0).find("model")->as_string(), output == Output::File ? c.json : c.table);
      if (output == Output::Terminal) {
        EXPECT_TRUE(only_printable(json_text)) << json_text;
      }
    }
  }
}

// Local days counted in the calendar: a day of 23 or 25 hours is one day.
TEST(ReportTest, DaysBeforeCountCalendarDaysAcrossAChangeOfClocks) {
  const char* saved = std::getenv("TZ");
  // The value is copied before setenv runs, since the pointer from getenv may not survive a change
  // to the variable. An empty optional records that TZ was unset, which differs from set but
  // empty.
  const std::optional<std::string> tz = saved ? std::optional<std::string>(saved) : std::nullopt;
  // Central Europe: clocks go forward on 2026-03-29 and back on 2026-10-25.
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  // Builds epoch milliseconds from local time, so it must run after the zone is set. A tm_isdst of
  // -1 lets mktime work out whether summer time applies on that date.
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
  // Taking off 24 hours would fail at both changes: from 23:30 on 25 October it lands at 00:30 the
  // same day, and from 00:30 on 30 March it lands at 23:30 on the 28th, skipping the 29th.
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
  // The zone belongs to the process, so later tests would inherit it. The checks above are EXPECT,
  // not ASSERT, so a failed one still reaches this point.
  if (tz) {
    ::setenv("TZ", tz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace wardline::ledger
