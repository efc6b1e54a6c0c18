#!/bin/sh
# check_exports.sh LIB LIST NODE [ARCHIVE]
#
# The shared library defines exactly the operations of LIST, each under the
# version node NODE: nothing of ours beyond them (for libtolva, none of the
# host's tb_ services either).  And no dynamic relocation of the library names
# a function that it defines: its calls to its own functions are bound inside
# it, so a program with a function of the same name cannot take them over.
# The static ARCHIVE of the same objects, when given, marks exactly the listed
# symbols for export (TOLVA_API): the list and the headers agree.
set -eu
lib=$1
want=$2
node=$3
archive=${4:-}
scratch=${TMPDIR:-/tmp}/tolva-exports.$$
trap 'rm -f "$scratch"' EXIT

# The version script keeps local what the list does not name, also the type
# descriptors (_ZTI, _ZTS) that clang's UBSan adds to an instrumented library.
defined=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWi]$/ {print $3}' \
  | grep -v -E '^(_init|_fini|__bss_start|_edata|_end)(@|$)')

unversioned=$(printf '%s\n' "$defined" | grep -v -F "@@$node" || true)
if [ -n "$unversioned" ]; then
  echo "symbols of $lib outside the version node $node:"
  printf '%s\n' "$unversioned"
  exit 1
fi

got=$(printf '%s\n' "$defined" | sed 's/@.*//' | sort)
expected=$(sort "$want")
if [ "$got" != "$expected" ]; then
  echo "exported symbols differ from $want:"
  printf '%s\n' "$got" > "$scratch"
  printf '%s\n' "$expected" | diff - "$scratch" || true
  exit 1
fi

if [ -n "$archive" ]; then
  # Instances of standard templates keep the default visibility of namespace std.
  marked=$(readelf -sW "$archive" | awk '($5 == "GLOBAL" || $5 == "WEAK") && $6 == "DEFAULT" && $7 != "UND" {print $8}' \
    | grep -v -E '^_ZN?K?St' | sort -u)
  if [ "$marked" != "$expected" ]; then
    echo "the symbols that $archive marks for export differ from $want:"
    printf '%s\n' "$marked" > "$scratch"
    printf '%s\n' "$expected" | diff - "$scratch" || true
    exit 1
  fi
fi

functions=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWi]$/ {sub(/@.*/, "", $3); print $3}' | sort -u)
readelf -W --relocs "$lib" | awk '$1 ~ /^[0-9a-f]+$/ && NF >= 7 {sub(/@.*/, "", $5); print $5}' | sort -u > "$scratch"
bound_outside=$(printf '%s\n' "$functions" | comm -12 - "$scratch")
if [ -n "$bound_outside" ]; then
  echo "calls of $lib to its own functions are left to the dynamic linker:"
  printf '%s\n' "$bound_outside"
  exit 1
fi
echo "exports: $(printf '%s\n' "$got" | wc -l) symbols as listed, under $node, bound inside the library"
