#!/bin/sh
# Installs the build tree into a prefix inside it and builds the consumers of
# this folder against that install, as users of an installed tolva build
# theirs: in C (c99, -pedantic) and C++17 (-pedantic-errors), through
# find_package and through pkg-config, against the shared and the static
# libraries, with each compiler pair of TOOLCHAINS.  Each consumer then parses
# a multipart request.  Checks the installed files on the way.
#
# Environment: BUILD (the build tree), SOURCE (the source tree), CMAKE,
# GENERATOR, LIBDIR (below the prefix), VERSION, TOOLS (ON when the command is
# installed), TOOLCHAINS ("gcc:g++ clang:clang++"), FLAGS (added to every
# compile and link: the sanitizer flags of a sanitized build; may be empty),
# BUILD_PATHS (ON: no installed binary may hold a path of the source tree),
# HTTPD (ON when the httpd modules are installed, mod_tolva_echo.so under
# HTTPD_MODULE_DIR).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$BUILD/install-test
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"

run() {
  echo "+ $*"
  "$@"
}

# run, with the output kept in a log that is shown when the command fails
quiet() {
  log=$1
  shift
  echo "+ $*"
  "$@" > "$log" 2>&1 || { cat "$log"; fail "$1 failed"; }
}

fail() {
  echo "FAIL: $*"
  exit 1
}

quiet "$work/install.log" "$CMAKE" --install "$BUILD" --prefix "$prefix"

# The exact list of installed files (the exported targets of one build type
# are in tolvaTargets-<type>.cmake).
{
  [ "$TOOLS" != ON ] || printf '%s\n' bin/tolva bin/tolva-echo.cgi share/man/man1/tolva.1 share/man/man1/tolva-echo.cgi.1 \
    lib/systemd/system/tolva-fastcgi@.service lib/systemd/system/tolva-fastcgi@.socket
  for header in tb_host tibera_cookie tibera_multipart_buffer tibera_request tolva_export tolva_host tolva_version \
      module exchange response cgi cgi_variables fastcgi fastcgi_workers fastcgi_record http_head http_message; do
    echo "include/tolva/$header.h"
  done
  echo "$LIBDIR/libtolva_adapters.a"
  echo "$LIBDIR/pkgconfig/tolva-adapters.pc"
  for lib in tolva tolva_host; do
    echo "$LIBDIR/lib$lib.a"
    echo "$LIBDIR/lib$lib.so"
    echo "$LIBDIR/lib$lib.so.0"
    echo "$LIBDIR/lib$lib.so.$VERSION"
  done
  for file in tolvaConfig tolvaConfigVersion tolvaTargets tolvaTargets-TYPE; do
    echo "$LIBDIR/cmake/tolva/$file.cmake"
  done
  if [ "${HTTPD:-OFF}" = ON ]; then
    printf '%s\n' include/tolva/tolva_httpd.h "$HTTPD_MODULE_DIR/mod_tolva_echo.so"
    for file in so so.0 "so.$VERSION"; do echo "$LIBDIR/libtolva_httpd.$file"; done
  fi
  echo "$LIBDIR/pkgconfig/tolva-host.pc"
  echo "$LIBDIR/pkgconfig/tolva.pc"
  echo share/doc/tolva/LICENSE
} | LC_ALL=C sort > "$work/expected-files.txt"
(cd "$prefix" && find . -type f -o -type l) | sed -e 's|^\./||' -e 's|tolvaTargets-[a-z]*\.cmake$|tolvaTargets-TYPE.cmake|' \
  | LC_ALL=C sort > "$work/installed-files.txt"
diff -u "$work/expected-files.txt" "$work/installed-files.txt" || fail "installed files differ from the list"
echo "installed: $(wc -l < "$work/installed-files.txt") files as listed"

grep -q -x -F "prefix=$prefix" "$prefix/$LIBDIR/pkgconfig/tolva.pc" || fail "tolva.pc does not name the prefix installed to"
if [ "$BUILD_PATHS" = ON ]; then
  for binary in "$prefix/$LIBDIR"/libtolva* "$prefix/bin/tolva"; do
    [ -f "$binary" ] || continue
    if strings -a "$binary" | grep -q -F "$SOURCE/"; then fail "$binary holds a path of the source tree"; fi
  done
fi
if [ "$TOOLS" = ON ]; then
  # The command finds the installed libraries beside it, with no LD_LIBRARY_PATH.
  echo "+ $prefix/bin/tolva parse $SOURCE/tests/data/curl-files.http"
  "$prefix/bin/tolva" parse "$SOURCE/tests/data/curl-files.http" > "$work/tolva-parse.json" \
    || fail "the installed command failed on a valid request"
fi

# Runs a consumer and checks what it linked: the shared libraries of
# directory libraries (the installed ones by default), or none of tolva's for
# a static link.
check() {
  binary=$1
  linkage=$2
  libraries=${3:-$prefix/$LIBDIR}
  if [ "$linkage" = shared ]; then
    for lib in libtolva libtolva_host; do
      ldd "$binary" | grep -q -F "$lib.so.0 => $libraries/" || fail "$binary does not load $lib from $libraries"
    done
  elif readelf -d "$binary" | grep -q 'NEEDED.*libtolva'; then
    fail "$binary is linked to a shared libtolva"
  fi
  output=$("$binary") || fail "$binary failed: $output"
  echo "$output" | grep -q "^tolva $VERSION: " || fail "$binary printed: $output"
  echo "   $output"
}

# Runs a CGI module built against the installed adapters as a server would.
check_cgi() {
  answer=$(env REQUEST_METHOD=GET QUERY_STRING=name=Ada SCRIPT_NAME=/greeting.cgi "$1") || fail "$1 failed"
  echo "$answer" | grep -q "^Hello, Ada!" || fail "$1 answered: $answer"
  echo "   $1: Hello, Ada!"
}

# A project that builds tolva inside it needs none of the packages that only
# the command, the tests and the benchmarks use.
echo "== add_subdirectory, with none of the command's or the tests' dependencies"
dir=$work/subdirectory
quiet "$dir.log" "$CMAKE" -S "$here" -B "$dir" -G "$GENERATOR" -DTOLVA_SOURCE_DIR="$SOURCE" \
  -DCMAKE_C_COMPILER="${TOOLCHAINS%%:*}" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
quiet "$dir-build.log" "$CMAKE" --build "$dir"
check "$dir/consumer_shared" shared "$dir/tolva"
check "$dir/consumer_static" static

export PKG_CONFIG_LIBDIR="$prefix/$LIBDIR/pkgconfig"
unset PKG_CONFIG_PATH || true
for toolchain in $TOOLCHAINS; do
  for language in C CXX; do
    if [ $language = C ]; then
      compiler=${toolchain%%:*}
      source=$here/consumer.c
      std="-std=c99 -Wall -Wextra -pedantic -Werror"
    else
      compiler=${toolchain#*:}
      source=$here/consumer.cc
      std="-std=c++17 -Wall -Wextra -pedantic-errors -Werror"
    fi
    link_flags=$FLAGS
    # clang links the C++ part of its sanitizer runtimes, which the C++
    # libraries need, into a C program only when asked, and without the C++
    # library that this part needs in turn.
    case "$compiler:$language:$FLAGS" in clang*:C:?*) link_flags="$FLAGS -fsanitize-link-c++-runtime -lstdc++" ;; esac

    echo "== $compiler, find_package"
    dir=$work/cmake-$compiler
    quiet "$dir.log" "$CMAKE" -S "$here" -B "$dir" -G "$GENERATOR" -DCONSUMER_LANGUAGE=$language \
      -DCMAKE_${language}_COMPILER="$compiler" -DCMAKE_PREFIX_PATH="$prefix" -DTOLVA_EXAMPLES="$SOURCE/examples" \
      -DCMAKE_${language}_FLAGS="$FLAGS" -DCMAKE_EXE_LINKER_FLAGS="$link_flags"
    quiet "$dir-build.log" "$CMAKE" --build "$dir"
    check "$dir/consumer_shared" shared
    check "$dir/consumer_static" static
    [ $language != C ] || check_cgi "$dir/greeting_cgi"

    echo "== $compiler, pkg-config"
    # shellcheck disable=SC2046,SC2086 # the flags are words
    run $compiler $std $FLAGS "$source" $(pkg-config --cflags --libs tolva-host) $link_flags \
      -Wl,-rpath,"$prefix/$LIBDIR" -o "$work/pkg-config-$compiler-shared"
    check "$work/pkg-config-$compiler-shared" shared
    # Where both are installed the linker takes the shared libraries unless told.
    # shellcheck disable=SC2046,SC2086
    run $compiler $std $FLAGS "$source" $(pkg-config --cflags tolva-host) \
      -Wl,-Bstatic $(pkg-config --static --libs tolva-host) -Wl,-Bdynamic $link_flags -o "$work/pkg-config-$compiler-static"
    check "$work/pkg-config-$compiler-static" static
    if [ $language = C ]; then
      # shellcheck disable=SC2046,SC2086
      run $compiler $std $FLAGS "$SOURCE/examples/cgi_greeting.c" "$SOURCE/examples/greeting_module.c" \
        $(pkg-config --cflags --libs tolva-adapters) $link_flags -Wl,-rpath,"$prefix/$LIBDIR" \
        -o "$work/pkg-config-$compiler-greeting.cgi"
      check_cgi "$work/pkg-config-$compiler-greeting.cgi"
    fi
  done
done
echo "== install: every consumer built and ran"
