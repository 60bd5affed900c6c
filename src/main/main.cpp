#include <malloc.h>

#include "main/startup.hpp"
#include "server/serve.hpp"

int main(int argc, char** argv) {
  // Request and answer bodies of a few hundred KiB come and go with every
  // call; keep their memory in the heap instead of mapping and trimming it
  // each time, which costs page faults on every request.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  // A stop signal that arrives during start-up waits, blocked, for the
  // serving phase to take it and stop in order; every thread inherits this.
  wardline::server::block_stop_signals();
  return wardline::app::run(argc, argv);
}
