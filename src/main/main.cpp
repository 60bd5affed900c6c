#include <malloc.h>

#include "main/startup.hpp"

int main(int argc, char** argv) {
  // Request and answer bodies of a few hundred KiB come and go with every
  // call; keep their memory in the heap instead of mapping and trimming it
  // each time, which costs page faults on every request.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  return wardline::app::run(argc, argv);
}
