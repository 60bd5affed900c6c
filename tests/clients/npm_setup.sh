#!/usr/bin/env bash
# Installs the pinned npm packages of the client tests (package-lock.json) into
# node_modules here. Does nothing when every dependency of package.json is
# installed at its pinned version from this very lock file; fails when node or
# npm is missing (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "FAIL: node and npm are needed; scripts/setup.sh installs them"
  exit 1
fi
# Lists each dependency of package.json that is missing or at another version.
stale() {
  node -e '
    const fs = require("fs");
    const { dependencies = {} } = JSON.parse(fs.readFileSync("package.json", "utf8"));
    for (const [name, version] of Object.entries(dependencies)) {
      let installed = null;
      try {
        installed = JSON.parse(fs.readFileSync(`node_modules/${name}/package.json`, "utf8")).version;
      } catch {}
      if (installed !== version) console.log(`${name}@${version} (installed: ${installed ?? "none"})`);
    }'
}
stamp=node_modules/.installed-lock.json
if cmp -s package-lock.json "$stamp" && [[ -z "$(stale)" ]]; then
  echo "node_modules is up to date"
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
left=$(stale)
if [[ -n "$left" ]]; then
  echo "FAIL: after npm ci these do not match package.json:"
  echo "$left"
  exit 1
fi
cp package-lock.json "$stamp"
echo "installed: $(node -p 'Object.entries(require("./package.json").dependencies).map(([n, v]) => `${n} ${v}`).join(", ")')"
