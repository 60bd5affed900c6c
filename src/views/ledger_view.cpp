/*
 * Answers a request for the ledger's figures as JSON: the query picks a range, the range becomes
 * the first local day to include, and the cells read from that day on are grouped by route and by
 * day. The database read runs on the ledger's thread while the coroutine is suspended; the
 * document is built after it resumes. The range since start skips that read and uses cells held in
 * memory. A failed read travels back as a text inside the answer.
 */
#include "views/ledger_view.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ledger/database.hpp"
#include "ledger/ledger.hpp"
#include "ledger/outcome.hpp"

namespace wardline::server {
namespace asio = boost::asio;

namespace {

// The 64-bit type matters to the range arithmetic below: 29 days are 2,505,600,000 ms, more than a
// 32-bit int holds.
constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;

struct Read {
  bool ok = false;
  std::string error;
  std::vector<ledger::Cell> cells;
};

// Reads the cells on the ledger's thread and resumes the caller on its own
// executor. The initiation is a named value: g++ 12 mishandles lambda
// temporaries with captures inside a co_await expression.
asio::awaitable<Read> read_cells(std::shared_ptr<ledger::Ledger> store, std::string since_day) {
  auto initiation = [store, since_day](auto handler) {
    // The completion handler can only be moved, so it goes behind a shared pointer that both
    // lambdas below can copy.
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    store->read([held, since_day](ledger::Database* db) {
      Read read;
      if (db == nullptr) {
        read.error = "the ledger cannot be read now";
      } else if (auto cells = ledger::read_cells(*db, since_day)) {
        read.ok = true;
        read.cells = std::move(*cells);
      } else {
        read.error = cells.error().message;
      }
      auto executor = asio::get_associated_executor(*held);
      asio::post(executor, [held, read = std::move(read)]() mutable { (*held)(std::move(read)); });
    });
  };
  Read read = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Read)>(std::move(initiation),
                                                                                       asio::use_awaitable);
  co_return read;
}

}  // namespace

LedgerRange ledger_range(std::string_view query) {
  const auto at = query.find("range=");
  if (at == std::string_view::npos) {
    return LedgerRange::Today;
  }
  // The value runs to the next '&' or, when find gives npos, to the end. In "?range=7d&x=1" the
  // key is at 1, the rest from 7 on is "7d&x=1", and the cut at 2 leaves "7d".
  const auto value = query.substr(at + 6, query.substr(at + 6).find('&'));
  if (value == "start") {
    return LedgerRange::Start;
  }
  if (value == "7d") {
    return LedgerRange::Week;
  }
  if (value == "30d") {
    return LedgerRange::Month;
  }
  return LedgerRange::Today;
}

std::string_view range_name(LedgerRange range) {
  switch (range) {
    case LedgerRange::Start:
      return "start";
    case LedgerRange::Today:
      return "today";
    case LedgerRange::Week:
      return "7d";
    case LedgerRange::Month:
      return "30d";
  }
  return "today";
}

json::Value ledger_figures(const std::vector<ledger::Cell>& cells, LedgerRange range, const config::Config& config) {
  const bool priced = !config.pricing.empty();
  // A model without a configured price yields nullopt even while others have one; priced only
  // tells whether the pricing table has entries at all.
  const ledger::PriceLookup prices = [&config](std::string_view model) -> std::optional<ledger::Price> {
    if (const auto* price = config.price_of(model)) {
      return ledger::Price{price->input, price->output, price->cache_read, price->cache_write};
    }
    return std::nullopt;
  };
  json::Array routes;
  for (const auto& row : ledger::group(cells, ledger::GroupBy::Route, prices)) {
    routes.emplace_back(json::Object{{"route", row.key}, {"requests", row.figures.requests}});
  }
  json::Array days;
  for (const auto& row : ledger::group(cells, ledger::GroupBy::Day, prices)) {
    auto day = ledger::figures_json(row.figures, priced);
    day.emplace("day", row.key);
    days.emplace_back(std::move(day));
  }
  return json::Object{
      {"enabled", true},
      {"range", range_name(range)},
      {"priced", priced},
      {"totals", ledger::figures_json(ledger::total(cells, prices), priced)},
      {"routes", std::move(routes)},
      {"days", std::move(days)},
  };
}

// target is a view that is read when the coroutine starts, before any suspension. Only the range
// made from it is used after the ledger read, whereas config is still needed then.
asio::awaitable<http::Response> ledger_json_handler(std::shared_ptr<ledger::Ledger> ledger,
                                                    const config::Config& config, std::string_view target) {
  const auto query_at = target.find('?');
  const auto range = ledger_range(query_at == std::string_view::npos ? std::string_view() : target.substr(query_at));
  const auto answer = [](unsigned status, const json::Value& doc) {
    auto response = http::Response::text(status, "application/json", json::write(doc));
    response.headers.add("cache-control", "no-store");
    return response;
  };
  if (!ledger) {
    co_return answer(200, json::Object{{"enabled", false}, {"range", range_name(range)}});
  }
  const auto now = ledger::now_ms();
  std::string since_day;
  switch (range) {
    case LedgerRange::Start:
      // What this run committed, kept in memory: no read of the file.
      co_return answer(200, ledger_figures(ledger->run_cells(), range, config));
    case LedgerRange::Today:
      since_day = ledger::local_day(now);
      break;
    // Today counts as one of the seven days, so the first is six back: on the 10th the range
    // starts on the 4th.
    case LedgerRange::Week:
      since_day = ledger::local_day(now - 6 * kDayMs);
      break;
    case LedgerRange::Month:
      since_day = ledger::local_day(now - 29 * kDayMs);
      break;
  }
  Read read = co_await read_cells(ledger, since_day);
  // The error still goes out with status 200 and enabled true, so a reader has to look for the
  // error field to tell it from figures.
  if (!read.ok) {
    co_return answer(200, json::Object{{"enabled", true}, {"range", range_name(range)}, {"error", read.error}});
  }
  co_return answer(200, ledger_figures(read.cells, range, config));
}

}  // namespace wardline::server
