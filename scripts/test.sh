#!/usr/bin/env bash
# Installs what is missing, then builds tolva from scratch and runs every
# test twice: the optimised build and the sanitizer build (ASan, UBSan, one
# malloc per pool allocation).  Warnings are errors.  Exits non-zero on the
# first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

# TOLVA_TEST_PRESETS="release asan clang-asan" adds clang and the fuzzers.
for preset in ${TOLVA_TEST_PRESETS:-release asan}; do
  echo "== $preset"
  rm -rf "build/$preset"
  cmake --preset "$preset" -DTOLVA_WERROR=ON
  cmake --build --preset "$preset" -j "$jobs"
  # A hung test fails after five minutes instead of holding up the run.
  ctest --preset "$preset" -j "$jobs" --timeout 300
done
echo "== all tests passed (${TOLVA_TEST_PRESETS:-release asan})"
