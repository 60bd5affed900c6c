// Reads arbitrary bytes as a configuration document: the reader must answer
// with a Config or a ConfigError, never crash or hang (deep nesting, alias
// cycles, exploding merge keys, huge numbers).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = wardline::config::Config::from_yaml(text);
  if (config) {
    (void)config->resolve_upstream("gpt-4o");
  } else {
    (void)config.error().display();
    (void)config.error().debug();
  }
  return 0;
}
