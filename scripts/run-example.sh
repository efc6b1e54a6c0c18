#!/usr/bin/env bash
# Installs what is missing, builds tolva and runs "tolva parse" on the
# example request (or on the request file given as the first argument).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
request=${1:-examples/requests/form-post.http}

mkdir -p build
log=build/run-example.log
if ! { cmake --preset release && cmake --build --preset release --target tolva_cli; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "run-example: the build failed (log above, kept in $log)" >&2
  exit 1
fi

echo "The request ($request):"
sed 's/\r$//; s/^/  /' "$request"
echo
echo
echo "\$ build/release/tools/tolva parse $request"
build/release/tools/tolva parse "$request"
