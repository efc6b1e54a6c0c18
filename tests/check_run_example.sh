#!/bin/sh
# check_run_example.sh SOURCE
#
# The README's first command as a newcomer meets it: a mistyped option of
# tolva serve prints tolva's one line and the usage, and no server starts;
# with good options the script becomes the server (exec), so that a signal
# to the script's pid stops the server.  Builds the "example" preset, as the
# script does; installs nothing.
set -eu
cd "$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  cat "$work/out" "$work/err" 2>/dev/null || true
  exit 1
}

status=0
TOLVA_SKIP_SETUP=1 scripts/run-example.sh --lisen 127.0.0.1:8081 > "$work/out" 2> "$work/err" || status=$?
[ "$status" = 2 ] || fail "a mistyped option: exit status $status, want 2"
grep -q "unknown option '--lisen'" "$work/err" || fail "no line on the mistyped option"
grep -q "^usage: scripts/run-example.sh" "$work/err" || fail "no usage"
if grep -q "Open the address" "$work/out"; then fail "the server was announced"; fi
echo "ok   a mistyped option prints the usage"

TOLVA_SKIP_SETUP=1 scripts/run-example.sh --listen 127.0.0.1:0 > "$work/out" 2> "$work/err" &
pid=$!
tries=0
until grep -q "listening on http://127.0.0.1:" "$work/out"; do
  tries=$((tries + 1))
  [ $tries -lt 300 ] || fail "no server after 60 s"
  kill -0 $pid 2>/dev/null || fail "the script ended"
  sleep 0.2
done
[ "$(cat /proc/$pid/comm)" = tolva ] || fail "the script's pid is $(cat /proc/$pid/comm), not the server"
kill -TERM $pid
status=0
wait $pid || status=$?
grep -q "terminated, stopping" "$work/err" || fail "the server did not stop on the script's SIGTERM (status $status)"
echo "ok   the script's pid is the server's, and SIGTERM to it stops the server"
echo "2 passed, 0 failed"
