#!/usr/bin/env bash
# Installs what is missing (a compiler, CMake, Ninja, nettle; none of the
# tests' packages), builds the library and the tolva command (the "example"
# workflow preset, in build/example) and runs "tolva parse" on the example
# request, or on the request file given as the first argument.
# TOLVA_SKIP_SETUP=1 installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${TOLVA_SKIP_SETUP:-0}" != 1 ]; then
  bash scripts/setup.sh example
fi
request=${1:-examples/requests/multipart-upload.http}

mkdir -p build
log=build/run-example.log
if ! cmake --workflow --preset example >"$log" 2>&1; then
  cat "$log" >&2
  echo "run-example: the build failed (log above, kept in $log)" >&2
  exit 1
fi

echo "The request ($request):"
sed 's/\r$//; s/^/  /' "$request"
echo
echo
echo "\$ build/example/tools/tolva parse $request"
build/example/tools/tolva parse "$request"
