#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the test suite, the
# load checks (10,000 idle connections, a short soak), the suite again under
# address and undefined-behaviour sanitizers, the concurrency tests under the
# thread sanitizer, and a short run of each fuzz target.
# WARDLINE_QUICK=1 runs only the plain suite.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh test

jobs="$(nproc)"
run_suite() {
  local dir="$1"
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "$@"
}

echo "== build and test"
# With the load tools of bench/ (fake upstream, load clients); not the code-path benchmarks.
bash scripts/build.sh build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARDLINE_BENCH=ON -DWARDLINE_BENCH_CODEC=OFF
run_suite build-test

if [[ "${WARDLINE_QUICK:-}" == "1" ]]; then
  exit 0
fi

echo "== load"
# build-test/wardline in front of the fake upstream: 10,000 idle connections (about 50 s, mostly
# waiting for the 30 s head timeout), then a 90 s soak at 70% of the maximum measured just before
# it (about 105 s); about 2.5 minutes in all. Each prints a markdown table, kept in
# build-test/load/, and fails when a check fails; `timeout` ends a run that hangs, with every
# process it started.
load_dir="$root/build-test/load"
rm -rf "$load_dir"
mkdir -p "$load_dir"
load_failed=()
run_load() {  # name, seconds allowed, command...
  local name="$1" seconds="$2" rc=0
  shift 2
  timeout -k 10 "$seconds" "$@" || rc=$?
  if ((rc == 124 || rc == 137)); then
    echo "load: $name did not finish within $seconds s"
  fi
  ((rc == 0)) || load_failed+=("$name (exit status $rc)")
}
# Every idle connection is a descriptor in the checker and one in wardline (which inherits the
# checker's limit); the checker raises the limit as far as it may and, when fewer than 10,000
# connections fit, says so and runs with what fits. Fewer than 1,000 is a failure.
run_load "idle connections" 180 /usr/bin/python3 bench/idle_connections.py 10000 --min 1000 \
  --wardline build-test/wardline --tools build-test/bench --out "$load_dir/idle"
run_load soak 300 bash bench/soak.sh --minutes 1.5 --warmup-s 30 --no-setup \
  --wardline build-test/wardline --tools build-test/bench --out "$load_dir/soak"
if ((${#load_failed[@]})); then
  echo "load: FAILED: ${load_failed[*]} (tables and logs in $load_dir)"
  exit 1
fi

echo "== address and undefined-behaviour sanitizers"
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug "-DWARDLINE_SANITIZE=address;undefined"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite build-asan

echo "== thread sanitizer (counters, the transport's worker threads and the ledger's writer)"
cmake -S . -B build-tsan -G Ninja -DWARDLINE_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DWARDLINE_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target test_concurrency test_http test_ledger
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_concurrency
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_http
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_ledger

echo "== fuzz targets"
bash scripts/fuzz.sh 20
