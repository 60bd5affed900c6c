/*
 * Probes four TCP targets, namely an accepting listener, a refusing port, a name that cannot
 * resolve and a listener with a full accept queue, and checks the log line each leaves. The probes
 * share one io_context, which run_for drives on the test's own thread, so the captured lines are
 * read only after it returns. Both listeners must outlive that run, since the outcome depends on
 * their sockets staying open.
 */
#include "roads/probe.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "server/harness.hpp"
#include "support/closed_port.hpp"

namespace wardline::server::testing {
namespace {

// A listening socket on 127.0.0.1; with `fill_backlog` its accept queue is
// filled with connections nobody accepts, so further SYNs go unanswered.
class Listener {
 public:
  explicit Listener(bool fill_backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 0), 0);
    // The port was left at 0 in the bind, so the kernel picked a free one; it has to be read back
    // here.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (fill_backlog) {
      for (int i = 0; i < 4; ++i) {
        // Non-blocking, because a connect to a full queue would otherwise hold up the constructor.
        // The results are ignored: some of these connects are meant to stay pending.
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers_.push_back(c);
      }
    }
  }
  ~Listener() {
    for (int c : fillers_) {
      ::close(c);
    }
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(ProbeTest, LogsExactlyOneLinePerOutcome) {
  LogCapture logs;
  Listener open(false);
  Listener full(true);
  test::ClosedPort closed;
  boost::asio::io_context io;
  const std::string reachable = "127.0.0.1:" + std::to_string(open.port());
  const std::string silent = "127.0.0.1:" + std::to_string(full.port());
  probe_upstream(io.get_executor(), reachable);
  probe_upstream(io.get_executor(), closed.address());
  // The .invalid domain is reserved and never resolves, so this probe ends at the name lookup.
  probe_upstream(io.get_executor(), "no-such-host.invalid:443");
  probe_upstream(io.get_executor(), silent);
  // Returns as soon as every probe has ended (the silent one after its 5 s
  // limit); the bound only ends a run that hangs.
  io.run_for(std::chrono::seconds(60));

  EXPECT_EQ(logs.starting_with("TCP probe " + reachable + " \u2192 reachable").size(), 1u) << logs.dump();
  EXPECT_EQ(logs.starting_with("TCP probe " + closed.address() + " \u2192 unreachable: ").size(), 1u) << logs.dump();
  EXPECT_EQ(logs.starting_with("TCP probe no-such-host.invalid:443 \u2192 unreachable: ").size(), 1u) << logs.dump();
  const auto timed_out = logs.starting_with("TCP probe " + silent + " \u2192 ");
  ASSERT_EQ(timed_out.size(), 1u) << logs.dump();
  EXPECT_EQ(timed_out[0].message, "TCP probe " + silent + " \u2192 timed out (5s)");
  // Catches an extra probe line whose wording matches none of the prefixes above.
  EXPECT_EQ(logs.starting_with("TCP probe").size(), 4u);
}

}  // namespace
}  // namespace wardline::server::testing
