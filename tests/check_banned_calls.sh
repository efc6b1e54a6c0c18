#!/bin/sh
# Calls that overrun or keep hidden state stay out of the sources.
set -eu
cd "$1"
hits=$(grep -nE '\b(strcpy|strcat|sprintf|vsprintf|strtok|gets)[[:space:]]*\(' \
  common/*.h lib/*.cc lib/*.h host/*.cc host/*.h adapters/*.cc adapters/*.h tools/*.cc nginx/*.c nginx/*.cc nginx/*.h 2>/dev/null || true)
if [ -n "$hits" ]; then
  echo "banned calls found:"
  echo "$hits"
  exit 1
fi
echo "no banned calls"
