#include "server/server.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "base/utf8.hpp"
#include "ledger/ledger.hpp"
#include "log/log.hpp"
#include "roads/api_forward.hpp"
#include "roads/ascii.hpp"
#include "roads/chat.hpp"
#include "roads/dialect_road.hpp"
#include "roads/error_response.hpp"
#include "server/endpoints.hpp"
#include "views/ledger_view.hpp"
#include "views/status_board.hpp"

namespace wardline::server {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

error::Error invalid_bind(std::string_view reason) {
  return config_failure(config::ConfigError::validation(fmt::format("Invalid bind address: {}", reason)));
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  return lower;
}

// The address in a host written as "a.b.c.d" or "[v6]", if it is one.
std::optional<asio::ip::address> host_address(std::string_view host) {
  boost::system::error_code ec;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (!ec) {
      return v6;
    }
    return std::nullopt;
  }
  const auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (!ec) {
    return v4;
  }
  return std::nullopt;
}

bool is_loopback_address(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

// `host` lower-case, without port.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) {
    return true;
  }
  const auto address = host_address(host);
  return address && is_loopback_address(*address);
}

// "host:port" → "host" and "[v6]:port" → "[v6]"; anything else as it is.
std::string_view without_port(std::string_view value) {
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos || !std::all_of(value.begin() + colon + 1, value.end(), ascii_digit)) {
    return value;
  }
  if (value.starts_with('[')) {
    return colon > 0 && value[colon - 1] == ']' ? value.substr(0, colon) : value;
  }
  // A name or an IPv4 address has one colon at most.
  return value.find(':') == colon ? value.substr(0, colon) : value;
}

// The host of a Host value or an allowed_hosts entry: lower-case, without
// its port and without the dot that ends an absolute name.
std::string host_of(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  value = without_port(value);
  if (value.ends_with('.')) {
    value.remove_suffix(1);
  }
  return lower_ascii(value);
}

std::string format_endpoint(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

void add_cors(http::Headers& headers) {
  headers.add("access-control-allow-origin", "*");
  headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
  // Browser clients may read which way a request went.
  headers.add("access-control-expose-headers", "x-wardline-route");
}

// The refusals quote what the client sent, as valid UTF-8 for the JSON body.
http::Response host_refused(std::string_view host) {
  return error_answer(403, fmt::format("Host not allowed: {}", base::utf8_lossy(host)), "HOST_NOT_ALLOWED");
}

// The first Host field that names a host this proxy does not answer for.
std::optional<std::string_view> foreign_host(const http::Request& request, const config::ServerConfig& server) {
  for (const auto& field : request.headers.fields()) {
    if (field.name == "host" && !host_allowed(field.value, server)) {
      return field.value;
    }
  }
  return std::nullopt;
}

http::Response origin_refused(std::string_view origin) {
  return error_answer(403, fmt::format("Origin not allowed: {}", base::utf8_lossy(origin)), "ORIGIN_NOT_ALLOWED");
}

http::Response site_refused(std::string_view site) {
  return error_answer(403, fmt::format("Site not allowed: {}", site), "SITE_NOT_ALLOWED");
}

asio::awaitable<http::Response> dispatch(std::shared_ptr<const AppState> state, http::Request request) {
  const std::string_view path = request.path();
  if (path == "/v1/chat/completions") {
    co_return co_await chat_endpoint(std::move(state), std::move(request));
  }
  if (path == "/v1/models" && request.method == "GET") {
    co_return models_handler(*state);
  }
  if (constexpr std::string_view kModel = "/v1/models/";
      path.starts_with(kModel) && path.size() > kModel.size() && request.method == "GET") {
    // A model this proxy does not list is asked of the upstream that would serve it.
    if (auto known = model_handler(*state, path.substr(kModel.size()))) {
      co_return std::move(*known);
    }
    co_return co_await forward_api(std::move(state), std::move(request), percent_decoded(path.substr(kModel.size())));
  }
  if (path == "/v1/responses" && request.method == "POST") {
    co_return co_await responses_endpoint(std::move(state), std::move(request));
  }
  if (path == "/v1/messages" && request.method == "POST") {
    co_return co_await messages_endpoint(std::move(state), std::move(request));
  }
  if (path.starts_with("/v1/")) {
    co_return co_await forward_api(std::move(state), std::move(request));
  }
  if (path == "/health") {
    co_return health_handler(*state);
  }
  if (path == "/stats") {
    co_return stats_handler(*state);
  }
  if (path == "/metrics") {
    co_return metrics_handler(*state);
  }
  if (path == "/") {
    co_return status_page_handler();
  }
  if (path == "/status.json") {
    co_return status_json_handler(*state);
  }
  if (path == "/ledger.json") {
    const std::string target = request.target;
    co_return co_await ledger_json_handler(state->ledger, state->config, target);
  }
  co_return error_answer(404, fmt::format("Invalid URL ({} {})", request.method, base::utf8_lossy(path.substr(0, 256))),
                         "NOT_FOUND");
}

}  // namespace

std::expected<tcp::endpoint, error::Error> parse_bind_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(invalid_bind("invalid socket address syntax"));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(invalid_bind("invalid socket address syntax"));
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::uint16_t port_number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return std::unexpected(invalid_bind("invalid socket address syntax"));
  }
  boost::system::error_code address_error;
  asio::ip::address address;
  if (text.starts_with('[')) {
    address = asio::ip::make_address_v6(std::string(host), address_error);
  } else {
    address = asio::ip::make_address_v4(std::string(host), address_error);
  }
  if (address_error) {
    return std::unexpected(invalid_bind("invalid socket address syntax"));
  }
  return tcp::endpoint(address, port_number);
}

bool origin_allowed(std::string_view origin, const config::ServerConfig& server) {
  for (const auto& allowed : server.allowed_origins) {
    if (allowed == "*" || ascii_iequals(allowed, origin)) {
      return true;
    }
  }
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) {
    return false;
  }
  std::string_view authority = origin.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.find('@') != std::string_view::npos) {
    return false;
  }
  std::string_view host = authority;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = authority.substr(0, close + 1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
  }
  return is_loopback_host(lower_ascii(host));
}

bool host_allowed(std::string_view value, const config::ServerConfig& server) {
  const std::string host = host_of(value);
  // An empty Host is what a request for a target without authority carries.
  if (host.empty() || is_loopback_host(host)) {
    return true;
  }
  for (const auto& allowed : server.allowed_hosts) {
    if (allowed == "*" || host_of(allowed) == host) {
      return true;
    }
  }
  const auto address = host_address(host);
  if (!address) {
    return false;
  }
  const auto bind = parse_bind_address(server.bind);
  return bind && !bind->address().is_unspecified() && bind->address() == *address;
}

namespace {

// Browsers say where a request comes from (Sec-Fetch-Site); SDKs and curl
// send nothing. A page may make requests it cannot read the answer of (an
// image, a script, a link, a form) without an Origin: the origin and host
// checks pass them, so the site is checked too. Returns the site of a
// request that no allowed origin made.
std::optional<std::string_view> refused_site(const http::Request& request, const config::ServerConfig& server) {
  const auto site = request.headers.get("sec-fetch-site");
  // The status page itself holds no figures: a link from another site may open it.
  if (!site || request.path() == "/") {
    return std::nullopt;
  }
  const bool cross = ascii_iequals(*site, "cross-site");
  const bool same = ascii_iequals(*site, "same-site");
  // "same-origin" and "none" (an address typed or bookmarked) pass, and so
  // does a value this proxy does not know, as a request without the header.
  if (!cross && !same) {
    return std::nullopt;
  }
  if (std::find(server.allowed_origins.begin(), server.allowed_origins.end(), "*") != server.allowed_origins.end()) {
    return std::nullopt;
  }
  // With an Origin the origin check has decided: it passed.
  if (request.headers.contains("origin")) {
    return std::nullopt;
  }
  if (cross) {
    return "cross-site";
  }
  // A page of the same site but another origin sent no Origin (an image, a
  // script, a link followed): which page it was is unknown. Every origin on
  // the site of a loopback host is a loopback origin, which may call; on the
  // site of another host (a LAN address, a name in allowed_hosts) it may be
  // any page of that site, e.g. blog.example.com for wardline.example.com.
  const auto host = request.headers.get("host");
  if (host && is_loopback_host(host_of(*host))) {
    return std::nullopt;
  }
  return "same-site";
}

}  // namespace

asio::awaitable<http::Response> route(std::shared_ptr<const AppState> state, http::Request request) {
  http::Response response;
  // A request without Host (HTTP/1.0) has nothing to check.
  if (const auto host = foreign_host(request, state->config.server)) {
    log::warn(log::kServer, "Refused {} {} for host {}: not allowed", log::cut(request.method),
              log::cut(request.path()), log::cut(*host));
    response = host_refused(*host);
    add_cors(response.headers);
    co_return response;
  }
  if (request.method == "OPTIONS") {
    add_cors(response.headers);
    response.headers.add("access-control-allow-methods", "GET,POST,OPTIONS");
    response.headers.add("access-control-allow-headers", "*");
    co_return response;
  }
  if (const auto origin = request.headers.get("origin"); origin && !origin_allowed(*origin, state->config.server)) {
    log::warn(log::kServer, "Refused {} {} from origin {}: not allowed", log::cut(request.method),
              log::cut(request.path()), log::cut(*origin));
    response = origin_refused(*origin);
  } else if (const auto site = refused_site(request, state->config.server)) {
    log::warn(log::kServer, "Refused {} {} from a {} page: not allowed", log::cut(request.method),
              log::cut(request.path()), *site);
    response = site_refused(*site);
  } else {
    response = co_await dispatch(std::move(state), std::move(request));
  }
  add_cors(response.headers);
  co_return response;
}

std::expected<Server, error::Error> Server::create(config::Config config) {
  auto addr = parse_bind_address(config.server.bind);
  if (!addr) {
    return std::unexpected(std::move(addr.error()));
  }
  // The local model's time limit must make a valid client, as the upstream
  // limit must.
  if (std::chrono::seconds(config.llm.timeout_secs).count() < 0) {
    return std::unexpected(config_failure(config::ConfigError::validation("client time limits must not be negative")));
  }
  client::ClientOptions options;
  options.total_timeout = std::chrono::seconds(config.server.upstream_timeout_secs);
  auto http_client = client::HttpClient::create(options);
  if (!http_client) {
    return std::unexpected(config_failure(config::ConfigError::validation(http_client.error())));
  }
  auto state = std::make_unique<AppState>(AppState{std::move(config), std::move(*http_client),
                                                   std::make_shared<RequestCounter>(), std::make_shared<Stats>(),
                                                   std::make_shared<Metrics>()});
  if (state->config.ledger.enabled) {
    ledger::LedgerOptions ledger_options;
    ledger_options.path = config::ledger_path(state->config.ledger);
    ledger_options.retain_days = state->config.ledger.retain_days;
    ledger_options.max_bytes = state->config.ledger.max_bytes;
    log::info(log::kServer, "Ledger: {} (rows kept {} days)", ledger_options.path.string(), ledger_options.retain_days);
    state->ledger = std::make_shared<ledger::Ledger>(std::move(ledger_options));
  }
  return Server(std::move(state), *addr);
}

std::expected<std::unique_ptr<RunningServer>, error::Error> Server::run(RunOptions options) && {
  std::shared_ptr<const AppState> shared = std::move(state_);
  std::size_t workers = options.workers;
  if (workers == 0) {
    workers = std::max(1U, std::thread::hardware_concurrency());
  }
  auto pool = std::make_unique<http::Workers>(workers);
  auto running = std::make_unique<RunningServer>(std::move(pool), shared);

  http::Handler handler = [shared](http::Request request) { return route(shared, std::move(request)); };
  http::ServerLimits limits;
  limits.max_buffered_body_bytes = static_cast<std::size_t>(shared->config.server.max_buffered_body_bytes);
  limits.max_body_bytes = static_cast<std::size_t>(shared->config.server.max_json_body_bytes);
  // An HTTP/2 connection may hold at least one whole body of the longest kind.
  limits.max_connection_body_bytes = std::max(limits.max_connection_body_bytes, limits.max_body_bytes);
  limits.budget = shared->memory;
  limits.stream_body = streams_body;
  running->http_ = std::make_unique<http::Server>(*running->workers_, std::move(handler), limits);

  log::info(log::kServer, "Starting WARDLINE proxy server on {}", format_endpoint(addr_));
  if (auto bound = running->http_->listen(addr_); !bound) {
    return std::unexpected(error::Error::io(error::IoError{bound.error(), {}}));
  }
  running->workers_->start();
  running->http_->start();
  if (options.watch_local) {
    if (auto watching = shared->local_watch->start(); !watching) {
      // Requests still fall back when the local model fails them; only the
      // back-off is lost.
      log::warn(log::kServer, "Cannot watch the local model: {}", watching.error());
    }
  }
  return running;
}

RunningServer::RunningServer(std::unique_ptr<http::Workers> workers, std::shared_ptr<const AppState> state)
    : workers_(std::move(workers)), state_(std::move(state)) {}

RunningServer::~RunningServer() { shutdown(std::chrono::milliseconds(0)); }

std::uint16_t RunningServer::port() const { return http_->local_endpoint().port(); }

std::size_t RunningServer::active_requests() const { return http_ ? http_->active_requests() : 0; }

bool RunningServer::drain(std::chrono::milliseconds grace,
                          const std::function<bool(std::chrono::milliseconds)>& pause) {
  if (!http_) {
    return true;
  }
  http_->stop_accepting();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (http_->active_requests() > 0 && std::chrono::steady_clock::now() < deadline) {
    if (pause(std::chrono::milliseconds(10))) {
      return false;
    }
  }
  return true;
}

void RunningServer::shutdown(std::chrono::milliseconds grace) {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  if (http_) {
    drain(grace, [](std::chrono::milliseconds step) {
      std::this_thread::sleep_for(step);
      return false;
    });
    http_->close_all();
  }
  workers_->stop();
  state_->local_watch->stop();
  http_.reset();
  // Destroying the contexts ends what they still held (a stream's tap records
  // its outcome then); what is queued is committed before the program exits.
  workers_.reset();
  if (state_->ledger) {
    state_->ledger->stop();
  }
}

}  // namespace wardline::server
