#!/usr/bin/env bash
# Installs the Debian 12 packages that wardline needs, by purpose:
#   scripts/setup.sh [build]   what building and running need (scripts/run.sh)
#   scripts/setup.sh test      that, and what the tests need (scripts/test.sh),
#                              with the pinned Node.js and npm of scripts/node.sh
# WARDLINE_SETUP_EXTRA adds packages (the benchmarks' own tools).
# Idempotent: only missing packages are installed, and the package index is
# refreshed once, only when something is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
purpose="${1:-build}"

build_packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev
  libcurl4-openssl-dev libnghttp2-dev libssl-dev
  libyaml-cpp-dev libfmt-dev libcli11-dev zlib1g-dev
  libsqlite3-dev
)
test_packages=(
  libgtest-dev libgmock-dev
  # The sanitizer builds' thread checks and the fuzz targets.
  clang-19 libclang-rt-19-dev
  # Fake upstreams, HTTP/2 peers and test certificates (tests/clients); curl
  # also fetches the pinned Node.js (scripts/node.sh).
  curl python3 openssl ca-certificates
  python3-h2 python3-hpack python3-hyperframe
  # The load checks (bench/soak.sh, bench/idle_connections.py).
  wrk procps
  # The status page's browser test (tests/browser) runs Debian's headless Chromium.
  chromium
  # The package test: cpack's library dependencies (dpkg-shlibdeps, and `file`,
  # which cpack uses to find the programs to scan), the user unit's check
  # (systemd-analyze, which opens the unit's man page with man-db).
  dpkg-dev file systemd man-db
  # A real Prometheus scrapes /metrics, and its promtool lints the page (tests/clients).
  prometheus
)

case "$purpose" in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [build|test]" >&2
    exit 2
    ;;
esac
if [[ "${WARDLINE_SETUP_EXTRA:-}" != "" ]]; then
  read -r -a extra <<<"${WARDLINE_SETUP_EXTRA}"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ "$purpose" == test ]]; then
  bash "$root/scripts/node.sh"
fi
