#!/usr/bin/env bash
# Runs browser_test.js: headless Chromium (Debian's, found on PATH) driven by
# playwright-core, which is installed from package-lock.json into
# OUT_DIR/node (again only when the lock file changed).
#
# usage: run_browser_test.sh TOLVA_BINARY OUT_DIR
# Exits 77 (skipped) when chromium, node or npm is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
mkdir -p "$2"
out=$(cd "$2" && pwd)

for tool in chromium node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool not found: skipped (scripts/setup.sh test installs it)"
    exit 77
  fi
done

node_dir=$out/node
mkdir -p "$node_dir"
if ! cmp -s "$here/package-lock.json" "$node_dir/package-lock.json" || [ ! -d "$node_dir/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$node_dir/"
  # Several builds may run this at once; each has its own directory.
  if ! (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error); then
    rm -f "$node_dir/package-lock.json"
    echo "run_browser_test: npm ci failed in $node_dir" >&2
    exit 1
  fi
fi

exec node "$here/browser_test.js" "$binary" "$out" "$node_dir/node_modules/playwright-core" "$(command -v chromium)"
