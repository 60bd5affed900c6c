#include "main/check.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/client.hpp"
#include "server/server.hpp"

namespace wardline::app {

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
      const auto chosen = config.resolve_upstream(model);
      rows.push_back({model, client::redact_url(chosen.url), chosen.api_key ? "key: set" : "key: client's"});
    }
  }
  rows.push_back({"(any other model)", client::redact_url(config.server.upstream_url), "key: client's"});
  std::size_t model_width = 5;
  std::size_t url_width = 8;
  for (const auto& row : rows) {
    model_width = std::max(model_width, row.model.size());
    url_width = std::max(url_width, row.url.size());
  }
  out << fmt::format("Configuration file: {}\n", file.native());
  out << fmt::format("Listen address: {}\n", config.server.bind);
  out << fmt::format("Local model: {} at {}\n", config.llm.model, client::redact_url(config.llm.endpoint));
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
  out << fmt::format("{:<{}}  {:<{}}  {}\n", "model", model_width, "upstream", url_width, "key");
  for (const auto& row : rows) {
    out << fmt::format("{:<{}}  {:<{}}  {}\n", row.model, model_width, row.url, url_width, row.key);
  }
  return 0;
}

}  // namespace wardline::app
