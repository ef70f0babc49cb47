#!/usr/bin/env bash
# HTTP benchmark: wrk against the service host ("qvl -d", Release build, the
# built modules beside it) serving shared files, and against nginx (one
# worker, the file settings of Debian's packaged configuration: sendfile and
# tcp_nopush on; its own prefix on loopback ports) serving the same files,
# in one run, the servers taking turns for ROUNDS rounds. For a 2 KiB and a
# 1 MiB file at 1, 16 and 256 connections it prints:
#  - Connection: close on both sides (wrk asks for it, both servers answer
#    one request per connection): both request rates, both servers' CPU
#    time per request (utime + stime of the serving process over the run,
#    from /proc) and CPU utilisation (that CPU time over the run's wall
#    time: a server well below 100% was held back by the load generator,
#    and its rate says little), both 99th-percentile latencies; the ratios
#    of the rates and of the CPU per request (ours / nginx's; goal for the
#    CPU on the 2 KiB file: at most 1.00) as the median and spread of the
#    rounds' ratios.
#  - nginx with keep-alive (what a user compares against; the host keeps
#    answering one request per connection): its rate, CPU per request and
#    utilisation, and the ratio of the host's Connection: close rate to it.
# Then the host's resident memory before and after all runs. wrk sends no
# Accept header, as it does not by itself, and keeps the host's session
# cookie, as a browser would. Each server runs on the core SERVER_CPU, wrk
# on the cores WRK_CPUS (more of them than the server has, so that the load
# generator is not the first to run out).
#
#   bench/http/run.sh            (DURATION=5 ROUNDS=3 CONNECTIONS="1 16 256"
#                                 FILES="small.html large.bin"
#                                 ENGINE_PORT=18080 NGINX_PORT=18081
#                                 NGINX_KEEPALIVE_PORT=18082
#                                 SERVER_CPU=2 WRK_CPUS=3-5
#                                 ZQ_BENCH_BUILD_DIR=<repo>/build-bench)
# wrk runs one thread per connection, at most THREADS (default: the number
# of WRK_CPUS).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-1 16 256}
FILES=${FILES:-small.html large.bin}
ENGINE_PORT=${ENGINE_PORT:-18080}
NGINX_PORT=${NGINX_PORT:-18081}
NGINX_KEEPALIVE_PORT=${NGINX_KEEPALIVE_PORT:-18082}
SERVER_CPU=${SERVER_CPU:-2}
WRK_CPUS=${WRK_CPUS:-3-5}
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

zq_nginx_conf "$WORK" "listen 127.0.0.1:$NGINX_PORT; location /shared/ { alias $WORK/shared/; }" \
    "listen 127.0.0.1:$NGINX_KEEPALIVE_PORT; keepalive_timeout 75s; keepalive_requests 1000000;
        location /shared/ { alias $WORK/shared/; }"

rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

wait_port() {
    i=0
    until curl -s -o /dev/null "http://127.0.0.1:$1/" 2>/dev/null; do
        i=$((i + 1))
        [ $i -gt 300 ] && { echo "port $1 does not answer" >&2; exit 1; }
        sleep 0.1
    done
}

# The cores of a taskset list ("3-5,7"), counted.
count_cpus() {
    echo "$1" | tr ',' '\n' | awk -F- '{ n += (NF == 2 ? $2 - $1 + 1 : 1) } END { print n }'
}
THREADS=${THREADS:-$(count_cpus "$WRK_CPUS")}
PIN_SERVER=(taskset -c "$SERVER_CPU")
PIN_WRK=(taskset -c "$WRK_CPUS")

(cd "$RUN" && exec "${PIN_SERVER[@]}" ./qvl -d -q -c "$RUN/qvl.cfg") > "$WORK/engine.log" 2>&1 &
ENGINE_PID=$!
"${PIN_SERVER[@]}" "$NGINX" -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" > "$WORK/nginx/out.log" 2>&1 &
NGINX_PID=$!
wait_port "$ENGINE_PORT"
wait_port "$NGINX_PORT"
wait_port "$NGINX_KEEPALIVE_PORT"

# A browser keeps its session cookie: take one from a first request.
COOKIE=$(curl -s -D - -o /dev/null "http://127.0.0.1:$ENGINE_PORT/shared/small.html" |
         sed -n 's/^Set-Cookie: \(VKSE=[0-9A-F]*\).*/\1/p' | tr -d '\r')
[ -n "$COOKIE" ] || { echo "no session cookie from the host" >&2; exit 1; }
for f in small.html large.bin; do
    curl -s -H "Cookie: $COOKIE" "http://127.0.0.1:$ENGINE_PORT/shared/$f" |
        cmp -s - "$WORK/shared/$f" || { echo "the host did not serve $f" >&2; exit 1; }
done

# One wrk run: port, path, connections, seconds, and "close" for
# Connection: close; prints its request rate.
run_wrk() {
    local threads=$(( $3 < THREADS ? $3 : THREADS )) close=()
    [ "${5:-}" = close ] && close=(-H "Connection: close")
    "${PIN_WRK[@]}" wrk -t"$threads" -c"$3" -d"$4s" --latency -H "Cookie: $COOKIE" "${close[@]}" \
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
now() { date +%s.%N; }
# Microseconds of CPU per request from clock ticks and a request count.
per_request() { awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t * 1e6 / hz / n }'; }
# Percent of one core used: clock ticks over seconds of wall time.
utilisation() { awk -v t="$1" -v s="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", t * 100 / hz / s }'; }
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
# its output, "close" or "keep-alive"; appends "rate p99 cpu utilisation"
# to $WORK/runs.<port>.
measure() {
    local t0 w0 rate ticks
    t0=$(cpu_ticks "$2")
    w0=$(now)
    rate=$(run_wrk "$1" "$3" "$4" "$DURATION" "$6")
    ticks=$(( $(cpu_ticks "$2") - t0 ))
    alive "$2" "the server on port $1" "$5"
    echo "$rate $(p99_ms "$1") $(per_request "$ticks" "$(requests "$1")")" \
         "$(utilisation "$ticks" "$(awk -v a="$w0" -v b="$(now)" 'BEGIN { print b - a }')")" >> "$WORK/runs.$1"
}

# The median of column $2 of file $1.
median() { sort -g -k"$2,$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'; }
# The ratios of column $3 of file $1 to column $3 of file $2, round by
# round, as "median low high".
ratio() {
    paste -d ' ' "$1" "$2" | awk -v c="$3" -v n="$(awk 'END { print NF }' "$1")" \
        '$(n + c) > 0 { print $c / $(n + c) }' | sort -g |
        awk '{ v[NR] = $1 } END { if (NR) printf "%.2f %.2f %.2f", v[int((NR + 1) / 2)], v[1], v[NR]; else print "0 0 0" }'
}
# "M (lo-hi)" of a ratio.
spread() { set -- $1; echo "$1 ($2-$3)"; }

RSS_BEFORE=$(rss_kib "$ENGINE_PID")
echo "wrk -d${DURATION}s on cores $WRK_CPUS (at most $THREADS threads), each server on core $SERVER_CPU;" \
     "medians of $ROUNDS alternating runs, ratios as median (spread);"
echo "rates in requests/s, CPU in us/request, util: the server's CPU time / wall time, p99 in ms"
for f in $FILES; do
    size=$(stat -c %s "$WORK/shared/$f")
    label=$([ "$size" -ge 1048576 ] && echo "$((size / 1048576)) MiB" || echo "$((size / 1024)) KiB")
    for n in $CONNECTIONS; do
        rm -f "$WORK/runs.$ENGINE_PORT" "$WORK/runs.$NGINX_PORT" "$WORK/runs.$NGINX_KEEPALIVE_PORT"
        run_wrk "$ENGINE_PORT" "/shared/$f" "$n" 2 close >/dev/null
        run_wrk "$NGINX_PORT" "/shared/$f" "$n" 2 close >/dev/null
        run_wrk "$NGINX_KEEPALIVE_PORT" "/shared/$f" "$n" 2 >/dev/null
        # The servers take turns, so that a burst of load elsewhere on the
        # machine meets both.
        E_PROBLEMS=""
        for _ in $(seq "$ROUNDS"); do
            measure "$ENGINE_PORT" "$ENGINE_PID" "/shared/$f" "$n" "$WORK/engine.log" close
            E_PROBLEMS="$E_PROBLEMS$(problems "$ENGINE_PORT" qvl)"
            measure "$NGINX_PORT" "$NGINX_WORKER" "/shared/$f" "$n" "$WORK/nginx/error.log" close
            problems "$NGINX_PORT" nginx
            measure "$NGINX_KEEPALIVE_PORT" "$NGINX_WORKER" "/shared/$f" "$n" "$WORK/nginx/error.log" keep-alive
            problems "$NGINX_KEEPALIVE_PORT" "nginx keep-alive"
        done
        E=$WORK/runs.$ENGINE_PORT G=$WORK/runs.$NGINX_PORT K=$WORK/runs.$NGINX_KEEPALIVE_PORT
        goal=""
        [ "$size" -lt 1048576 ] && goal=" (goal at most 1.00)"
        printf "%s, %d connections, Connection: close on both sides:\n" "$label" "$n"
        printf "  %-18s %9.0f req/s  %7.2f us CPU/req  util %3d%%  p99 %7.2f ms\n" \
               qvl "$(median "$E" 1)" "$(median "$E" 3)" "$(median "$E" 4)" "$(median "$E" 2)"
        printf "  %-18s %9.0f req/s  %7.2f us CPU/req  util %3d%%  p99 %7.2f ms\n" \
               nginx "$(median "$G" 1)" "$(median "$G" 3)" "$(median "$G" 4)" "$(median "$G" 2)"
        echo "  rate qvl / nginx: $(spread "$(ratio "$E" "$G" 1)");" \
             "CPU per request qvl / nginx: $(spread "$(ratio "$E" "$G" 3)")$goal"
        printf "  %-18s %9.0f req/s  %7.2f us CPU/req  util %3d%%  p99 %7.2f ms\n" \
               "nginx keep-alive" "$(median "$K" 1)" "$(median "$K" 3)" "$(median "$K" 4)" "$(median "$K" 2)"
        echo "  rate qvl (Connection: close) / nginx keep-alive: $(spread "$(ratio "$E" "$K" 1)")"
        [ -z "$E_PROBLEMS" ] || echo "$E_PROBLEMS"
    done
done
echo "qvl -d resident memory: ${RSS_BEFORE} KiB before the runs, $(rss_kib "$ENGINE_PID") KiB after"
