#!/bin/sh
# The shared library defines exactly the listed operations: nothing of ours
# beyond them, and none of the host's tb_ services.
set -eu
lib=$1
want=$2
# clang's UBSan adds type descriptors of function types (_ZTI, _ZTS) to the
# instrumented library; they are the sanitizer's, not ours.
got=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' \
  | grep -v -E '^(_init|_fini|__bss_start|_edata|_end)$' \
  | { if [ "${3:-}" = sanitized ]; then grep -v -E '^_ZT[IS]'; else cat; fi; } | sort)
expected=$(sort "$want")
if [ "$got" != "$expected" ]; then
  echo "exported symbols differ from $want:"
  printf '%s\n' "$got" > /tmp/tolva-exports.$$
  printf '%s\n' "$expected" | diff - /tmp/tolva-exports.$$ || true
  rm -f /tmp/tolva-exports.$$
  exit 1
fi
echo "exports: $(printf '%s\n' "$got" | wc -l) symbols as listed"
