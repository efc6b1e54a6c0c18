#!/bin/sh
# check_package.sh CPACK BUILD DIR TOOLS
#
# CPACK -G DEB makes a Debian package of the install of the build tree BUILD
# (in DIR): named tolva, at the project's version, with a maintainer and the
# dependencies dpkg-shlibdeps finds, holding the install under /usr with
# pkg-config files that name /usr.  TOOLS is ON when the command is built.
set -eu
cpack=$1
build=$2
dir=$3
tools=$4
rm -rf "$dir"
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$dir" > "$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
deb=$(ls "$dir"/*.deb)

fail() {
  echo "FAIL: $*"
  dpkg-deb -I "$deb"
  exit 1
}

[ "$(dpkg-deb -f "$deb" Package)" = tolva ] || fail "package name"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libc6 libstdc++6; do
  case ", $depends," in *", $needed "*|*", $needed,"*) ;; *) fail "no dependency on $needed" ;; esac
done
dpkg-deb -c "$deb" | awk '{print $6}' > "$dir/files.txt"
for file in ./usr/lib/libtolva.so.0 ./usr/lib/libtolva_host.a ./usr/include/tolva/tibera_request.h \
    ./usr/include/tolva/tolva_version.h ./usr/lib/cmake/tolva/tolvaConfig.cmake ./usr/lib/pkgconfig/tolva-host.pc \
    ./usr/share/doc/tolva/LICENSE; do
  grep -q -x -F "$file" "$dir/files.txt" || fail "$file is not in the package"
done
if [ "$tools" = ON ]; then grep -q -x -F ./usr/bin/tolva "$dir/files.txt" || fail "the command is not in the package"; fi
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/pkgconfig/tolva.pc | grep -q -x 'prefix=/usr' \
  || fail "tolva.pc does not name /usr"
echo "package: $(basename "$deb"), Depends: $depends"
