#include "server/serve.hpp"

#include <chrono>
#include <thread>

namespace wardline::server {

std::expected<void, error::Error> serve(config::Config config) {
  (void)config;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

}  // namespace wardline::server
