#!/bin/sh
# Regenerates the real-client captures in tests/data: each client posts to a
# loopback server of our own, which writes the request's bytes as received.
# Installs curl, Node.js and Chromium when missing, and playwright-core (only
# the driver; it drives the system's Chromium) in a temporary directory.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "$here/.." && pwd)

missing=
command -v curl >/dev/null 2>&1 || missing="$missing curl"
command -v node >/dev/null 2>&1 || missing="$missing nodejs npm"
command -v python3 >/dev/null 2>&1 || missing="$missing python3"
command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1 || missing="$missing chromium"
if [ -n "$missing" ]; then
    sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y $missing
fi

driver=$(mktemp -d)
trap 'rm -rf "$driver"' EXIT INT TERM
(cd "$driver" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm init -y >/dev/null && npm install --no-audit --no-fund --silent playwright-core@1 >/dev/null)
# Never let the driver fetch a browser of its own.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 python3 -B "$here/capture.py" "$out" "$driver/node_modules/playwright-core"
ls "$out"/*.http
