#!/usr/bin/env bash
# Checks that every program and shared object in the given directories (the
# host, the engine library and the modules) has full RELRO: a read-only
# relocation segment and binding at load time. Names the files that lack it.
set -uo pipefail
status=0 checked=0
for dir in "$@"; do
  for f in "$dir"/*; do
    [ -f "$f" ] && [ "$(head -c 4 "$f")" = $'\x7fELF' ] || continue
    checked=$((checked + 1))
    if ! readelf -lW "$f" | grep -q GNU_RELRO; then
      echo "$f: no RELRO segment"; status=1
    fi
    if ! readelf -dW "$f" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW'; then
      echo "$f: not bound at load time"; status=1
    fi
  done
done
[ $checked -gt 0 ] || { echo "no program or library found in $*"; exit 1; }
echo "$checked files checked"
exit $status
