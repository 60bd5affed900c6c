#!/usr/bin/env bash
# Installs the Debian 12 packages that wardline needs to build and test.
# Idempotent: only missing packages are installed, and the package index is
# refreshed once, only when something is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev
  libcurl4-openssl-dev libnghttp2-dev libssl-dev
  libyaml-cpp-dev libfmt-dev libcli11-dev
  libgtest-dev libgmock-dev zlib1g-dev
  clang-19 libclang-rt-19-dev
  curl python3 openssl ca-certificates
  python3-h2 python3-hpack python3-hyperframe
  # The load checks (bench/soak.sh, bench/idle_connections.py).
  wrk procps
  # The status page's browser test (tests/browser) runs Debian's headless Chromium.
  chromium
  # The package test: cpack's library dependencies, the user unit's check.
  dpkg-dev systemd
  # A real Prometheus scrapes /metrics, and its promtool lints the page (tests/clients).
  prometheus
)
# Node.js and npm run the client SDK tests; a machine may already have them
# from elsewhere (a bundled npm conflicts with Debian's package).
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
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
