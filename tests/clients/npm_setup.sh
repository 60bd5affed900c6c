#!/usr/bin/env bash
# Installs the pinned npm packages of the client tests (package-lock.json) into
# node_modules here. Does nothing when they are installed already; exits 77
# when node or npm is missing.
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIP: node and npm are needed"
  exit 77
fi
stamp=node_modules/.installed-lock.json
if [[ -f node_modules/openai/package.json ]] && cmp -s package-lock.json "$stamp"; then
  echo "node_modules is up to date"
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
echo "installed: $(node -p 'require("./node_modules/openai/package.json").version' 2>/dev/null | sed 's/^/openai /')"
