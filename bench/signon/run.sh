#!/usr/bin/env bash
# Sign-on benchmark: wrk against the service host ("qvl -d", Release build,
# the database, user and file modules beside it, a new installation whose
# administrator has the built-in password) serving a 2 KiB shared file with
# Connection: close, for ROUNDS rounds. It prints:
#  - the request rate of clients that send Basic credentials with every
#    request and keep no cookie (each request signs a new session on) beside
#    the rate of the same requests without credentials, at 1 and 16
#    connections, and their ratio (goal: at least 0.80);
#  - the latency (median and 99th percentile) of one client's GET of the
#    file, with its session cookie, quiet and beside a sign-on flood of
#    FLOOD connections that sign on with every request and keep no cookie,
#    and the ratios flood / quiet (goal: at most 2.00); beside it, the same
#    client's latency beside FLOOD connections asking for the file without
#    credentials, which tells the sign-ons' share from the load's.
# The host runs on the core SERVER_CPU, the flood's wrk on FLOOD_CPUS, the
# measuring client on PROBE_CPU.
#
#   bench/signon/run.sh   (DURATION=5 ROUNDS=3 FLOOD=8 PORT=18090
#                          SERVER_CPU=2 FLOOD_CPUS=3-4 PROBE_CPU=5
#                          ZQ_BENCH_BUILD_DIR=<repo>/build-bench)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
FLOOD=${FLOOD:-8}
PORT=${PORT:-18090}
SERVER_CPU=${SERVER_CPU:-2}
FLOOD_CPUS=${FLOOD_CPUS:-3-4}
PROBE_CPU=${PROBE_CPU:-5}
BUILD=${ZQ_BENCH_BUILD_DIR:-$ROOT/build-bench}

ZQ_EXTRA_PACKAGES="${ZQ_EXTRA_PACKAGES:-} wrk curl"
source "$ROOT/scripts/deps.sh"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_SANITIZE=OFF \
      -DZQ_BUILD_TESTS=OFF -DZQ_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j3 --target qvl zq_engine zq_sqlite_mod zq_user_mod zq_file_mod >/dev/null

WORK=$(mktemp -d /tmp/zq_signon_bench.XXXXXX)
ENGINE_PID=""
cleanup() {
    if [ -n "$ENGINE_PID" ]; then kill "$ENGINE_PID" 2>/dev/null || true; wait "$ENGINE_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

RUN=$WORK/run
mkdir -p "$RUN/mods" "$WORK/shared"
cp "$BUILD/bin/qvl" "$BUILD/bin/libzq_engine.so" "$RUN/"
cp "$BUILD/bin/zq_sqlite_mod.so" "$BUILD/bin/zq_user_mod.so" "$BUILD/bin/zq_file_mod.so" "$RUN/mods/"
cat > "$RUN/qvl.cfg" <<CONF
<?xml version='1.0' encoding='UTF-8' ?>
<configuration>
 <engine>
  <http>
   <listen_port type='int' value='$PORT'/>
   <listen_address type='string' value='127.0.0.1'/>
  </http>
  <shared_files>
   <directory type='string' value='$WORK/shared'/>
  </shared_files>
  <modules>
   <directory type='string' value='$RUN/mods/'/>
  </modules>
 </engine>
</configuration>
CONF
head -c 2048 /dev/urandom | base64 -w 64 | head -c 2048 > "$WORK/shared/small.html"
URL="http://127.0.0.1:$PORT/shared/small.html"
CREDENTIALS="Authorization: Basic QWRtaW5pc3RyYXRvcjpxdWFyemVscGluYm93" # Administrator:quarzelpinbow

(cd "$RUN" && exec taskset -c "$SERVER_CPU" ./qvl -d -q -c "$RUN/qvl.cfg") > "$WORK/engine.log" 2>&1 &
ENGINE_PID=$!
i=0
until curl -s -o /dev/null "$URL" 2>/dev/null; do
    i=$((i + 1))
    [ $i -gt 300 ] && { echo "the host does not answer" >&2; tail -n 20 "$WORK/engine.log" >&2; exit 1; }
    sleep 0.1
done
# The credentials sign on (a session cookie comes back), a cookie is kept.
COOKIE=$(curl -s -D - -o /dev/null -H "$CREDENTIALS" "$URL" | sed -n 's/^Set-Cookie: \(VKSE=[0-9A-F]*\).*/\1/p' |
         tr -d '\r')
[ -n "$COOKIE" ] || { echo "the credentials do not sign on" >&2; exit 1; }
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $COOKIE" \
      "http://127.0.0.1:$PORT/personal/none")" = 404 ] || { echo "the cookie does not sign on" >&2; exit 1; }

alive() {
    kill -0 "$ENGINE_PID" 2>/dev/null && return 0
    echo "the host ended during the runs; its output:" >&2
    tail -n 20 "$WORK/engine.log" >&2
    exit 1
}

# One wrk run: cores, connections, output file, more wrk arguments.
run_wrk() {
    local cpus=$1 connections=$2 out=$3
    shift 3
    taskset -c "$cpus" wrk -t1 -c"$connections" -d"${DURATION}s" --latency -H "Connection: close" "$@" "$URL" \
        > "$out" 2>&1
    alive
    if grep -qE "Non-2xx|Socket errors" "$out"; then
        echo "wrk $* saw failures:" >&2
        grep -E "Non-2xx|Socket errors" "$out" >&2
        exit 1
    fi
}
rate() { awk '/^Requests\/sec:/ { print $2 }' "$1"; }
# A latency percentile of wrk's distribution ("50%", "99%") in ms.
latency_ms() {
    awk -v p="$2" '$1 == p { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
                   f = (u == "us") ? 0.001 : (u == "s") ? 1000 : (u == "m") ? 60000 : 1;
                   printf "%.3f", v * f }' "$1"
}
# "median (low-high)" of the numbers on stdin.
summary() { sort -g | awk '{ v[NR] = $1 } END { printf "%.2f (%.2f-%.2f)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

echo "wrk -d${DURATION}s, Connection: close, host on core $SERVER_CPU; medians (spread) of $ROUNDS rounds"
echo
echo "Basic credentials on every request, no cookie, beside no credentials (rates in requests/s; goal: ratio >= 0.80)"
printf "%-12s %14s %14s %18s\n" connections "no credentials" credentials "credentials / none"
for c in 1 16; do
    : > "$WORK/rates.$c"
    for r in $(seq "$ROUNDS"); do
        run_wrk "$FLOOD_CPUS" "$c" "$WORK/plain"
        run_wrk "$FLOOD_CPUS" "$c" "$WORK/signed" -H "$CREDENTIALS"
        echo "$(rate "$WORK/plain") $(rate "$WORK/signed")" >> "$WORK/rates.$c"
    done
    printf "%-12s %14s %14s %18s\n" "$c" "$(awk '{ print $1 }' "$WORK/rates.$c" | summary | cut -d' ' -f1)" \
        "$(awk '{ print $2 }' "$WORK/rates.$c" | summary | cut -d' ' -f1)" \
        "$(awk '$1 > 0 { print $2 / $1 }' "$WORK/rates.$c" | summary)"
done

echo
echo "One client's GET with its cookie, quiet and beside $FLOOD connections signing on (latency in ms;" \
     "goal: flood / quiet <= 2.00)"
: > "$WORK/latency"
# The probe's run beside a flood: its output file, then the flood's
# extra wrk arguments.
beside_flood() {
    local out=$1
    shift
    taskset -c "$FLOOD_CPUS" wrk -t2 -c"$FLOOD" -d"$((DURATION + 2))s" -H "Connection: close" "$@" \
        "$URL" > "$WORK/flood" 2>&1 &
    FLOOD_PID=$!
    sleep 1
    run_wrk "$PROBE_CPU" 1 "$out" -H "Cookie: $COOKIE"
    wait "$FLOOD_PID"
    alive
}
for r in $(seq "$ROUNDS"); do
    run_wrk "$PROBE_CPU" 1 "$WORK/quiet" -H "Cookie: $COOKIE"
    beside_flood "$WORK/loaded"
    beside_flood "$WORK/busy" -H "$CREDENTIALS"
    echo "$(latency_ms "$WORK/quiet" 50%) $(latency_ms "$WORK/busy" 50%) $(latency_ms "$WORK/quiet" 99%)" \
         "$(latency_ms "$WORK/busy" 99%) $(rate "$WORK/flood") $(latency_ms "$WORK/loaded" 50%)" \
         "$(latency_ms "$WORK/loaded" 99%)" >> "$WORK/latency"
done
printf "%-8s %8s %18s %20s %22s\n" "" quiet "beside the flood" "flood / quiet" "beside plain GETs"
printf "%-8s %8s %18s %20s %22s\n" median "$(awk '{ print $1 }' "$WORK/latency" | summary | cut -d' ' -f1)" \
    "$(awk '{ print $2 }' "$WORK/latency" | summary | cut -d' ' -f1)" \
    "$(awk '$1 > 0 { print $2 / $1 }' "$WORK/latency" | summary)" \
    "$(awk '{ print $6 }' "$WORK/latency" | summary | cut -d' ' -f1)"
printf "%-8s %8s %18s %20s %22s\n" p99 "$(awk '{ print $3 }' "$WORK/latency" | summary | cut -d' ' -f1)" \
    "$(awk '{ print $4 }' "$WORK/latency" | summary | cut -d' ' -f1)" \
    "$(awk '$3 > 0 { print $4 / $3 }' "$WORK/latency" | summary)" \
    "$(awk '{ print $7 }' "$WORK/latency" | summary | cut -d' ' -f1)"
echo "sign-ons/s of the flood: $(awk '{ print $5 }' "$WORK/latency" | summary)"
