#include "server/server.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "log/log.hpp"
#include "server/ascii.hpp"
#include "server/chat.hpp"
#include "server/endpoints.hpp"
#include "server/status_board.hpp"

namespace wardline::server {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

error::Error invalid_bind(std::string_view reason) {
  return error::Error::config(config::ConfigError::validation(fmt::format("Invalid bind address: {}", reason)));
}

bool is_loopback_host(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  if (lower == "localhost" || lower.ends_with(".localhost") || lower == "[::1]") {
    return true;
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(lower, ec);
  return !ec && address.is_loopback();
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
}

http::Response origin_refused(std::string_view origin) {
  std::string body = R"({"error":{"code":"ORIGIN_NOT_ALLOWED","message":)";
  json::write_string(body, fmt::format("Origin not allowed: {}", origin));
  body += "}}";
  return http::Response::text(403, "application/json", std::move(body));
}

asio::awaitable<http::Response> dispatch(std::shared_ptr<const AppState> state, http::Request request) {
  const std::string_view path = request.path();
  if (path == "/v1/chat/completions") {
    co_return co_await chat_endpoint(std::move(state), std::move(request));
  }
  if (path == "/v1/models") {
    co_return models_handler(*state);
  }
  if (constexpr std::string_view kModel = "/v1/models/"; path.starts_with(kModel) && path.size() > kModel.size()) {
    co_return model_handler(*state, path.substr(kModel.size()));
  }
  if (path == "/health") {
    co_return health_handler();
  }
  if (path == "/stats") {
    co_return stats_handler(*state);
  }
  if (path == "/") {
    co_return status_page_handler();
  }
  if (path == "/status.json") {
    co_return status_json_handler(*state);
  }
  http::Response not_found;
  not_found.status = 404;
  co_return not_found;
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
  return is_loopback_host(host);
}

asio::awaitable<http::Response> route(std::shared_ptr<const AppState> state, http::Request request) {
  http::Response response;
  if (request.method == "OPTIONS") {
    add_cors(response.headers);
    response.headers.add("access-control-allow-methods", "GET,POST,OPTIONS");
    response.headers.add("access-control-allow-headers", "*");
    co_return response;
  }
  if (const auto origin = request.headers.get("origin"); origin && !origin_allowed(*origin, state->config.server)) {
    log::warn(log::kServer, "Refused {} {} from origin {}: not allowed", request.method, request.path(), *origin);
    response = origin_refused(*origin);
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
  auto pipeline = pipeline::Pipeline::create(config);
  if (!pipeline) {
    return std::unexpected(std::move(pipeline.error()));
  }
  client::ClientOptions options;
  options.total_timeout = std::chrono::seconds(config.server.upstream_timeout_secs);
  auto http_client = client::HttpClient::create(options);
  if (!http_client) {
    return std::unexpected(error::Error::config(config::ConfigError::validation(http_client.error())));
  }
  auto state =
      std::make_unique<AppState>(AppState{std::move(config), std::move(*pipeline), std::move(*http_client),
                                          std::make_shared<RequestCounter>(), std::make_shared<LockedStats>()});
  return Server(std::move(state), *addr);
}

std::expected<std::unique_ptr<RunningServer>, error::Error> Server::run(std::size_t workers) && {
  auto copy = state_->clone();
  if (!copy) {
    return std::unexpected(error::Error::message(error::Error::Kind::Config, "Failed to clone pipeline"));
  }
  auto shared = std::make_shared<const AppState>(std::move(*copy));
  if (workers == 0) {
    workers = std::max(1U, std::thread::hardware_concurrency());
  }
  auto pool = std::make_unique<http::Workers>(workers);
  auto running = std::make_unique<RunningServer>(std::move(pool), shared, std::move(state_));

  http::Handler handler = [shared](http::Request request) { return route(shared, std::move(request)); };
  running->http_ = std::make_unique<http::Server>(*running->workers_, std::move(handler));

  log::info(log::kServer, "Starting WARDLINE proxy server on {}", format_endpoint(addr_));
  if (auto bound = running->http_->listen(addr_); !bound) {
    return std::unexpected(error::Error::io(error::IoError{bound.error(), {}}));
  }
  running->workers_->start();
  running->http_->start();
  return running;
}

RunningServer::RunningServer(std::unique_ptr<http::Workers> workers, std::shared_ptr<const AppState> state,
                             std::unique_ptr<AppState> owned)
    : workers_(std::move(workers)), state_(std::move(state)), owned_(std::move(owned)) {}

RunningServer::~RunningServer() { shutdown(std::chrono::milliseconds(0)); }

std::uint16_t RunningServer::port() const { return http_->local_endpoint().port(); }

std::size_t RunningServer::active_requests() const { return http_ ? http_->active_requests() : 0; }

void RunningServer::shutdown(std::chrono::milliseconds grace) {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  if (http_) {
    http_->stop_accepting();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (http_->active_requests() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    http_->close_all();
  }
  workers_->stop();
  http_.reset();
}

}  // namespace wardline::server
