/*
 * Adds up usage and cost from the ledger's day sums and renders the result. `read_cells` loads the
 * cells, `group` or `total` folds them through `Figures::add`, and `render` writes the grouped
 * rows as text. Prices enter only while cells are added, so `priced` later decides whether costs
 * are shown, not whether they are computed. Token and request counts saturate on the way instead
 * of wrapping. Keys stay raw until `render`, which picks the escaping by format and destination.
 */
#include "ledger/report.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "ledger/outcome.hpp"

namespace wardline::ledger {
namespace {

// Unsigned addition wraps, so a sum below one of its operands means it overflowed: UINT64_MAX + 1
// gives 0, which is less than `a`, and the result stays at UINT64_MAX.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// The database hands out signed integers. A plain cast would turn -1 into 18446744073709551615 and
// swamp every sum, so a negative count becomes 0.
std::uint64_t unsigned_of(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// 2,000,000 input tokens at 3.0 and 100,000 output tokens at 15.0 make 6,000,000 + 1,500,000,
// which the division at the end turns into 7.5.
double cost(const Price& price, const Cell& cell) {
  double sum =
      static_cast<double>(cell.input_tokens) * price.input + static_cast<double>(cell.output_tokens) * price.output;
  if (price.cache_read) {
    sum += static_cast<double>(cell.cache_read_tokens) * *price.cache_read;
  }
  if (price.cache_write) {
    sum += static_cast<double>(cell.cache_write_tokens) * *price.cache_write;
  }
  return sum / 1e6;
}

// A table shows four decimals; CSV the shortest form that reads back the same.
std::string money(double value, Format format) {
  return format == Format::Csv ? fmt::format("{}", value) : fmt::format("{:.4f}", value);
}

// One CSV field, quoted when it holds a comma, quote or line break. A field
// that a spreadsheet would run as a formula (one starting with =, +, -, @,
// tab or CR) is quoted with a ' before it, which the spreadsheet shows as
// text.
std::string csv_field(std::string_view text) {
  // The empty test comes first because `front()` on an empty view is undefined. Only the first
  // character decides: "a=b" is no formula.
  const bool formula = !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
  if (!formula && text.find_first_of(",\"\r\n") == std::string_view::npos) {
    return std::string(text);
  }
  // A formula gets both the opening quote and the apostrophe, so =A1 is written as "'=A1". The
  // apostrophe sits inside the quotes and is part of the field's value.
  std::string out = formula ? "\"'" : "\"";
  for (char c : text) {
    // A quote inside a quoted field is written twice, or it would end the field: a"b becomes
    // "a""b".
    if (c == '"') {
      out += '"';
    }
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

namespace {

// Drains the statement. A step gives an error, false once the rows are used up, or true with a row
// to read; an error halfway drops the cells gathered so far, so a caller gets the whole range or
// none of it.
std::expected<std::vector<Cell>, DbError> cells_of(Statement& statement) {
  std::vector<Cell> cells;
  for (;;) {
    auto row = statement.step();
    if (!row) {
      return std::unexpected(row.error());
    }
    if (!*row) {
      break;
    }
    // Columns are read by position: this order has to match both SELECTs in `read_cells`.
    cells.push_back(Cell{statement.text(0), statement.text(1), statement.text(2), unsigned_of(statement.integer(3)),
                         unsigned_of(statement.integer(4)), unsigned_of(statement.integer(5)),
                         unsigned_of(statement.integer(6)), unsigned_of(statement.integer(7))});
  }
  return cells;
}

}  // namespace

std::expected<std::vector<Cell>, DbError> read_cells(Database& db, std::string_view since_day) {
  const auto version = db.scalar("PRAGMA user_version");
  if (!version) {
    return std::unexpected(version.error());
  }
  // Both queries give eight columns in the same order. The older table lacks the two cache
  // columns, so naming them would make the prepare fail; literal zeros stand in their place. Days
  // written as YYYY-MM-DD sort as text in date order, which is what makes the >= test work.
  auto statement = db.prepare(
      *version >= 2 ? "SELECT day, route, model, requests, input_tokens, output_tokens, cache_read_tokens, "
                      "cache_write_tokens FROM outcome_days WHERE day >= ?1"
                    : "SELECT day, route, model, requests, input_tokens, output_tokens, 0, 0 FROM outcome_days "
                      "WHERE day >= ?1");
  if (!statement) {
    return std::unexpected(statement.error());
  }
  statement->bind(1, since_day);
  return cells_of(*statement);
}

void Figures::add(const Cell& cell, const PriceLookup& prices) {
  requests = add_saturating(requests, cell.requests);
  // Counted apart from `requests` because this is the denominator of `local_share`.
  if (is_routed_route(cell.route)) {
    routed_requests = add_saturating(routed_requests, cell.requests);
  }
  const bool local = is_local_route(cell.route);
  // Cache tokens of a local cell go into no counter, yet `cost` below still prices them into
  // `cost_avoided` when the model has a cache rate.
  if (local) {
    local_requests = add_saturating(local_requests, cell.requests);
    local_input_tokens = add_saturating(local_input_tokens, cell.input_tokens);
    local_output_tokens = add_saturating(local_output_tokens, cell.output_tokens);
  } else {
    remote_input_tokens = add_saturating(remote_input_tokens, cell.input_tokens);
    remote_output_tokens = add_saturating(remote_output_tokens, cell.output_tokens);
    remote_cache_read_tokens = add_saturating(remote_cache_read_tokens, cell.cache_read_tokens);
    remote_cache_write_tokens = add_saturating(remote_cache_write_tokens, cell.cache_write_tokens);
  }
  // Calling an empty std::function throws, so a report without a lookup counts every request as
  // unpriced instead.
  const auto price = prices ? prices(cell.model) : std::nullopt;
  // The requests and tokens are already added at this point; only the cost is left out.
  if (!price) {
    unpriced_requests = add_saturating(unpriced_requests, cell.requests);
    return;
  }
  (local ? cost_avoided : cost_spent) += cost(*price, cell);
}

// The `ledger::` is needed: inside the struct the member of the same name hides the free function.
double Figures::local_share() const { return ledger::local_share(local_requests, routed_requests); }

std::uint64_t Figures::tokens_avoided() const { return add_saturating(local_input_tokens, local_output_tokens); }

// The name is also the key's column header and JSON member in `render`, so changing it changes the
// output format.
std::string_view group_name(GroupBy by) {
  switch (by) {
    case GroupBy::Day:
      return "day";
    case GroupBy::Model:
      return "model";
    case GroupBy::Route:
      return "route";
  }
  return "day";
}

std::vector<ReportRow> group(const std::vector<Cell>& cells, GroupBy by, const PriceLookup& prices) {
  // The map's sorted keys give the rows their order, and a key seen for the first time starts from
  // zeroed figures.
  std::map<std::string, Figures, std::less<>> groups;
  for (const auto& cell : cells) {
    const std::string& key = by == GroupBy::Day ? cell.day : by == GroupBy::Model ? cell.model : cell.route;
    groups[key].add(cell, prices);
  }
  std::vector<ReportRow> rows;
  rows.reserve(groups.size());
  for (auto& [key, figures] : groups) {
    rows.push_back({key, figures});
  }
  return rows;
}

// Uses the same `add` as `group`, so the counts agree with the sum of the rows unless one
// saturates. No cells give all zeros.
Figures total(const std::vector<Cell>& cells, const PriceLookup& prices) {
  Figures figures;
  for (const auto& cell : cells) {
    figures.add(cell, prices);
  }
  return figures;
}

json::Object figures_json(const Figures& f, bool priced) {
  json::Object out{
      {"requests", f.requests},
      {"local_requests", f.local_requests},
      {"local_share", f.local_share()},
      {"local_input_tokens", f.local_input_tokens},
      {"local_output_tokens", f.local_output_tokens},
      {"tokens_avoided", f.tokens_avoided()},
      {"remote_input_tokens", f.remote_input_tokens},
      {"remote_output_tokens", f.remote_output_tokens},
      {"remote_cache_read_tokens", f.remote_cache_read_tokens},
      {"remote_cache_write_tokens", f.remote_cache_write_tokens},
  };
  // The unpriced count goes with the costs, so a reader can tell a low cost from missing prices.
  if (priced) {
    out.emplace("cost_avoided", f.cost_avoided);
    out.emplace("cost_spent", f.cost_spent);
    out.emplace("unpriced_requests", f.unpriced_requests);
  }
  return out;
}

std::string printable(std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escape = [&out, &kHex](std::string_view bytes) {
    for (const char c : bytes) {
      // char may be signed: without the cast a byte such as 0xC2 would be negative and index
      // outside `kHex`.
      const auto byte = static_cast<unsigned char>(c);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = base::utf8_sequence_length(p + i, text.size() - i);
    // Moving on by a single byte keeps the loop advancing and lets a valid sequence right after a
    // broken byte still be read as text.
    if (length == 0) {
      escape(text.substr(i, 1));
      ++i;
      continue;
    }
    const char32_t cp = base::utf8_code_point(p + i, length);
    // A C1 control takes two bytes in UTF-8, so the test is on the code point and the escape on
    // its bytes: U+009B shows as \xc2\x9b.
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      escape(text.substr(i, length));
    } else if (cp == '\\') {
      out += "\\\\";
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string render(const std::vector<ReportRow>& rows, GroupBy by, Format format, bool priced, Output output) {
  const std::string_view key_name = group_name(by);
  // The terminal test comes before the JSON one, so JSON on a terminal is escaped too. A CSV key
  // bound for a file passes unchanged and is quoted later by `csv_field`.
  const auto shown = [&](const std::string& key) {
    if (format == Format::Table || output == Output::Terminal) {
      return printable(key);
    }
    return format == Format::Json ? base::utf8_lossy(key) : key;
  };
  if (format == Format::Json) {
    json::Array list;
    for (const auto& row : rows) {
      auto object = figures_json(row.figures, priced);
      object.emplace(std::string(key_name), shown(row.key));
      list.emplace_back(std::move(object));
    }
    return json::write(json::Value(std::move(list))) + "\n";
  }
  // Header and row fields are matched by position only: a column added here needs its value at the
  // same place in `line` below, under the same `priced` condition.
  std::vector<std::string> header = {std::string(key_name),
                                     "requests",
                                     "local",
                                     "local_share",
                                     "tokens_avoided",
                                     "remote_input_tokens",
                                     "remote_output_tokens",
                                     "remote_cache_read_tokens",
                                     "remote_cache_write_tokens"};
  if (priced) {
    header.insert(header.end(), {"cost_avoided", "cost_spent"});
  }
  std::vector<std::vector<std::string>> table;
  for (const auto& row : rows) {
    const auto& f = row.figures;
    std::vector<std::string> line = {shown(row.key),
                                     std::to_string(f.requests),
                                     std::to_string(f.local_requests),
                                     fmt::format("{:.1f}%", f.local_share() * 100),
                                     std::to_string(f.tokens_avoided()),
                                     std::to_string(f.remote_input_tokens),
                                     std::to_string(f.remote_output_tokens),
                                     std::to_string(f.remote_cache_read_tokens),
                                     std::to_string(f.remote_cache_write_tokens)};
    if (priced) {
      line.insert(line.end(), {money(f.cost_avoided, format), money(f.cost_spent, format)});
    }
    table.push_back(std::move(line));
  }
  std::string out;
  if (format == Format::Csv) {
    const auto write_line = [&](const std::vector<std::string>& fields) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
          out += ',';
        }
        out += csv_field(fields[i]);
      }
      out += '\n';
    };
    write_line(header);
    for (const auto& line : table) {
      write_line(line);
    }
    return out;
  }
  // Each column is as wide as its longest field, header included. The loop indexes every line by
  // the header's count, so a shorter line would be read past its end. Sizes are in bytes, so a
  // name with non-ASCII letters can widen its column more than it needs.
  std::vector<std::size_t> widths(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) {
    widths[i] = header[i].size();
    for (const auto& line : table) {
      widths[i] = std::max(widths[i], line[i].size());
    }
  }
  const auto write_line = [&](const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The key is aligned left, the figures right.
      out += i == 0 ? fmt::format("{:<{}}", fields[i], widths[i]) : fmt::format("  {:>{}}", fields[i], widths[i]);
    }
    out += '\n';
  };
  write_line(header);
  for (const auto& line : table) {
    write_line(line);
  }
  // Only the table says so in words: with no rows, CSV is the header alone and JSON an empty list.
  if (table.empty()) {
    out += "(no requests in this range)\n";
  }
  return out;
}

}  // namespace wardline::ledger
