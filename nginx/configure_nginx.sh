#!/usr/bin/env bash
# Runs the configure script of an nginx source tree for the module, into a
# directory of the build, for the three files that the module's build takes
# from it: the headers that describe nginx's build (ngx_auto_config.h,
# ngx_auto_headers.h) and the module's list (ngx_http_tolva_module_modules.c).
#
# nginx loads a dynamic module only when it was built for the same version
# and with the same signature, and the signature is made from those headers:
# so configure must get the arguments of the nginx that will load it.
# Debian's nginx-dev ships its source tree with them (conf_flags); for
# another nginx, give the arguments that `nginx -V` prints, but its
# --add-module and --add-dynamic-module ones.
#
# usage: configure_nginx.sh SOURCE MODULE_DIR OUT [CONFIGURE_ARGUMENT...]
set -euo pipefail
source=$1
module=$2
out=$3
shift 3
arguments=("$@")
if [ ${#arguments[@]} -eq 0 ]; then
  if [ ! -f "$source/conf_flags" ]; then
    echo "configure_nginx: $source has no conf_flags: give nginx's configure arguments (nginx -V)" >&2
    exit 1
  fi
  # shellcheck source=/dev/null
  . "$source/conf_flags"
  arguments=("${NGX_CONF_FLAGS[@]}")
fi
mkdir -p "$out"
# nginx's configure reads its own scripts from the tree (auto/...) and
# writes only under --builddir.  Its tests of the system use the compiler
# that built Debian's nginx, whatever compiler builds the module.
if ! (cd "$source" && CC=cc ./configure "${arguments[@]}" --add-dynamic-module="$module" --builddir="$out") \
    > "$out/configure.log" 2>&1; then
  tail -n 30 "$out/configure.log" >&2
  echo "configure_nginx: nginx's configure failed; its log: $out/configure.log" >&2
  exit 1
fi
for made in ngx_auto_config.h ngx_auto_headers.h ngx_http_tolva_module_modules.c; do
  [ -f "$out/$made" ] || { echo "configure_nginx: configure made no $made" >&2; exit 1; }
done
