#!/usr/bin/env bash
# HTTP benchmark: wrk against the service host ("qvl -d", Release build, the
# built modules beside it) serving shared files, and against nginx (one
# worker, Connection: close, the file settings of Debian's packaged
# configuration: sendfile and tcp_nopush on; its own prefix on a loopback
# port) serving the same files with the same wrk settings, in one run. For a
# 2 KiB and a 1 MiB file at 1, 16 and 256 connections it prints both request
# rates and their ratio, the 99th-percentile latencies and theirs, and the
# CPU time per request of each server, each the median of ROUNDS runs in
# which the two servers take turns; then the host's resident memory
# before and after all runs. wrk sends no Accept header, as it does not by
# itself, and keeps the host's session cookie, as a browser would.
#
#   bench/http/run.sh            (DURATION=5 ROUNDS=3 CONNECTIONS="1 16 256"
#                                 ENGINE_PORT=18080 NGINX_PORT=18081
#                                 ZQ_BENCH_BUILD_DIR=<repo>/build-bench)
# wrk runs one thread per connection, at most THREADS (default 4).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-1 16 256}
THREADS=${THREADS:-4}
ENGINE_PORT=${ENGINE_PORT:-18080}
NGINX_PORT=${NGINX_PORT:-18081}
BUILD=${ZQ_BENCH_BUILD_DIR:-$ROOT/build-bench}

source "$ROOT/bench/nginx.sh"
# wrk and curl beside nginx, installed as bench/nginx.sh says.
zq_nginx_install wrk curl

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_SANITIZE=OFF \
      -DZQ_BUILD_TESTS=OFF -DZQ_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j3 >/dev/null

WORK=$(mktemp -d /tmp/zq_http_bench.XXXXXX)
ENGINE_PID=""
NGINX_PID=""
cleanup() {
    if [ -n "$ENGINE_PID" ]; then kill "$ENGINE_PID" 2>/dev/null || true; wait "$ENGINE_PID" 2>/dev/null || true; fi
    if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# The host works in its own program's directory, with its modules beside it.
RUN=$WORK/run
mkdir -p "$RUN" "$WORK/shared" "$WORK/nginx"
cp "$BUILD/bin/qvl" "$BUILD/bin/libzq_engine.so" "$BUILD"/bin/zq_*_mod.so "$RUN/"
cat > "$RUN/qvl.cfg" <<CONF
<?xml version='1.0' encoding='UTF-8' ?>
<configuration>
 <engine>
  <http>
   <listen_port type='int' value='$ENGINE_PORT'/>
   <listen_address type='string' value='127.0.0.1'/>
  </http>
  <shared_files>
   <directory type='string' value='$WORK/shared'/>
  </shared_files>
 </engine>
</configuration>
CONF

# nginx's worker runs as an unprivileged user when started as root.
chmod 755 "$WORK" "$WORK/shared"
head -c 2048 /dev/urandom | base64 -w 64 | head -c 2048 > "$WORK/shared/small.html"
head -c 1048576 /dev/urandom > "$WORK/shared/large.bin"
chmod 644 "$WORK/shared/small.html" "$WORK/shared/large.bin"

zq_nginx_conf "$WORK" "listen 127.0.0.1:$NGINX_PORT; location /shared/ { alias $WORK/shared/; }"

rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

wait_port() {
    i=0
    until curl -s -o /dev/null "http://127.0.0.1:$1/" 2>/dev/null; do
        i=$((i + 1))
        [ $i -gt 300 ] && { echo "port $1 does not answer" >&2; exit 1; }
        sleep 0.1
    done
}

# On a machine of four cores or more both servers run on core 1 and wrk on
# the cores from 2 on, so that neither server shares its core with the load.
PIN_SERVER=()
PIN_WRK=()
if [ "$(nproc)" -ge 4 ]; then
    PIN_SERVER=(taskset -c 1)
    PIN_WRK=(taskset -c "2-$(( $(nproc) - 1 ))")
fi

(cd "$RUN" && exec "${PIN_SERVER[@]}" ./qvl -d -q -c "$RUN/qvl.cfg") > "$WORK/engine.log" 2>&1 &
ENGINE_PID=$!
"${PIN_SERVER[@]}" "$NGINX" -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" > "$WORK/nginx/out.log" 2>&1 &
NGINX_PID=$!
wait_port "$ENGINE_PORT"
wait_port "$NGINX_PORT"

# A browser keeps its session cookie: take one from a first request.
COOKIE=$(curl -s -D - -o /dev/null "http://127.0.0.1:$ENGINE_PORT/shared/small.html" |
         sed -n 's/^Set-Cookie: \(VKSE=[0-9A-F]*\).*/\1/p' | tr -d '\r')
[ -n "$COOKIE" ] || { echo "no session cookie from the host" >&2; exit 1; }
for f in small.html large.bin; do
    curl -s -H "Cookie: $COOKIE" "http://127.0.0.1:$ENGINE_PORT/shared/$f" |
        cmp -s - "$WORK/shared/$f" || { echo "the host did not serve $f" >&2; exit 1; }
done

# One wrk run: port, path, connections, seconds; prints its request rate.
run_wrk() {
    local threads=$(( $3 < THREADS ? $3 : THREADS ))
    "${PIN_WRK[@]}" wrk -t"$threads" -c"$3" -d"$4s" --latency -H "Cookie: $COOKIE" \
        "http://127.0.0.1:$1$2" > "$WORK/wrk.$1" 2>&1
    awk '/^Requests\/sec:/ { print $2 }' "$WORK/wrk.$1"
}

requests() { awk '/requests in/ { print $1 }' "$WORK/wrk.$1"; }
# The 99th percentile in milliseconds.
p99_ms() {
    awk '$1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
                       f = (u == "us") ? 0.001 : (u == "s") ? 1000 : (u == "m") ? 60000 : 1;
                       printf "%.2f", v * f }' "$WORK/wrk.$1"
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Microseconds of CPU per request from clock ticks and a request count.
per_request() { awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", t * 1e6 / hz / n }'; }
problems() { grep -E "Non-2xx|Socket errors" "$WORK/wrk.$1" | sed "s/^/  $2: /" || true; }

NGINX_WORKER=$(pgrep -P "$NGINX_PID" | head -n 1)

# A server that ended during the runs ends the benchmark, with its output.
alive() {
    kill -0 "$1" 2>/dev/null && return 0
    local status=0
    wait "$1" 2>/dev/null || status=$?
    echo "$2 ended during the runs (exit status $status); its output:" >&2
    tail -n 20 "$3" >&2
    exit 1
}

# Measures one server once: port, pid whose CPU counts, path, connections,
# its output; appends "rate p99 cpu" to $WORK/runs.<port>.
measure() {
    local t0 rate
    t0=$(cpu_ticks "$2")
    rate=$(run_wrk "$1" "$3" "$4" "$DURATION")
    alive "$2" "the server on port $1" "$5"
    echo "$rate $(p99_ms "$1") $(per_request $(( $(cpu_ticks "$2") - t0 )) "$(requests "$1")")" \
        >> "$WORK/runs.$1"
}

# The median of column $2 of file $1.
median() { sort -g -k"$2,$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'; }

RSS_BEFORE=$(rss_kib "$ENGINE_PID")
echo "wrk -d${DURATION}s, at most $THREADS threads, Connection: close; medians of $ROUNDS runs each:" \
     "rates in requests/s, p99 in ms, CPU in us/request"
printf "%-9s %5s %10s %10s %6s %9s %9s %6s %8s %8s\n" \
       file conns qvl nginx ratio "qvl p99" "ngx p99" ratio "qvl CPU" "ngx CPU"
for f in small.html large.bin; do
    size=$(stat -c %s "$WORK/shared/$f")
    label=$([ "$size" -ge 1048576 ] && echo "$((size / 1048576)) MiB" || echo "$((size / 1024)) KiB")
    for n in $CONNECTIONS; do
        rm -f "$WORK/runs.$ENGINE_PORT" "$WORK/runs.$NGINX_PORT"
        run_wrk "$ENGINE_PORT" "/shared/$f" "$n" 2 >/dev/null
        run_wrk "$NGINX_PORT" "/shared/$f" "$n" 2 >/dev/null
        # The servers take turns, so that a burst of load elsewhere on the
        # machine meets both.
        E_PROBLEMS=""
        for _ in $(seq "$ROUNDS"); do
            measure "$ENGINE_PORT" "$ENGINE_PID" "/shared/$f" "$n" "$WORK/engine.log"
            E_PROBLEMS="$E_PROBLEMS$(problems "$ENGINE_PORT" qvl)"
            measure "$NGINX_PORT" "$NGINX_WORKER" "/shared/$f" "$n" "$WORK/nginx/error.log"
            problems "$NGINX_PORT" nginx
        done
        awk -v f="$label" -v n="$n" \
            -v e="$(median "$WORK/runs.$ENGINE_PORT" 1)" -v g="$(median "$WORK/runs.$NGINX_PORT" 1)" \
            -v ep="$(median "$WORK/runs.$ENGINE_PORT" 2)" -v gp="$(median "$WORK/runs.$NGINX_PORT" 2)" \
            -v ec="$(median "$WORK/runs.$ENGINE_PORT" 3)" -v gc="$(median "$WORK/runs.$NGINX_PORT" 3)" 'BEGIN {
                printf "%-9s %5d %10.0f %10.0f %6.2f %9.2f %9.2f %6.2f %8.1f %8.1f\n",
                       f, n, e, g, e / g, ep, gp, (gp > 0 ? ep / gp : 0), ec, gc }'
        [ -z "$E_PROBLEMS" ] || echo "$E_PROBLEMS"
    done
done
echo "qvl -d resident memory: ${RSS_BEFORE} KiB before the runs, $(rss_kib "$ENGINE_PID") KiB after"
