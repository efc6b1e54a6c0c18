#!/usr/bin/env bash
# Checks that the C and C++ sources follow .clang-format, and names the
# files that do not.  Exits 77 (the test's skip code) when there is no
# clang-format to run.
#
# usage: check_format.sh SOURCE_DIR
set -euo pipefail
cd "$1"

if ! clang-format --version >/dev/null 2>&1; then
  echo "clang-format not found: format not checked (scripts/setup.sh test installs it)"
  exit 77
fi

# The sources of each part of the project; tests/data holds request fixtures.
mapfile -d '' files < <(find common lib host include tests adapters tools nginx bench fuzz examples -path tests/data -prune -o \
  -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print0 2>/dev/null |
  sort -z)

bad=()
for file in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    bad+=("$file")
  fi
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "$(clang-format --version): ${#bad[@]} of ${#files[@]} files differ from .clang-format:"
  printf '  %s\n' "${bad[@]}"
  echo "Reformat them with: clang-format -i FILE..."
  exit 1
fi
echo "${#files[@]} files follow .clang-format"
