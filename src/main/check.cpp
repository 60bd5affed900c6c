/*
 * Prints what a loaded configuration resolves to. check() validates the bind address first, so a
 * bad one leaves `out` untouched, then collects one row per model name, measures the columns and
 * prints the settings above the table. The local server line needs network calls: a coroutine
 * makes them on an io_context of its own while check() blocks, and a failed call becomes text in
 * that line, not an error status.
 */
#include "main/check.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "client/client.hpp"
#include "local/local_server.hpp"
#include "local/local_watch.hpp"
#include "server/server.hpp"

namespace wardline::app {
namespace {

// Handed whole to each call below, not counted down across them.
constexpr std::chrono::milliseconds kAskTimeout{2'000};

// The "Local server:" line: what the local server says of itself, or why
// nothing was learnt.
boost::asio::awaitable<std::string> local_server_line(const config::Config& config) {
  using namespace server;
  auto client = client::HttpClient::create({kAskTimeout, kAskTimeout});
  if (!client) {
    co_return "not asked (" + client.error() + ")";
  }
  const auto& llm = config.llm;
  if (llm.endpoint == kAutoSetting) {
    // A configured list replaces the usual addresses; the two are not joined.
    const auto addresses = llm.auto_addresses.empty() ? usual_local_addresses() : llm.auto_addresses;
    auto found = co_await discover(*client, addresses, llm.model, llm.max_context, kAskTimeout);
    if (found) {
      co_return "found " + describe_found(*found);
    }
    std::string where;
    for (const auto& address : addresses) {
      where += where.empty() ? "" : ", ";
      where += client::redact_url(address);
    }
    co_return "not found at the usual addresses (" + where + "): requests go remote until one answers";
  }
  auto models = co_await get_body(*client, models_url(llm.endpoint), kAskTimeout);
  if (!models) {
    // With no answer to read a window from, the configured one is printed.
    co_return fmt::format("not reachable now ({}); context window {} (llm.max_context)", models.error(),
                          llm.max_context);
  }
  const auto report = co_await complete_report(*client, url_origin(llm.endpoint), *models, kAskTimeout);
  const auto info = describe_server(report, llm.endpoint, llm.model, llm.max_context);
  if (!info.found()) {
    co_return "it lists no model: requests go remote until it does";
  }
  co_return fmt::format("{}, model {}, context window {} ({})", server_kind_name(info.kind), info.model, info.window,
                        window_source_name(info.window_source));
}

// A coroutine of its own (a lambda's captures would end before it does).
boost::asio::awaitable<void> fill_line(const config::Config* config, std::string* line) {
  *line = co_await local_server_line(*config);
}

std::string ask_local_server(const config::Config& config) {
  boost::asio::io_context context;
  std::string line;
  // The result comes back through the pointer, as detached passes nothing on. Both pointers stay
  // valid because run() returns only once the coroutine has ended.
  boost::asio::co_spawn(context, fill_line(&config, &line), boost::asio::detached);
  context.run();
  return line;
}

}  // namespace

int check(const config::Config& config, const std::filesystem::path& file, std::ostream& out, std::ostream& err) {
  if (auto bind = server::parse_bind_address(config.server.bind); !bind) {
    err << "Error: " << bind.error().debug() << "\n";
    return 1;
  }
  struct Row {
    std::string model, url, key;
  };
  std::vector<Row> rows;
  for (const auto& upstream : config.upstreams) {
    for (const auto& model : upstream.models) {
      // Resolved by name instead of read from `upstream`, so a name listed under two upstreams
      // shows the same resolved choice in both rows.
      const auto chosen = config.resolve_upstream(model);
      rows.push_back({model, client::redact_url(chosen.url), chosen.api_key ? "key: set" : "key: client's"});
    }
  }
  rows.push_back({"(any other model)", client::redact_url(config.server.upstream_url), "key: client's"});
  // The starting widths are the lengths of the headings "model" and "upstream"; a longer cell
  // widens its column. "(any other model)" has 17 characters, so the first column ends up at least
  // 17 wide.
  std::size_t model_width = 5;
  std::size_t url_width = 8;
  for (const auto& row : rows) {
    model_width = std::max(model_width, row.model.size());
    url_width = std::max(url_width, row.url.size());
  }
  out << fmt::format("Configuration file: {}\n", file.native());
  out << fmt::format("Listen address: {}\n", config.server.bind);
  out << fmt::format("Local model: {} at {}\n", config.llm.model, client::redact_url(config.llm.endpoint));
  // The server is asked before this line is written, so the wait falls after the lines above have
  // gone to `out`.
  out << fmt::format("Local server: {}\n", ask_local_server(config));
  out << fmt::format("Router: {} (fast local intents: {})\n", config.routing.classifier,
                     config.routing.fast_local_intents.empty()
                         ? std::string("none")
                         : fmt::format("{}", fmt::join(config.routing.fast_local_intents, ", ")));
  if (config.ledger.enabled) {
    out << fmt::format("Ledger: {} (rows kept {} days, {} model prices)\n\n",
                       config::ledger_path(config.ledger).native(), config.ledger.retain_days, config.pricing.size());
  } else {
    out << "Ledger: off\n\n";
  }
  // Each width follows its text as an argument of its own; the inner braces take it.
  out << fmt::format("{:<{}}  {:<{}}  {}\n", "model", model_width, "upstream", url_width, "key");
  for (const auto& row : rows) {
    out << fmt::format("{:<{}}  {:<{}}  {}\n", row.model, model_width, row.url, url_width, row.key);
  }
  return 0;
}

}  // namespace wardline::app
