/*
 * Runs outgoing HTTP calls as coroutines on top of libcurl pools, one pool per client and
 * io_context. Both post() and get() lead to run_call(), which finds the pool of the calling
 * thread's io_context, starts a transfer and waits until the head is in, the transfer ends or the
 * deadline passes. The transfer then moves into the returned body, whose next() keeps reading from
 * it. Copies of a client share one Shared, and the end of its last owner closes the pools on their
 * own io_contexts.
 */
#include "client/client.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/ascii.hpp"
#include "client/curl_multi.hpp"
#include "client/failure.hpp"
#include "client/transfer.hpp"

namespace wardline::client {

namespace asio = boost::asio;

struct HttpClient::Shared {
  detail::Settings settings;
  std::uint64_t id = 0;
  std::mutex mutex;
  // The io_contexts holding a pool of this client, told to close it when the
  // client goes.
  std::vector<std::weak_ptr<detail::Anchor>> anchors;

  // The last owner may go on any thread, while a pool belongs to its io_context, so the drop is
  // posted there. The handler takes the id by value because this object is gone by then, and tests
  // the service because the context may have shut it down in the meantime.
  ~Shared() {
    for (const auto& weak : anchors) {
      if (auto anchor = weak.lock()) {
        asio::post(anchor->executor, [anchor, id = id] {
          if (anchor->service != nullptr) {
            anchor->service->drop(id);
          }
        });
      }
    }
  }
};

namespace {

// A counter rather than an address names a client's pools: a new client allocated where an old one
// lay cannot pick up a pool whose drop is still queued.
std::atomic<std::uint64_t> next_client_id{1};

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

std::expected<void, std::string> initialise_curl() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  // The result is static like the flag, so a failed initialisation is reported to every later
  // caller too, not just to the first.
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    return std::unexpected(std::string("cannot initialise libcurl: ") + curl_easy_strerror(result));
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // The null test must come first, since a string_view cannot be built from a null pointer.
  if (info->ssl_version == nullptr || std::string_view(info->ssl_version).find("OpenSSL") == std::string_view::npos) {
    return std::unexpected(std::string("libcurl has no OpenSSL TLS back end"));
  }
  return {};
}

class CurlBody final : public ResponseBody {
 public:
  explicit CurlBody(std::unique_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}

  // Not a coroutine itself: the transfer's own one is the only frame a
  // waiting reader holds.
  asio::awaitable<std::expected<std::optional<std::string>, ClientError>> next() override {
    return transfer_->next_chunk();
  }

 private:
  std::unique_ptr<detail::Transfer> transfer_;
};

// The pool of `shared` on the io_context of the calling coroutine.
std::shared_ptr<detail::Multi> pool_for(asio::io_context& context, HttpClient::Shared& shared) {
  auto& service = asio::use_service<detail::ClientService>(context);
  bool created = false;
  auto multi = service.pool(shared.id, created);
  if (created) {
    // Worker threads may add their anchors at the same moment. The pool itself needs no lock,
    // being used only on its io_context's thread.
    std::lock_guard lock(shared.mutex);
    std::erase_if(shared.anchors, [](const auto& anchor) { return anchor.expired(); });
    shared.anchors.push_back(service.anchor());
  }
  return multi;
}

// The io_context behind the executor of the calling coroutine.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  // target() matches the exact executor type, so a strand needs its own test below; any other
  // executor gives null and the call fails.
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
    return &plain->context();
  }
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return &strand->get_inner_executor().context();
  }
  return nullptr;
}

// The caller's way to end a call's wait for its answer head
// (ClientRequest::head_cancellation), connected while the call waits.
class HeadCancellation {
 public:
  explicit HeadCancellation(asio::cancellation_slot slot) : slot_(slot) {}
  ~HeadCancellation() { clear(); }
  HeadCancellation(const HeadCancellation&) = delete;
  HeadCancellation& operator=(const HeadCancellation&) = delete;

  // The handler holds a plain reference to the transfer, so clear() must run before the transfer
  // is handed on to a body.
  void watch(detail::Transfer& transfer) {
    if (slot_.is_connected()) {
      slot_.assign([&transfer](asio::cancellation_type) {
        // A head that arrived before the call could notice keeps its answer.
        if (!transfer.head_received()) {
          transfer.abort("the caller ended the wait for the answer head");
        }
      });
    }
  }
  void clear() {
    if (slot_.is_connected()) {
      slot_.clear();
    }
  }

 private:
  asio::cancellation_slot slot_;
};

asio::awaitable<std::expected<ClientResponse, ClientError>> run_call(std::shared_ptr<HttpClient::Shared> shared,
                                                                     ClientRequest request) {
  auto executor = co_await asio::this_coro::executor;
  auto* context = io_context_of(executor);
  if (context == nullptr) {
    co_return std::unexpected(detail::call_failure(request.url, false, "the client runs only on an io_context"));
  }
  auto multi = pool_for(*context, *shared);
  if (multi == nullptr) {
    co_return std::unexpected(detail::call_failure(request.url, false, "cannot create a connection pool"));
  }
  const auto head_timeout = request.head_timeout;
  // Taken before the transfer starts, so connecting counts against the limit: 5000 ms gives now
  // plus five seconds, while zero gives the largest time point, which is never reached.
  const auto head_deadline = head_timeout.count() > 0 ? std::chrono::steady_clock::now() + head_timeout
                                                      : std::chrono::steady_clock::time_point::max();
  HeadCancellation head_cancellation{request.head_cancellation};
  // The transfer lives on the heap because the pool and curl know it by address; moving the
  // pointer into the body later leaves that address unchanged.
  auto transfer = std::make_unique<detail::Transfer>(std::move(multi), std::move(request));
  if (auto started = transfer->start(shared->settings); !started) {
    co_return std::unexpected(std::move(started.error()));
  }
  head_cancellation.watch(*transfer);
  // The state is tested again after every wake-up, as a wait may end without a head or an end of
  // the transfer.
  while (!transfer->head_received() && !transfer->done()) {
    const bool ok1 = co_await transfer->wait(head_deadline);
    if (!ok1) {
      transfer->abort("the call was cancelled");
      co_return std::unexpected(*transfer->failure());
    }
    // A head that came in together with the deadline wins, because the clock counts only while
    // there is still no head.
    if (!transfer->head_received() && !transfer->done() && std::chrono::steady_clock::now() >= head_deadline) {
      transfer->abort(detail::head_timeout_failure(transfer->url(), transfer->connected(), head_timeout));
      co_return std::unexpected(*transfer->failure());
    }
  }
  head_cancellation.clear();
  if (!transfer->head_received()) {
    co_return std::unexpected(*transfer->failure());
  }
  // A failure after the head belongs to the body and is reported by it.
  ClientResponse response;
  response.status = transfer->status();
  response.headers = transfer->take_headers();
  response.body = std::make_unique<CurlBody>(std::move(transfer));
  co_return response;
}

}  // namespace

asio::awaitable<std::expected<std::string, ClientError>> ResponseBody::read_all(std::size_t max_bytes) {
  std::string all;
  for (;;) {
    auto chunk = co_await next();
    if (!chunk) {
      co_return std::unexpected(std::move(chunk.error()));
    }
    if (!*chunk) {
      co_return all;
    }
    // Tested before appending, so the text never grows past the limit: with a limit of 10 and 6
    // bytes held, a chunk of 4 is taken and one of 5 fails the call.
    if (all.size() + (*chunk)->size() > max_bytes) {
      ClientError error;
      error.body = true;
      error.description = "error reading a body from connection";
      error.causes.push_back("the response body is longer than " + std::to_string(max_bytes) + " bytes");
      co_return std::unexpected(std::move(error));
    }
    all += **chunk;
  }
}

// Gives a copy of the first match; further values of a repeated field are found only in `headers`.
std::optional<std::string> ClientResponse::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    // Fields are stored lower-cased.
    if (base::ascii_iequals(field, name)) {
      return value;
    }
  }
  return std::nullopt;
}

std::expected<HttpClient, std::string> HttpClient::create(ClientOptions options) {
  if (auto ready = initialise_curl(); !ready) {
    return std::unexpected(ready.error());
  }
  if (options.total_timeout.count() < 0 || options.connect_timeout.count() < 0 ||
      options.idle_connection_timeout.count() < 0 || options.tcp_keepalive.count() < 0) {
    return std::unexpected(std::string("client time limits must not be negative"));
  }
  auto shared = std::make_shared<Shared>();
  // Settings are filled in before the client is handed out and only read here afterwards, so calls
  // on several threads use them without the mutex.
  shared->settings.options = options;
  shared->settings.ca_file = environment("SSL_CERT_FILE");
  shared->settings.ca_dir = environment("SSL_CERT_DIR");
  // Relaxed order is enough, since the number only has to be unique.
  shared->id = next_client_id.fetch_add(1, std::memory_order_relaxed);
  return HttpClient(std::move(shared));
}

asio::awaitable<std::expected<ClientResponse, ClientError>> HttpClient::post(ClientRequest request) const {
  // Not a coroutine, so the client object itself may go once this returns: the frame of run_call()
  // holds its own reference to the shared state, and the request.
  return run_call(shared_, std::move(request));
}

asio::awaitable<std::expected<ClientResponse, ClientError>> HttpClient::get(ClientRequest request) const {
  request.method = "GET";
  return run_call(shared_, std::move(request));
}

const ClientOptions& HttpClient::options() const { return shared_->settings.options; }

}  // namespace wardline::client
