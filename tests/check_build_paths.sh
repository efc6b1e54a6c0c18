#!/bin/sh
# check_build_paths.sh DIR FILE...
#
# No FILE holds the path DIR (the source tree) in any string: log lines and
# debug info name sources from the tree on, as lib/tibera_request.cc.
set -eu
dir=$1
shift
status=0
for file in "$@"; do
  found=$(strings -a "$file" | grep -F "$dir" || true)
  if [ -n "$found" ]; then
    echo "$file holds the path of the tree it was built from:"
    printf '%s\n' "$found" | sort -u | head -5
    status=1
  fi
done
[ $status -ne 0 ] || echo "build paths: none in $# files"
exit $status
