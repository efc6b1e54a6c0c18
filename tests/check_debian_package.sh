#!/bin/sh
# check_debian_package.sh SOURCE WORK
#
# Builds the Debian packages of debian/ as a maintainer does
# (dpkg-buildpackage, from a copy of the tree in WORK), runs lintian on them
# (no error allowed; its warnings are printed), checks what each package
# holds, then unpacks libtolva0, libtolva-host0 and libtolva-dev into a root
# of their own and builds the CGI example against the installed adapters
# with pkg-config, and runs it as a server would.
#
# It builds the whole project again (about 40 s on 15 cores):
# TOLVA_TEST_PACKAGES=0 in the environment skips it (77).
set -eu
source=$1
work=$2
if [ "${TOLVA_TEST_PACKAGES:-1}" = 0 ]; then
  echo "skipped: TOLVA_TEST_PACKAGES=0"
  exit 77
fi
for tool in dpkg-buildpackage lintian dh; do
  command -v $tool > /dev/null || { echo "skipped: $tool is missing (scripts/setup.sh test installs it)"; exit 77; }
done
fail() {
  echo "FAIL: $*"
  exit 1
}
rm -rf "$work"
mkdir -p "$work/tolva"
# The tree as committed, or as it is when it is no git checkout.
if git -C "$source" rev-parse --git-dir > /dev/null 2>&1; then
  (cd "$source" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - --no-recursion) \
    | tar -xf - -C "$work/tolva"
else
  tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$work/tolva"
fi
echo "+ dpkg-buildpackage -us -uc -b"
(cd "$work/tolva" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b) \
  > "$work/build.log" 2>&1 || { tail -50 "$work/build.log"; fail "dpkg-buildpackage failed"; }
changes=$(ls "$work"/*.changes)
echo "+ lintian $(basename "$changes")"
# lintian leaves its caches in TMPDIR: one of the work folder's, which goes with it.
mkdir -p "$work/tmp"
TMPDIR="$work/tmp" lintian --fail-on error --tag-display-limit 0 "$changes" > "$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log"
  fail "lintian reports errors"
}
if [ -s "$work/lintian.log" ]; then
  echo "lintian's warnings and notes:"
  sed 's/^/   /' "$work/lintian.log"
else
  echo "lintian: nothing to report"
fi

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb() { ls "$work"/"$1"_*.deb; }
holds() {
  dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | grep -q -x -F "./$2" || fail "$1 does not hold /$2"
}
holds libtolva0 "usr/lib/$multiarch/libtolva.so.0"
holds libtolva-host0 "usr/lib/$multiarch/libtolva_host.so.0"
for file in include/tolva/tibera_request.h include/tolva/cgi.h include/tolva/fastcgi_workers.h \
    "lib/$multiarch/libtolva_adapters.a" "lib/$multiarch/libtolva.so" "lib/$multiarch/cmake/tolva/tolvaConfig.cmake" \
    "lib/$multiarch/pkgconfig/tolva-adapters.pc"; do
  holds libtolva-dev "usr/$file"
done
for file in usr/bin/tolva usr/bin/tolva-echo.cgi usr/share/man/man1/tolva.1.gz usr/share/man/man1/tolva-echo.cgi.1.gz \
    lib/systemd/system/tolva-fastcgi@.service lib/systemd/system/tolva-fastcgi@.socket; do
  holds tolva "$file"
done
dpkg-deb -f "$(deb tolva)" Depends | grep -q "libtolva0" || fail "tolva does not depend on libtolva0"
echo "ok   the four packages hold their files"

root=$work/root
for package in libtolva0 libtolva-host0 libtolva-dev tolva; do dpkg-deb -x "$(deb $package)" "$root"; done
export PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root/usr/lib/$multiarch/pkgconfig"
# shellcheck disable=SC2046 # the flags are words
cc -std=c99 -Wall -Wextra -pedantic -Werror "$source/examples/cgi_greeting.c" "$source/examples/greeting_module.c" \
  $(pkg-config --cflags --libs tolva-adapters) -o "$work/greeting.cgi" || fail "the CGI example does not build"
answer=$(env -i LD_LIBRARY_PATH="$root/usr/lib/$multiarch" REQUEST_METHOD=GET QUERY_STRING=name=Ada \
  SCRIPT_NAME=/greeting.cgi "$work/greeting.cgi")
echo "$answer" | grep -q "^Hello, Ada!" || fail "the CGI example answered: $answer"
echo "ok   the CGI example builds against the packages' adapters and answers"
grep -q "ExecStart=/usr/bin/tolva fastcgi" "$root/lib/systemd/system/tolva-fastcgi@.service" \
  || fail "the unit does not name /usr/bin/tolva"
echo "2 passed, 0 failed"
