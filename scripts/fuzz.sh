#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time:
# scripts/fuzz.sh [SECONDS_PER_TARGET]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
cd "$root"
bash scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
  -DWARDLINE_FUZZ=ON -DWARDLINE_TESTS=OFF
mkdir -p fuzz/artifacts
shopt -s nullglob
for bin in build-fuzz/fuzz/fuzz_*; do
  name="${bin##*/fuzz_}"
  corpus="fuzz/corpus/$name"
  work="$(mktemp -d)"
  args=("-max_total_time=$seconds" "-timeout=10" "-rss_limit_mb=2048" "-artifact_prefix=fuzz/artifacts/$name-")
  if [[ -f "fuzz/$name.dict" ]]; then args+=("-dict=fuzz/$name.dict"); fi
  echo "fuzz: $name for ${seconds}s"
  # New inputs go to a scratch directory; the committed corpus stays as it is.
  if [[ -d "$corpus" ]]; then
    "$bin" "${args[@]}" "$work" "$corpus" 2>&1 | tail -n 3
  else
    "$bin" "${args[@]}" "$work" 2>&1 | tail -n 3
  fi
  rm -rf "$work"
done
