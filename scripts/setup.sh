#!/usr/bin/env bash
# Installs the Debian packages that a job on tolva needs, those that are
# missing (run as root, or with sudo at hand).  When everything is there
# already it only checks, so the other scripts call it every time.
#
# usage: scripts/setup.sh [GROUP...]
#   example  build the library and the tolva command, tolva serve too (scripts/run-example.sh)
#   test     build and run every test and fuzzer (scripts/test.sh)
#   bench    build the benchmarks and bench/compare's peers
# Without a GROUP it installs all of them.
set -euo pipefail

example=(
  cmake ninja-build g++                         # compiler and build
  nettle-dev pkg-config                         # SHA-256 of uploads (tolva parse, tests/clients_test)
)
test=(
  "${example[@]}"
  curl chromium                                 # the clients of tests/serve (and playwright-core from npm)
  clang libclang-rt-dev                         # the clang build; its sanitizer and libFuzzer runtimes
  libgtest-dev googletest libgmock-dev          # unit tests
  nlohmann-json3-dev                            # JSON expectations of tests/clients_test
  python3                                       # tests/cli runner
  faketime                                      # a fixed clock for the command's date tests
  clang-format                                  # the format test
  locales                                       # localedef, for the test in a Turkish locale
  lighttpd nginx curl                           # the real servers of tests/servers
  nginx-dev                                     # nginx's source tree: the nginx module (nginx/, tests/nginx)
  spawn-fcgi systemd passwd                     # the process managers of tests/servers/run_operator_tests.py (systemd-socket-activate), and useradd
  debhelper dpkg-dev lintian                    # the Debian packages of debian/ (tests/check_debian_package.sh)
  valgrind                                      # reads of storage never written (tests/framing_test)
  apache2 apache2-dev                           # the httpd modules (httpd/) and the server of tests/httpd
)
# Node.js and npm for the browser test, Debian's unless some are installed.
command -v npm >/dev/null 2>&1 || test+=(nodejs npm)
bench=(
  "${example[@]}"
  libbenchmark-dev
  libmicrohttpd-dev libpoco-dev libcpp-httplib-dev  # the peers of bench/compare, and its loopback servers
  apache2 apache2-dev                               # its row of httpd with mod_tolva_echo (E4)
  nginx nginx-dev                               # E3: nginx with the module, alone, and before tolva fastcgi
)
# Its Node.js peers (bench/node): Debian's Node.js and npm unless some are installed.
command -v npm >/dev/null 2>&1 || bench+=(nodejs npm)

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(example test bench)
packages=()
for group in "${groups[@]}"; do
  case $group in
    example) packages+=("${example[@]}") ;;
    test) packages+=("${test[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    *)
      echo "setup: unknown group '$group' (groups: example, test, bench)" >&2
      exit 2
      ;;
  esac
done
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)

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
  echo "setup: the packages of ${groups[*]} are installed"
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
