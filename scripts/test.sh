#!/usr/bin/env bash
# Installs what is missing, then builds tolva from scratch and runs every
# test in three builds: optimised (gcc), sanitizers (gcc: ASan, UBSan, one
# malloc per pool allocation) and sanitizers with clang, which also runs each
# fuzzer for a short time.  Warnings are errors.  Exits non-zero on the first
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

# TOLVA_TEST_PRESETS="release" runs fewer builds.
presets=${TOLVA_TEST_PRESETS:-release asan clang-asan}
for preset in $presets; do
  echo "== $preset"
  rm -rf "build/$preset"
  cmake --preset "$preset" -DTOLVA_WERROR=ON
  cmake --build --preset "$preset" -j "$jobs"
  # A hung test fails after five minutes instead of holding up the run.
  ctest --preset "$preset" -j "$jobs" --timeout 300
done
echo "== all tests passed ($presets)"
