#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "http/message.hpp"
#include "json/value.hpp"
#include "ledger/ledger.hpp"
#include "ledger/report.hpp"

namespace wardline::server {

// The status page's ranges: since start, today, the last 7 and 30 days.
enum class LedgerRange { Start, Today, Week, Month };
// The range a "range=" query names; Today for anything else.
LedgerRange ledger_range(std::string_view query);
std::string_view range_name(LedgerRange range);

// The ledger's figures over a range as the status page reads them: the
// totals, requests by route and one entry per day, with money where prices
// are configured. Pure: `cells` are read from the ledger elsewhere.
json::Value ledger_figures(const std::vector<ledger::Cell>& cells, LedgerRange range, const config::Config& config);

// GET /ledger.json?range=start|today|7d|30d: read on the ledger's own thread,
// never on the worker; {"enabled":false} without a ledger.
// The configuration prices the figures; it must outlive the answer.
boost::asio::awaitable<http::Response> ledger_json_handler(std::shared_ptr<ledger::Ledger> ledger,
                                                           const config::Config& config, std::string_view target);

}  // namespace wardline::server
