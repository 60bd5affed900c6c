#!/usr/bin/env bash
# Installs what is missing, builds wardline and runs it on the bundled
# configuration (config/default.yaml): it listens on 127.0.0.1:8080.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" build
bash "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release -DWARDLINE_TESTS=OFF
cd "$root"
exec "$root/build/wardline" "$@"
