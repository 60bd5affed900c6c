#include "local/local_watch.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/message.hpp"
#include "json/value.hpp"
#include "local/refusal.hpp"
#include "log/log.hpp"

namespace wardline::server {
namespace asio = boost::asio;
using log::kServer;

namespace {

// Far beyond a one-token answer.
constexpr std::size_t kCheckAnswerLimit = 64 * 1024;

// Answers a request road would go remote after: the server's own failures
// and its "too many requests".
bool refused(unsigned status) { return status >= 500 || status == 429; }

std::string failure_text(const client::ClientError& failure) {
  return failure.causes.empty() ? failure.description : failure.causes.back();
}

asio::awaitable<void> timer_pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::atomic<std::uint64_t> next_watch_id{1};

}  // namespace

// What a watch keeps to reach one worker's HeadWaits: the list clears `list`
// when its io_context shuts down.
struct HeadWaitsAnchor {
  asio::any_io_executor executor;
  HeadWaits* list;
};

// Per io_context: the HeadWaits of the requests on it. Touched only from the
// io_context's thread, and by its shutdown.
class HeadWaits final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit HeadWaits(asio::execution_context& context) : asio::execution_context::service(context) {}
  ~HeadWaits() override {
    // Waits that outlive the io_context's shutdown leave no pointer behind.
    for (HeadWait* wait = first_; wait != nullptr; wait = wait->next_) {
      wait->list_ = nullptr;
    }
  }
  HeadWaits(const HeadWaits&) = delete;
  HeadWaits& operator=(const HeadWaits&) = delete;

  void link(HeadWait& wait) {
    wait.list_ = this;
    wait.next_ = first_;
    if (first_ != nullptr) {
      first_->prev_ = &wait;
    }
    first_ = &wait;
  }
  void unlink(HeadWait& wait) {
    (wait.prev_ != nullptr ? wait.prev_->next_ : first_) = wait.next_;
    if (wait.next_ != nullptr) {
      wait.next_->prev_ = wait.prev_;
    }
    wait.list_ = nullptr;
  }

  // Makes sure `watch` knows where this list is; its first wait here tells it.
  void introduce(LocalWatch& watch, std::uint64_t watch_id, const asio::any_io_executor& executor) {
    if (std::find(watches_.begin(), watches_.end(), watch_id) != watches_.end()) {
      return;
    }
    if (!anchor_) {
      anchor_ = std::make_shared<HeadWaitsAnchor>(HeadWaitsAnchor{executor, this});
    }
    watches_.push_back(watch_id);
    watch.add_list(anchor_);
  }

  // Ends every wait of `watch_id` here with `reason`.
  void release(std::uint64_t watch_id, ledger::Fallback reason) {
    // Emitting only aborts a call (its coroutine resumes later): the list
    // stays as it is while it is walked.
    for (HeadWait* wait = first_; wait != nullptr; wait = wait->next_) {
      if (wait->watch_ == watch_id && !wait->released_) {
        wait->released_ = reason;
        wait->signal_.emit(asio::cancellation_type::terminal);
      }
    }
  }

 private:
  void shutdown() override {
    if (anchor_) {
      anchor_->list = nullptr;
      anchor_.reset();
    }
  }

  HeadWait* first_ = nullptr;
  std::vector<std::uint64_t> watches_;  // that know this list: one in practice
  std::shared_ptr<HeadWaitsAnchor> anchor_;
};

HeadWait::HeadWait(LocalWatch& watch, const asio::any_io_executor& executor) : watch_(watch.id_) {
  if (!watch.started_.load(std::memory_order_relaxed)) {
    return;
  }
  auto& list = asio::use_service<HeadWaits>(asio::query(executor, asio::execution::context));
  list.link(*this);
  list.introduce(watch, watch_, executor);
  // Marked down after the router chose the local server, and before this
  // wait could be found: released as soon as the call waits.
  if (watch.state() == LocalState::Down) {
    asio::post(executor, [&list, id = watch_, reason = watch.down_reason_.load()] { list.release(id, reason); });
  }
}

HeadWait::~HeadWait() {
  if (list_ != nullptr) {
    list_->unlink(*this);
  }
}

std::string_view HeadWait::cause(ledger::Fallback reason) {
  return reason == ledger::Fallback::Timeout
             ? "released: another call got no answer head in time, the local model is down"
             : "released: another call could not connect, the local model is down";
}

std::string_view local_state_name(LocalState state) {
  switch (state) {
    case LocalState::Up:
      return "up";
    case LocalState::Down:
      return "down";
    case LocalState::Unknown:
      break;
  }
  return "unknown";
}

std::string models_url(std::string_view endpoint) {
  constexpr std::string_view kChat = "/chat/completions";
  const auto query = endpoint.find_first_of("?#");
  const std::string_view path = endpoint.substr(0, query);
  if (path.ends_with(kChat)) {
    return std::string(path.substr(0, path.size() - kChat.size())) + "/models";
  }
  const auto scheme_end = path.find("://");
  const auto authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  return std::string(path.substr(0, path.find('/', authority))) + "/v1/models";
}

std::string chat_check_body(std::string_view model) {
  return json::write(json::Object{
      {"model", std::string(model)},
      {"messages", json::Array{json::Object{{"role", "user"}, {"content", "Hi"}}}},
      {"max_tokens", 1},
  });
}

LocalWatch::LocalWatch(std::string endpoint, std::string model, LocalWatchOptions options)
    : configured_endpoint_(std::move(endpoint)),
      configured_model_(std::move(model)),
      auto_endpoint_(configured_endpoint_ == kAutoSetting),
      options_(std::move(options)),
      server_(std::make_shared<const LocalServerInfo>(
          configured_server(configured_endpoint_, configured_model_, options_.max_context))),
      delay_(options_.first_back_off),
      id_(next_watch_id.fetch_add(1, std::memory_order_relaxed)) {
  if (!options_.pause) {
    options_.pause = timer_pause;
  }
  if (options_.addresses.empty()) {
    options_.addresses = usual_local_addresses();
  }
}

std::shared_ptr<const LocalServerInfo> LocalWatch::server() const {
  std::lock_guard lock(server_mutex_);
  return server_;
}

void LocalWatch::set_server(LocalServerInfo info) {
  std::lock_guard lock(server_mutex_);
  if (*server_ != info) {
    server_ = std::make_shared<const LocalServerInfo>(std::move(info));
  }
}

LocalWatch::~LocalWatch() { stop(); }

std::expected<void, std::string> LocalWatch::start() {
  if (thread_) {
    return {};
  }
  client::ClientOptions options;
  options.total_timeout = options_.check_timeout;
  options.connect_timeout = options_.check_timeout;
  auto created = client::HttpClient::create(options);
  if (!created) {
    return std::unexpected(std::move(created.error()));
  }
  client_ = std::make_unique<client::HttpClient>(std::move(*created));
  thread_ = std::make_unique<http::Workers>(1);
  thread_->start();
  started_.store(true);
  asio::co_spawn(thread_->context(0), first_check(), asio::detached);
  return {};
}

void LocalWatch::stop() {
  started_.store(false);
  if (thread_) {
    thread_->stop();
  }
}

void LocalWatch::call_failed(const client::ClientError& failure) {
  if (!started_.load()) {
    return;
  }
  const auto reason = failure.timeout ? ledger::Fallback::Timeout : ledger::Fallback::Connect;
  // Set before the state, so the back-off that finds it down asks for a chat
  // answer, and a wait made once it is down takes this reason.
  chat_failed_.store(true);
  down_reason_.store(reason);
  if (state_.exchange(LocalState::Down) != LocalState::Down) {
    log::info(kServer, "Local model down: requests go remote until it answers a chat request at {}",
              client::redact_url(server()->endpoint));
    release_waits(reason);
  }
  asio::post(thread_->context(0), [this] { ensure_backing_off(); });
}

void LocalWatch::release_waits(ledger::Fallback reason) {
  std::lock_guard lock(lists_mutex_);
  for (const auto& weak : lists_) {
    if (auto anchor = weak.lock()) {
      asio::post(anchor->executor, [anchor, id = id_, reason] {
        if (anchor->list != nullptr) {
          anchor->list->release(id, reason);
        }
      });
    }
  }
}

void LocalWatch::add_list(std::weak_ptr<HeadWaitsAnchor> anchor) {
  std::lock_guard lock(lists_mutex_);
  std::erase_if(lists_, [](const auto& weak) { return weak.expired(); });
  lists_.push_back(std::move(anchor));
}

void LocalWatch::call_answered(unsigned status) {
  if (!started_.load(std::memory_order_relaxed) || refused(status)) {
    return;
  }
  // Loads first: on the request path the server is usually up with nothing to reset.
  if (chat_failed_.load(std::memory_order_relaxed)) {
    chat_failed_.store(false);
  }
  if (delay_.load(std::memory_order_relaxed) != options_.first_back_off) {
    delay_.store(options_.first_back_off);
  }
  if (state() != LocalState::Up && state_.exchange(LocalState::Up) == LocalState::Down) {
    log::info(kServer, "Local model: answering again at {}", client::redact_url(server()->endpoint));
  }
}

void LocalWatch::ensure_backing_off() {
  if (!backing_off_) {
    backing_off_ = true;
    asio::co_spawn(thread_->context(0), back_off(), asio::detached);
  }
}

asio::awaitable<void> LocalWatch::first_check() {
  bool switched = false;
  // No co_await inside a conditional expression: g++ 12 miscompiles it.
  Failure failure;
  if (auto_endpoint_) {
    failure = co_await look_around(switched);
  } else {
    failure = co_await check(false);
  }
  // A call that failed or was answered meanwhile knows better.
  auto unknown = LocalState::Unknown;
  if (failure.why.empty()) {
    state_.compare_exchange_strong(unknown, LocalState::Up);
    if (auto_endpoint_) {
      log::info(kServer, "Local model: found {}", describe_found(*server()));
    } else {
      const auto info = server();
      log::info(kServer, "Local model: reachable at {} ({}, model {}, context window {} from {})",
                client::redact_url(info->endpoint), server_kind_name(info->kind), info->model, info->window,
                window_source_name(info->window_source));
    }
    co_return;
  }
  state_.compare_exchange_strong(unknown, LocalState::Down);
  if (auto_endpoint_) {
    log::warn(kServer, "Local model not found at the usual addresses ({}): requests go remote until one answers",
              failure.why);
  } else {
    log::warn(kServer, "Local model not reachable at {} ({}): requests go remote until it answers",
              client::redact_url(configured_endpoint_), failure.why);
  }
  ensure_backing_off();
}

asio::awaitable<void> LocalWatch::back_off() {
  for (;;) {
    const auto delay = delay_.load();
    co_await options_.pause(delay);
    // Each `state()` test: a chat call may have been answered meanwhile.
    if (state() != LocalState::Down) {
      break;
    }
    const bool chat = chat_failed_.load();
    Failure failure;
    bool switched = false;
    if (auto_endpoint_) {
      failure = co_await look_around(switched);
      if (failure.why.empty() && !switched && chat) {
        failure = co_await check_chat(*server());
      }
    } else {
      failure = co_await check(chat);
    }
    if (state() != LocalState::Down) {
      break;
    }
    if (switched) {
      // Another server than the one that failed: nothing is known against it.
      chat_failed_.store(false);
      delay_.store(options_.first_back_off);
      state_.store(LocalState::Up);
      log::info(kServer, "Local model: found {}", describe_found(*server()));
      break;
    }
    if (failure.why.empty() && !chat && chat_failed_.load()) {
      // A chat call failed while the models list answered: ask for a chat answer.
      continue;
    }
    if (failure.why.empty()) {
      if (chat) {
        chat_failed_.store(false);
        delay_.store(options_.first_back_off);
      }
      state_.store(LocalState::Up);
      log::info(kServer, "Local model: reachable again at {}", client::redact_url(server()->endpoint));
      break;
    }
    if (failure.loading) {
      // Ready in seconds, as a rule: no longer wait.
      delay_.store(options_.first_back_off);
    } else {
      // Unless a chat answer reset it meanwhile.
      auto expected = delay;
      delay_.compare_exchange_strong(expected, std::min(delay * 2, options_.max_back_off));
    }
    log::debug(kServer, "Local model still not answering ({}); next check in {} ms", failure.why,
               delay_.load().count());
  }
  backing_off_ = false;
}

asio::awaitable<LocalWatch::Failure> LocalWatch::look_around(bool& switched) {
  auto found =
      co_await discover(*client_, options_.addresses, configured_model_, options_.max_context, options_.check_timeout);
  if (!found) {
    std::string where;
    for (const auto& address : options_.addresses) {
      where += where.empty() ? "" : ", ";
      where += client::redact_url(address);
    }
    co_return Failure{"none lists a model at " + where};
  }
  const auto current = server();
  switched = !current->found() || current->endpoint != found->endpoint || current->model != found->model;
  set_server(std::move(*found));
  co_return Failure{};
}

asio::awaitable<LocalWatch::Failure> LocalWatch::check(bool chat) {
  const auto current = server();
  if (chat) {
    co_return co_await check_chat(*current);
  }
  co_return co_await check_models(*current);
}

namespace {

// What a refused answer's body says: whether the server is loading its model.
asio::awaitable<bool> says_loading(client::ClientResponse& answer) {
  auto body = co_await answer.body->read_all(kCheckAnswerLimit);
  co_return body&& local::classify_local_answer(answer.status, *body).refusal == local::LocalRefusal::Loading;
}

}  // namespace

asio::awaitable<LocalWatch::Failure> LocalWatch::check_models(const LocalServerInfo& current) {
  client::ClientRequest request;
  request.head_timeout = options_.check_timeout;
  request.url = models_url(current.endpoint);
  auto answer = co_await client_->get(std::move(request));
  if (!answer) {
    co_return Failure{failure_text(answer.error())};
  }
  // Any answer but a server error: a server still loading its model may answer 503.
  if (answer->status >= 500) {
    const bool loading = co_await says_loading(*answer);
    co_return Failure{"it answered " + http::status_text(answer->status), loading};
  }
  if (answer->status < 200 || answer->status > 299) {
    co_return Failure{};
  }
  auto body = co_await answer->body->read_all(kCheckAnswerLimit * 64);
  if (!body) {
    co_return Failure{failure_text(body.error())};
  }
  const auto report = co_await complete_report(*client_, url_origin(current.endpoint), *body, options_.check_timeout);
  auto info = describe_server(report, current.endpoint, configured_model_, options_.max_context);
  if (!info.found()) {
    co_return Failure{"it lists no model"};
  }
  set_server(std::move(info));
  co_return Failure{};
}

asio::awaitable<LocalWatch::Failure> LocalWatch::check_chat(const LocalServerInfo& current) {
  client::ClientRequest request;
  request.head_timeout = options_.check_timeout;
  request.url = current.endpoint;
  request.headers.emplace_back("content-type", "application/json");
  request.body = chat_check_body(current.model);
  auto answer = co_await client_->post(std::move(request));
  if (!answer) {
    co_return Failure{failure_text(answer.error())};
  }
  if (refused(answer->status)) {
    const bool loading = co_await says_loading(*answer);
    co_return Failure{"it answered " + http::status_text(answer->status), loading};
  }
  auto body = co_await answer->body->read_all(kCheckAnswerLimit);
  if (!body) {
    co_return Failure{failure_text(body.error())};
  }
  co_return Failure{};
}

}  // namespace wardline::server
