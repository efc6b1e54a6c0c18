#!/usr/bin/env bash
# Installs what is missing, then configures from scratch, builds and runs
# every test in three builds: optimised (gcc), sanitizers (gcc: ASan, UBSan,
# one malloc per pool allocation) and sanitizers with clang, which also runs
# each fuzzer for a short time.  Each build is the CMake workflow preset of
# the same name (CMakePresets.json), run with --fresh: a new cache, while
# Ninja rebuilds only what that changes.  Warnings are errors, and a hung
# test fails after five minutes instead of holding up the run.  Every build
# runs, even after one failed; the exit status is non-zero if any did.
#
# Settings, from the environment:
#   TOLVA_SKIP_SETUP=1          install nothing (for packagers, who bring the
#                               packages of scripts/setup.sh themselves)
#   TOLVA_TEST_PRESETS="asan"   run fewer builds
#   CTEST_PARALLEL_LEVEL=N      tests at once (default: one per core);
#   CMAKE_BUILD_PARALLEL_LEVEL=N  and compile jobs (default: Ninja's)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${TOLVA_SKIP_SETUP:-0}" != 1 ]; then
  bash scripts/setup.sh test
fi
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

presets=${TOLVA_TEST_PRESETS:-release asan clang-asan}
failed=()
for preset in $presets; do
  echo "== $preset"
  failures=build/$preset/Testing/Temporary/LastTestsFailed.log
  rm -f "$failures"
  if ! cmake --workflow --preset "$preset" --fresh; then
    tests=$(cut -d: -f2- "$failures" 2>/dev/null | paste -sd ' ' || true)
    failed+=("$preset: ${tests:-the configure or build step}")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== failed (of $presets):" >&2
  printf '   %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "== all tests passed ($presets)"
