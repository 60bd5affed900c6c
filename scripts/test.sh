#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the test suite, the
# suite again under address and undefined-behaviour sanitizers, the concurrency
# tests under the thread sanitizer, and a short run of each fuzz target.
# WARDLINE_QUICK=1 runs only the plain suite.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

jobs="$(nproc)"
run_suite() {
  local dir="$1"
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "$@"
}

echo "== build and test"
bash scripts/build.sh build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build-test

if [[ "${WARDLINE_QUICK:-}" == "1" ]]; then
  exit 0
fi

echo "== address and undefined-behaviour sanitizers"
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug "-DWARDLINE_SANITIZE=address;undefined"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite build-asan

echo "== thread sanitizer (counters and the transport's worker threads)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWARDLINE_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target test_concurrency test_http
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_concurrency
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_http

echo "== fuzz targets"
bash scripts/fuzz.sh 20
