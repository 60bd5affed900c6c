#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wardline::test {

// A loopback port that refuses connections for as long as the object lives: a
// TCP socket bound to 127.0.0.1 on a port the system chose, never listening.
// The bind (without SO_REUSEADDR) keeps every other socket off the port
// meanwhile, so the refusal does not depend on what else runs on the machine,
// as it would with a fixed port such as 9, nor on a port released after it
// was found free.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const;                   // "127.0.0.1:PORT"
  std::string url(std::string_view path) const;  // "http://127.0.0.1:PORT" + path

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace wardline::test
