/*
 * Runs the server from start to shutdown on the calling thread. Stop signals are blocked before
 * the workers start, then picked up by timed waits: the first begins draining, and a second during
 * the drain ends it early.
 */
#include "server/serve.hpp"

#include <csignal>
#include <ctime>

#include "log/log.hpp"
#include "server/server.hpp"

namespace wardline::server {
namespace {

constexpr auto kGrace = std::chrono::seconds(10);

// Waits up to `timeout` for SIGINT or SIGTERM; true when one came.
bool wait_for_signal(const sigset_t& signals, std::chrono::milliseconds timeout) {
  // 1500 ms becomes 1 s and 500,000,000 ns, as tv_nsec must stay below one second.
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  ts.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1'000'000);
  // A timeout or an interrupted wait gives -1, so both count as no signal.
  return sigtimedwait(&signals, nullptr, &ts) > 0;
}

}  // namespace

sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

std::expected<void, error::Error> serve(config::Config config) {
  // The stop signals are taken synchronously on this thread; every worker
  // thread started below inherits the blocked mask.
  const sigset_t signals = block_stop_signals();

  auto server = Server::create(std::move(config));
  if (!server) {
    return std::unexpected(std::move(server.error()));
  }
  auto running = std::move(*server).run();
  if (!running) {
    return std::unexpected(std::move(running.error()));
  }
  while (!wait_for_signal(signals, std::chrono::hours(1))) {
  }
  log::info(log::kServer, "Shutting down: waiting up to {}s for {} request(s) in flight", kGrace.count(),
            (*running)->active_requests());
  // The pause doubles as the watch for a second signal, the one case that gives false; when the
  // grace runs out drain() still returns true, and shutdown() closes what is left.
  const bool drained =
      (*running)->drain(kGrace, [&](std::chrono::milliseconds step) { return wait_for_signal(signals, step); });
  if (!drained) {
    log::warn(log::kServer, "Second stop signal: exiting at once");
    (*running)->shutdown(std::chrono::milliseconds(0));
    return {};
  }
  (*running)->shutdown(std::chrono::milliseconds(0));
  log::info(log::kServer, "Stopped");
  return {};
}

}  // namespace wardline::server
