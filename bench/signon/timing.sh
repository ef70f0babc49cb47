#!/usr/bin/env bash
# Failed sign-ons' answer times by whether the name exists: "qvl -d"
# (Release build, the default site's stores, scripts and pages, a new
# installation) and bench/signon/timing.py against it, which adds the users,
# guesses wrong passwords from new addresses, from one address and beside a
# crowd of guessers, and prints the medians, the Kolmogorov-Smirnov test of
# each pair of classes and how many names a cut by time tells right, the
# cut chosen on half the names and tried on the others (goals: p >= 0.001,
# at most 60 %). Its exit status says whether the goals were met.
#
#   bench/signon/timing.sh   (NEW=600 ONE=200 CROWD=16 CROWD_GUESSES=200
#                             PORT=18091 SERVER_CPUS=2-3
#                             ZQ_BENCH_BUILD_DIR=<repo>/build-bench)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
PORT=${PORT:-18091}
SERVER_CPUS=${SERVER_CPUS:-2-3}
BUILD=${ZQ_BENCH_BUILD_DIR:-$ROOT/build-bench}
MODULES="sqlite user account contact rule profile journal queue file js"

ZQ_EXTRA_PACKAGES="${ZQ_EXTRA_PACKAGES:-} curl"
source "$ROOT/scripts/deps.sh"

if [ -z "${ZQ_BENCH_NO_BUILD:-}" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_SANITIZE=OFF \
          -DZQ_BUILD_TESTS=OFF -DZQ_BUILD_BENCH=ON >/dev/null
    cmake --build "$BUILD" -j3 --target qvl zq_engine $(for m in $MODULES; do echo "zq_${m}_mod"; done) >/dev/null
fi

WORK=$(mktemp -d /tmp/zq_signon_timing.XXXXXX)
ENGINE_PID=""
cleanup() {
    if [ -n "$ENGINE_PID" ]; then kill -INT "$ENGINE_PID" 2>/dev/null || true; wait "$ENGINE_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

RUN=$WORK/run
mkdir -p "$RUN/mods" "$RUN/js" "$RUN/shared"
cp "$BUILD/bin/qvl" "$BUILD/bin/libzq_engine.so" "$RUN/"
for m in $MODULES; do cp "$BUILD/bin/zq_${m}_mod.so" "$RUN/mods/"; done
cp "$ROOT"/js/*.js "$RUN/js/"
ADMIN_PASSWORD=Timing-admin-1
cat > "$RUN/qvl.cfg" <<CONF
<?xml version='1.0' encoding='UTF-8' ?>
<configuration>
 <engine>
  <http>
   <listen_port type='int' value='$PORT'/>
   <listen_address type='string' value='127.0.0.1'/>
  </http>
  <shared_files>
   <directory type='string' value='$RUN/shared'/>
  </shared_files>
  <modules>
   <directory type='string' value='$RUN/mods/'/>
  </modules>
 </engine>
 <module>
  <database><file type='string' value='$RUN/timing.db'/></database>
  <users><admin_password type='wstring' value='$ADMIN_PASSWORD'/></users>
 </module>
</configuration>
CONF

(cd "$RUN" && exec taskset -c "$SERVER_CPUS" ./qvl -d -q -c "$RUN/qvl.cfg") > "$WORK/engine.log" 2>&1 &
ENGINE_PID=$!
i=0
until curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/site.css" 2>/dev/null | grep -q 200; do
    i=$((i + 1))
    [ $i -gt 600 ] && { echo "the host does not answer" >&2; tail -n 20 "$WORK/engine.log" >&2; exit 1; }
    sleep 0.1
done
python3 "$ROOT/bench/signon/timing.py" "$PORT" "$ADMIN_PASSWORD"
