/*
 * Prints the ledger's totals for `wardline report`. The choices from the command line become a
 * first day, a grouping and a format; then the cells from that day on are read, grouped, priced
 * where prices are configured, and rendered to `out`. Nothing is rendered until every read has
 * succeeded, so an error leaves `out` untouched.
 */
#include "main/report.hpp"

#include <unistd.h>

#include <charconv>
#include <iostream>

#include "ledger/database.hpp"
#include "ledger/ledger.hpp"
#include "ledger/outcome.hpp"
#include "ledger/report.hpp"

namespace wardline::app {
namespace {

// Checks the form and simple ranges, not the calendar: the day may go up to 31 in any month. The
// length test comes first because the fixed positions below rely on ten characters.
bool is_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
    return false;
  }
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
  }
  const int month = (text[5] - '0') * 10 + (text[6] - '0');
  const int day = (text[8] - '0') * 10 + (text[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

}  // namespace

std::expected<std::string, std::string> since_day(std::string_view since, std::int64_t now_ms) {
  if (since == "all") {
    return std::string();
  }
  if (is_date(since)) {
    return std::string(since);
  }
  // At least one character must stand before the "d", so a lone "d" falls through to the error.
  if (since.size() >= 2 && since.back() == 'd') {
    unsigned days = 0;
    const auto digits = since.substr(0, since.size() - 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), days);
    // The number must fill all of `digits`: "7xd" stops at the x and is refused, as are "0d" and a
    // number too large for `days`.
    if (ec == std::errc() && end == digits.data() + digits.size() && days >= 1 && days <= 36500) {
      // Today is one of the days, hence the minus one: "7d" starts six days before today, and "1d"
      // starts today.
      return ledger::local_day_before(now_ms, days - 1);
    }
  }
  return std::unexpected("--since: expected a number of days (7d, 30d), a date (YYYY-MM-DD) or all, not \"" +
                         std::string(since) + "\"");
}

int report(const config::Config& config, const ReportArgs& args, std::ostream& out, std::ostream& err) {
  return report(config, args, out, err, ledger::now_ms());
}

int report(const config::Config& config, const ReportArgs& args, std::ostream& out, std::ostream& err,
           std::int64_t now_ms) {
  const auto first_day = since_day(args.since, now_ms);
  if (!first_day) {
    err << "Error: " << first_day.error() << "\n";
    // The same status as a usage error in the command line parser; a ledger that cannot be read
    // gives 1.
    return 2;
  }
  const ledger::GroupBy by = args.by == "model"   ? ledger::GroupBy::Model
                             : args.by == "route" ? ledger::GroupBy::Route
                                                  : ledger::GroupBy::Day;
  const ledger::Format format = args.format == "csv"    ? ledger::Format::Csv
                                : args.format == "json" ? ledger::Format::Json
                                                        : ledger::Format::Table;
  const auto path = config::ledger_path(config.ledger);
  auto db = ledger::open_for_reading(path);
  if (!db) {
    err << "Error: cannot read the ledger " << path.string() << ": " << db.error().message << "\n";
    return 1;
  }
  auto cells = ledger::read_cells(*db, *first_day);
  if (!cells) {
    err << "Error: cannot read the ledger " << path.string() << ": " << cells.error().message << "\n";
    return 1;
  }
  // Holds `config` by reference, so it must not outlive this call. A model without a configured
  // price yields no value, not a price of zero.
  const ledger::PriceLookup prices = [&config](std::string_view model) -> std::optional<ledger::Price> {
    if (const auto* price = config.price_of(model)) {
      return ledger::Price{price->input, price->output, price->cache_read, price->cache_write};
    }
    return std::nullopt;
  };
  const bool priced = !config.pricing.empty();
  // Standard output on a terminal shows every name escaped.
  const auto output = out.rdbuf() == std::cout.rdbuf() && ::isatty(STDOUT_FILENO) == 1 ? ledger::Output::Terminal
                                                                                       : ledger::Output::File;
  out << ledger::render(ledger::group(*cells, by, priced ? prices : nullptr), by, format, priced, output);
  return 0;
}

}  // namespace wardline::app
