#!/usr/bin/env bash
# Installs the pinned npm packages of the client tests (package-lock.json) into
# node_modules here, with the pinned Node.js and npm of scripts/node.sh:
#   npm_setup.sh [NODE]   (default: .tools/node/bin/node)
# Does nothing when every dependency of package.json is installed at its pinned
# version from this very lock file; fails when node or npm is missing. Claude
# Code's package ships its program in a package per platform (an optional
# dependency, linux-x64 here) that its install script copies into place: the
# install fails when that program does not run.
set -euo pipefail
cd "$(dirname "$0")"
node="${1:-../../.tools/node/bin/node}"
npm_cli="$(dirname "$node")/../lib/node_modules/npm/bin/npm-cli.js"
if [[ ! -x "$node" || ! -f "$npm_cli" ]]; then
  echo "FAIL: the pinned node and npm are needed; scripts/node.sh installs them"
  exit 1
fi
# npm runs the packages' install scripts with the node found on PATH.
PATH="$(cd "$(dirname "$node")" && pwd):$PATH"
export PATH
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
# Whether Claude Code's own program runs (not the placeholder its package
# leaves when the platform's build is missing).
claude=node_modules/@anthropic-ai/claude-code/bin/claude.exe
claude_runs() {
  [[ -x "$claude" ]] && "$claude" --version 2>/dev/null | grep -q '(Claude Code)'
}
stamp=node_modules/.installed-lock.json
if cmp -s package-lock.json "$stamp" && [[ -z "$(stale)" ]] && claude_runs; then
  echo "node_modules is up to date"
  exit 0
fi
echo "node $(node --version), npm $(node "$npm_cli" --version)"
node "$npm_cli" ci --no-audit --no-fund --loglevel=error
left=$(stale)
if [[ -n "$left" ]]; then
  echo "FAIL: after npm ci these do not match package.json:"
  echo "$left"
  exit 1
fi
if ! claude_runs; then
  echo "FAIL: after npm ci, $claude does not run; its platform package (@anthropic-ai/claude-code-linux-x64)"
  echo "      is an optional dependency: check that npm does not omit optional ones"
  exit 1
fi
cp package-lock.json "$stamp"
echo "installed: $(node -p 'Object.entries(require("./package.json").dependencies).map(([n, v]) => `${n} ${v}`).join(", ")')"
