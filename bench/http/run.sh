#!/bin/sh
# HTTP benchmark: wrk against the engine's HTTP server serving a 2 KiB
# shared file, and against nginx (one worker, Connection: close) serving the
# same file with the same wrk settings. Prints both request rates, their
# ratio, the engine's resident memory before and after the run, and the CPU
# time per request of each server and of wrk.
#
#   bench/http/run.sh            (DURATION=10 CONNECTIONS=4 THREADS=1
#                                 ENGINE_PORT=18080 NGINX_PORT=18081
#                                 BUILD_DIR=<repo>/build-bench-http)
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-4}
THREADS=${THREADS:-1}
ENGINE_PORT=${ENGINE_PORT:-18080}
NGINX_PORT=${NGINX_PORT:-18081}
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench-http}

need=""
command -v wrk >/dev/null 2>&1 || need="$need wrk"
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || need="$need nginx"
command -v curl >/dev/null 2>&1 || need="$need curl"
if [ -n "$need" ]; then
    # No daemon may start at install time.
    policy=/usr/sbin/policy-rc.d
    made_policy=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod 755 "$policy" && made_policy=1
    fi
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need >/dev/null
    [ "$made_policy" = 1 ] && rm -f "$policy"
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_SANITIZE=OFF >/dev/null
cmake --build "$BUILD_DIR" --target http_bench_server >/dev/null
SERVER=$BUILD_DIR/bench/http_bench_server

WORK=$(mktemp -d /tmp/zq_http_bench.XXXXXX)
ENGINE_PID=""
NGINX_PID=""
cleanup() {
    [ -n "$ENGINE_PID" ] && kill "$ENGINE_PID" 2>/dev/null && wait "$ENGINE_PID" 2>/dev/null || true
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

mkdir -p "$WORK/shared" "$WORK/nginx"
# nginx's worker runs as an unprivileged user when started as root.
chmod 755 "$WORK" "$WORK/shared"
head -c 2048 /dev/urandom | base64 -w 64 | head -c 2048 > "$WORK/shared/bench.html"
chmod 644 "$WORK/shared/bench.html"

cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_timeout 0;
    client_body_temp_path $WORK/nginx;
    proxy_temp_path $WORK/nginx;
    fastcgi_temp_path $WORK/nginx;
    uwsgi_temp_path $WORK/nginx;
    scgi_temp_path $WORK/nginx;
    types { text/html html; }
    server {
        listen 127.0.0.1:$NGINX_PORT;
        location /shared/ { alias $WORK/shared/; }
    }
}
CONF

rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

wait_port() {
    i=0
    until curl -s -o /dev/null "http://127.0.0.1:$1/" 2>/dev/null; do
        i=$((i + 1))
        [ $i -gt 100 ] && { echo "port $1 does not answer" >&2; exit 1; }
        sleep 0.1
    done
}

(cd "$WORK" && exec "$SERVER" "$ENGINE_PORT" "$WORK/shared" "$WORK/http_bench.cfg") > "$WORK/engine.log" 2>&1 &
ENGINE_PID=$!
"$NGINX" -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" > "$WORK/nginx/out.log" 2>&1 &
NGINX_PID=$!
wait_port "$ENGINE_PORT"
wait_port "$NGINX_PORT"

URL_PATH=/shared/bench.html
# A browser keeps its session cookie: take one from a first request.
COOKIE=$(curl -s -D - -o /dev/null -H 'Accept: */*' "http://127.0.0.1:$ENGINE_PORT$URL_PATH" |
         sed -n 's/^Set-Cookie: \(VKSE=[0-9A-F]*\).*/\1/p' | tr -d '\r')
[ -n "$COOKIE" ] || { echo "no session cookie from the engine" >&2; exit 1; }
curl -s -H 'Accept: */*' -H "Cookie: $COOKIE" "http://127.0.0.1:$ENGINE_PORT$URL_PATH" | cmp -s - "$WORK/shared/bench.html" ||
    { echo "the engine did not serve the file" >&2; exit 1; }

# Prints the request rate and wrk's own CPU time (clock ticks) of one run.
run_wrk() {
    sh -c 'wrk -t"$1" -c"$2" -d"$3s" -H "Accept: */*" -H "Cookie: $4" "http://127.0.0.1:$5$6" > "$7" 2>&1
           awk "{ print \$16 + \$17 }" /proc/$$/stat' run_wrk "$THREADS" "$CONNECTIONS" "$DURATION" "$COOKIE" \
        "$1" "$URL_PATH" "$WORK/wrk.$1" > "$WORK/wrkcpu.$1"
    awk '/^Requests\/sec:/ { print $2 }' "$WORK/wrk.$1"
}

requests() { awk '/requests in/ { print $1 }' "$WORK/wrk.$1"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Microseconds of CPU per request from clock ticks and a request count.
per_request() { awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", t * 1e6 / hz / n }'; }

# The engine's shared files carry no Content-Length: the close ends each
# body. wrk counts the response at that end of stream, then also counts a
# read error and reconnects a second time, so it opens two connections per
# response (one of them closed unused) where nginx, which announces the
# length, costs it one. With a single wrk thread wrk itself is the limit,
# so its CPU per request is printed too.
report() {
    grep -E "Non-2xx|Socket errors" "$WORK/wrk.$1" | sed "s/^/  $2: /" || true
}

NGINX_WORKER=$(pgrep -P "$NGINX_PID" | head -n 1)

# Warm-up, then the measured runs.
DURATION=2 run_wrk "$ENGINE_PORT" >/dev/null
RSS_BEFORE=$(rss_kib "$ENGINE_PID")
T0=$(cpu_ticks "$ENGINE_PID")
ENGINE_RATE=$(run_wrk "$ENGINE_PORT")
ENGINE_CPU=$(( $(cpu_ticks "$ENGINE_PID") - T0 ))
RSS_AFTER=$(rss_kib "$ENGINE_PID")
report "$ENGINE_PORT" engine
DURATION=2 run_wrk "$NGINX_PORT" >/dev/null
T0=$(cpu_ticks "$NGINX_WORKER")
NGINX_RATE=$(run_wrk "$NGINX_PORT")
NGINX_CPU=$(( $(cpu_ticks "$NGINX_WORKER") - T0 ))
report "$NGINX_PORT" nginx

ENGINE_N=$(requests "$ENGINE_PORT")
NGINX_N=$(requests "$NGINX_PORT")
echo "file: 2048 bytes, wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s, Connection: close"
echo "engine: $ENGINE_RATE requests/s (RSS ${RSS_BEFORE} KiB -> ${RSS_AFTER} KiB)," \
     "CPU $(per_request "$ENGINE_CPU" "$ENGINE_N") us/request, wrk $(per_request "$(cat "$WORK/wrkcpu.$ENGINE_PORT")" "$ENGINE_N") us/request"
echo "nginx:  $NGINX_RATE requests/s (1 worker)," \
     "CPU $(per_request "$NGINX_CPU" "$NGINX_N") us/request, wrk $(per_request "$(cat "$WORK/wrkcpu.$NGINX_PORT")" "$NGINX_N") us/request"
awk -v e="$ENGINE_RATE" -v n="$NGINX_RATE" 'BEGIN { printf "ratio engine/nginx: %.2f\n", e / n }'
