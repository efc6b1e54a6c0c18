#!/usr/bin/env bash
# Installs what is missing (a compiler, CMake, Ninja, nettle; none of the
# tests' packages), builds the library and the tolva command (the
# "example" workflow preset, in build/example), then runs the main job:
#
#   scripts/run-example.sh [OPTIONS]      tolva serve in the foreground: a
#                                         form and a JSON echo at
#                                         http://127.0.0.1:8080/ (OPTIONS go
#                                         to tolva serve; Ctrl-C stops it, and
#                                         so does a signal to the script's pid,
#                                         which becomes the server's)
#   scripts/run-example.sh parse [FILE]   tolva parse on the example request
#                                         (examples/requests/multipart-upload.http)
#                                         or on FILE
#   scripts/run-example.sh FILE           the same as "parse FILE"
#
# TOLVA_SKIP_SETUP=1 installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${TOLVA_SKIP_SETUP:-0}" != 1 ]; then
  bash scripts/setup.sh example
fi

mkdir -p build
log=build/run-example.log
if ! cmake --workflow --preset example >"$log" 2>&1; then
  cat "$log" >&2
  echo "run-example: the build failed (log above, kept in $log)" >&2
  exit 1
fi
tolva=build/example/tools/tolva

if [ "${1:-}" = parse ] || { [ $# -eq 1 ] && [ -f "$1" ]; }; then
  [ "$1" = parse ] && shift
  request=${1:-examples/requests/multipart-upload.http}
  echo "The request ($request):"
  sed 's/\r$//; s/^/  /' "$request"
  echo
  echo
  echo "\$ $tolva parse $request"
  exec "$tolva" parse "$request"
fi

[ "${1:-}" = serve ] && shift
# The options are read once before the server starts, so that a mistyped one
# gets tolva's one-line message and the usage rather than a server that never
# comes; --help, behind them, is only reached when all of them are right.
if ! "$tolva" serve "$@" --help >/dev/null; then
  echo >&2
  echo "usage: scripts/run-example.sh [serve] [OPTIONS of tolva serve]   e.g. --listen 127.0.0.1:8081" >&2
  echo "       scripts/run-example.sh parse [FILE]" >&2
  echo "The options of tolva serve ($tolva serve --help):" >&2
  "$tolva" serve --help | sed -n '/^  -/,$p' >&2
  exit 2
fi
echo "\$ $tolva serve $*"
echo "Open the address that tolva serve prints below in a browser; Ctrl-C stops it."
# The script becomes the server: stopping the script's pid stops the server.
exec "$tolva" serve "$@"
