#include "http/server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connection.hpp"
#include "log/log.hpp"

namespace wardline::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Descriptors kept out of reach of client connections, for what requests in
// flight need (upstream calls, name resolution) and the process itself (log
// files, the event loops): at most this many, and a quarter of a small limit.
constexpr std::size_t kReservedDescriptors = 256;

// How many client connections may be open at once with the process's descriptor limit.
std::size_t connection_capacity() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX;
  }
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return soft - std::min(kReservedDescriptors, soft / 4);
}

}  // namespace

Workers::Workers(std::size_t count) {
  if (count == 0) {
    count = 1;
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Each context is run by exactly one thread.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(
        std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(contexts_.back()->get_executor()));
  }
}

Workers::~Workers() { stop(); }

namespace {

// A worker thread gets a malloc arena of its own, which glibc grows a few
// pages at a time with an mprotect call each: a burst of new connections
// paid several of those calls per connection. Growing the arena once up
// front spares them; the memory is reserved, not written, so it costs no
// resident memory, and the trim threshold the program sets keeps it.
void reserve_heap() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return;  // the sanitizers' allocators have arenas of their own
#endif
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::array<void*, 48> blocks{};
  for (void*& block : blocks) {
    block = std::malloc(kBlock);
  }
  for (void* block : blocks) {
    std::free(block);
  }
}

}  // namespace

void Workers::start() {
  if (!threads_.empty()) {
    return;
  }
  for (auto& context : contexts_) {
    threads_.emplace_back([ctx = context.get()] {
      reserve_heap();
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          // A handler that throws must not take the worker down with it.
          log::error(log::kServer, "Worker caught an exception: {}", e.what());
        }
      }
    });
  }
}

void Workers::stop() {
  for (auto& guard : guards_) {
    guard->reset();
  }
  for (auto& context : contexts_) {
    context->stop();
  }
  for (auto& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
  threads_.clear();
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Workers& w, Handler handler, ServerLimits limits)
      : workers(w),
        shared(std::make_shared<detail::Shared>(std::move(handler), limits)),
        acceptor(w.context(0)),
        retry_timer(w.context(0)) {
    for (std::size_t i = 0; i < w.size(); ++i) {
      shared->workers.push_back(std::make_unique<detail::WorkerState>(w.context(i)));
    }
  }

  ~Impl() { close_spare(); }

  asio::awaitable<void> accept_loop();
  // Out of descriptors: the spare one takes the oldest waiting connection and
  // closes it, so that clients learn at once instead of waiting in the backlog.
  void refuse_waiting_connection();
  void close_spare() {
    if (spare_fd >= 0) {
      ::close(spare_fd);
      spare_fd = -1;
    }
  }

  // Runs `f(connection)` for every connection of every worker, on its worker.
  template <class F>
  void for_each_connection(F f) {
    for (auto& worker : shared->workers) {
      asio::post(worker->context, [keep = shared, w = worker.get(), f] {
        // `f` may close (and so unlink) the connection it is given.
        for (detail::ConnectionBase* c = w->first; c != nullptr;) {
          detail::ConnectionBase* next = c->next_in_worker();
          f(*c);
          c = next;
        }
      });
    }
  }

  Workers& workers;
  std::shared_ptr<detail::Shared> shared;
  tcp::acceptor acceptor;
  tcp::endpoint endpoint;
  asio::steady_timer retry_timer;
  std::size_t next_worker = 0;
  int spare_fd = -1;
  Clock::time_point next_shortage_log{};
  bool started = false;
};

void Server::Impl::refuse_waiting_connection() {
  close_spare();
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
  }
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

asio::awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    detail::WorkerState& worker = *shared->workers[next_worker];
    next_worker = (next_worker + 1) % shared->workers.size();
    boost::system::error_code ec;
    tcp::socket socket(worker.context);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
      co_return;
    }
    if (ec) {
      // Out of descriptors or memory: the connections already open go on; new
      // ones are turned away, and the acceptor rests a moment instead of spinning.
      const bool no_descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
      if (no_descriptors && Clock::now() >= next_shortage_log) {
        next_shortage_log = Clock::now() + std::chrono::seconds(10);
        log::warn(log::kServer, "Out of file descriptors ({}); new connections are refused", ec.message());
      } else {
        log::debug(log::kServer, "Accept failed: {}", ec.message());
      }
      if (no_descriptors) {
        refuse_waiting_connection();
      }
      if (no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        retry_timer.expires_after(std::chrono::milliseconds(50));
        co_await retry_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!acceptor.is_open()) {
          co_return;
        }
      }
      continue;
    }
    if (spare_fd < 0) {
      spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // descriptors are back
    }
    asio::post(worker.context, [shared = shared, &worker, socket = std::move(socket)]() mutable {
      detail::start_connection(std::move(shared), worker, std::move(socket));
    });
  }
}

Server::Server(Workers& workers, Handler handler, ServerLimits limits)
    : impl_(std::make_shared<Impl>(workers, std::move(handler), limits)) {}

Server::~Server() {
  stop_accepting();
  close_all();
}

std::expected<void, std::error_code> Server::listen(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  tcp::acceptor& acceptor = impl_->acceptor;
  auto fail = [&]() -> std::expected<void, std::error_code> {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(std::error_code(ec));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) {
    return fail();
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) {
    return fail();
  }
  acceptor.bind(endpoint, ec);
  if (ec) {
    return fail();
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail();
  }
  // The spare descriptor's accept must never wait (see `refuse_waiting_connection`).
  acceptor.non_blocking(true, ec);
  if (ec) {
    return fail();
  }
  // Kept so that other threads need not touch the acceptor while it accepts.
  impl_->endpoint = acceptor.local_endpoint(ec);
  impl_->shared->max_connections = connection_capacity();
  if (impl_->spare_fd < 0) {
    impl_->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  log::debug(log::kServer, "At most {} client connections with this descriptor limit", impl_->shared->max_connections);
  return {};
}

tcp::endpoint Server::local_endpoint() const { return impl_->endpoint; }

void Server::start() {
  if (impl_->started || !impl_->acceptor.is_open()) {
    return;
  }
  impl_->started = true;
  asio::co_spawn(impl_->workers.context(0), impl_->accept_loop(), asio::detached);
}

void Server::stop_accepting() {
  impl_->shared->stopping.store(true, std::memory_order_relaxed);
  asio::post(impl_->workers.context(0), [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->retry_timer.cancel();
  });
  impl_->for_each_connection([](detail::ConnectionBase& c) { c.stop_gracefully(); });
}

std::size_t Server::active_requests() const {
  std::size_t total = 0;
  for (auto& worker : impl_->shared->workers) {
    total += worker->active_requests.load(std::memory_order_relaxed);
  }
  return total;
}

void Server::close_all() {
  impl_->for_each_connection([](detail::ConnectionBase& c) { c.close_now(); });
}

}  // namespace wardline::http
