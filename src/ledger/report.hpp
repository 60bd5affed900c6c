#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "ledger/database.hpp"

namespace wardline::ledger {

// Prices per million tokens. Cache tokens are priced only at a rate given
// for them: without one they cost nothing here.
struct Price {
  double input = 0;
  double output = 0;
  std::optional<double> cache_read;
  std::optional<double> cache_write;
};
// The price of a model name, when one is configured.
using PriceLookup = std::function<std::optional<Price>(std::string_view model)>;

// The outcomes of one day, route and model: what every report adds up.
struct Cell {
  std::string day;
  std::string route;
  std::string model;
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
};

// The cells of the local days from `since_day` on ("YYYY-MM-DD"; empty: all),
// from the day sums. A file of schema version 1, which a reader does not
// bring up, reads with no cache tokens.
std::expected<std::vector<Cell>, DbError> read_cells(Database& db, std::string_view since_day);

// What a group of outcomes adds up to. Local answers were priced at the model
// the client asked for: the remote cost they avoided.
struct Figures {
  std::uint64_t requests = 0;
  std::uint64_t routed_requests = 0;  // all but the forwarded API calls and refused requests
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens = 0;  // the remote tokens avoided, with the output ones
  std::uint64_t local_output_tokens = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  // Prompt-cache reads and writes, beside the input (Outcome).
  std::uint64_t remote_cache_read_tokens = 0;
  std::uint64_t remote_cache_write_tokens = 0;
  double cost_avoided = 0;
  double cost_spent = 0;
  // Requests of a model without a price (their tokens cost nothing here).
  std::uint64_t unpriced_requests = 0;

  void add(const Cell& cell, const PriceLookup& prices);
  double local_share() const;
  std::uint64_t tokens_avoided() const;
};

enum class GroupBy { Day, Model, Route };
std::string_view group_name(GroupBy by);

struct ReportRow {
  std::string key;
  Figures figures;
};

// One row per day, model or route, in key order (days oldest first).
std::vector<ReportRow> group(const std::vector<Cell>& cells, GroupBy by, const PriceLookup& prices);
Figures total(const std::vector<Cell>& cells, const PriceLookup& prices);

enum class Format { Table, Csv, Json };
// Where a report goes. Names come from clients: a table shows them escaped
// (`printable`) wherever it goes; CSV and JSON keep them for the programs
// that read a file or a pipe (CSV with formula cells neutralised, JSON as
// valid UTF-8), and show them escaped too on a terminal.
enum class Output { File, Terminal };
// The rows as a table, CSV or a JSON list; costs only when `priced`.
std::string render(const std::vector<ReportRow>& rows, GroupBy by, Format format, bool priced,
                   Output output = Output::File);
// `text` with nothing a terminal acts on: control bytes (C0 and DEL), C1
// controls and bytes that are no valid UTF-8 show as \xNN, one escape a byte,
// and a backslash shows doubled, so that an escape reads apart from a name.
std::string printable(std::string_view text);
// One row's figures as a JSON object (without the key), as the report's JSON and the status page give them.
json::Object figures_json(const Figures& figures, bool priced);

}  // namespace wardline::ledger
