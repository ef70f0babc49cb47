#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service host in the console
# (qvl -d) in a run directory of its own: the program, the engine library, the
# country-code table (qvl.tel), the address-book maps (*.map) and the modules
# are copied from the build's bin/ into <build>/run/, where the host keeps its
# configuration (qvl.cfg, written on the first run with every key at its
# default) and its alert logs; files put into <build>/run/shared/ are served
# under /shared/.
# The host says where it listens, and its warnings and failures appear here
# as well as in the alert log. Arguments are passed to the host.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

BUILD=${ZQ_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_BUILD_TESTS=OFF
cmake --build "$BUILD" -j "$(nproc)"

RUN="$BUILD/run"
# The files served under /shared/ go into shared/.
mkdir -p "$RUN" "$RUN/shared"
# Modules no longer built are not left behind.
rm -f "$RUN"/zq_*_mod.so
cp -f "$BUILD/bin/qvl" "$BUILD/bin/libzq_engine.so" "$BUILD/bin/qvl.tel" "$RUN/"
shopt -s nullglob
modules=("$BUILD"/bin/zq_*_mod.so)
maps=("$BUILD"/bin/*.map)
shopt -u nullglob
if [ ${#maps[@]} -gt 0 ]; then
  cp -f "${maps[@]}" "$RUN/"
fi
if [ ${#modules[@]} -eq 0 ]; then
  echo "run.sh: no module (zq_*_mod.so) in $BUILD/bin: the engine will not start (\"Not found\")." >&2
else
  cp -f "${modules[@]}" "$RUN/"
fi

# The site scripts (js/*.js beside the program).
rm -rf "$RUN/js"
mkdir -p "$RUN/js"
shopt -s nullglob
scripts=(js/*.js)
shopt -u nullglob
if [ ${#scripts[@]} -gt 0 ]; then
  cp -f "${scripts[@]}" "$RUN/js/"
fi

set +e
"$RUN/qvl" -d "$@"
rc=$?
set -e
if [ $rc -ne 0 ]; then
  log=$(ls -t "$RUN"/qvl_*.log 2>/dev/null | head -n 1 || true)
  echo "run.sh: qvl ended with status $rc; the alerts are in ${log:-$RUN/qvl_*.log}" >&2
fi
exit $rc
