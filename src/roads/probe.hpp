#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace wardline::server {

// Starts a detached TCP connection attempt to "host:port" on the executor and
// returns at once. Within 5 seconds it logs exactly one line: reachable,
// unreachable with the error, or timed out.
void probe_upstream(boost::asio::any_io_executor executor, std::string target);

}  // namespace wardline::server
