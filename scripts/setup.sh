#!/usr/bin/env bash
# Installs what building and testing tolva needs on a Debian machine (run as
# root, or with sudo at hand).  When everything is there already it only
# checks, so the other scripts call it every time.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-dev   # compilers and build; clang's sanitizer runtimes
  libgtest-dev googletest libgmock-dev          # unit tests
  libbenchmark-dev                              # bench/
  nlohmann-json3-dev                            # JSON for tests and benchmarks
  python3                                       # tests/cli runner
  faketime                                      # a fixed clock for the command's date tests
)

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "setup: this is not a Debian-based machine; install by hand: ${packages[*]}" >&2
  exit 1
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all build and test packages are installed"
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
  else
    echo "setup: missing ${missing[*]}; run this script as root to install them" >&2
    exit 1
  fi
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
