#!/usr/bin/env bash
# HTTP benchmark: wrk against the service host ("qvl -d", Release build, the
# built modules beside it) serving a 2 KiB shared file, and against nginx
# (one worker, Connection: close, its own configuration and prefix on a
# loopback port) serving the same file with the same wrk settings, in one
# run. Prints both request rates, their ratio, the host's resident memory
# before and after the run and the CPU time per request of each server.
#
#   bench/http/run.sh            (DURATION=10 CONNECTIONS=4 THREADS=1
#                                 ENGINE_PORT=18080 NGINX_PORT=18081
#                                 ZQ_BENCH_BUILD_DIR=<repo>/build-bench)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-4}
THREADS=${THREADS:-1}
ENGINE_PORT=${ENGINE_PORT:-18080}
NGINX_PORT=${NGINX_PORT:-18081}
BUILD=${ZQ_BENCH_BUILD_DIR:-$ROOT/build-bench}

# wrk, nginx and curl are installed like every other package the scripts
# need (no daemon starts at install time); nginx is never started
# system-wide here. The package enables its system unit: when this script
# installed it, the unit is disabled again.
had_nginx=$(dpkg-query -W -f='${Status}' nginx 2>/dev/null | grep -c "ok installed" || true)
ZQ_EXTRA_PACKAGES="${ZQ_EXTRA_PACKAGES:-} wrk nginx curl"
source "$ROOT/scripts/deps.sh"
if [ "$had_nginx" = 0 ] && command -v systemctl >/dev/null 2>&1; then
    systemctl disable --quiet nginx.service >/dev/null 2>&1 || true
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_SANITIZE=OFF \
      -DZQ_BUILD_TESTS=OFF -DZQ_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" >/dev/null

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
        [ $i -gt 300 ] && { echo "port $1 does not answer" >&2; exit 1; }
        sleep 0.1
    done
}

(cd "$RUN" && exec ./qvl -d -q -c "$RUN/qvl.cfg") > "$WORK/engine.log" 2>&1 &
ENGINE_PID=$!
"$NGINX" -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" > "$WORK/nginx/out.log" 2>&1 &
NGINX_PID=$!
wait_port "$ENGINE_PORT"
wait_port "$NGINX_PORT"

URL_PATH=/shared/bench.html
# A browser keeps its session cookie: take one from a first request.
COOKIE=$(curl -s -D - -o /dev/null -H 'Accept: */*' "http://127.0.0.1:$ENGINE_PORT$URL_PATH" |
         sed -n 's/^Set-Cookie: \(VKSE=[0-9A-F]*\).*/\1/p' | tr -d '\r')
[ -n "$COOKIE" ] || { echo "no session cookie from the host" >&2; exit 1; }
curl -s -H 'Accept: */*' -H "Cookie: $COOKIE" "http://127.0.0.1:$ENGINE_PORT$URL_PATH" | cmp -s - "$WORK/shared/bench.html" ||
    { echo "the host did not serve the file" >&2; exit 1; }

# One wrk run against a port; prints its request rate.
run_wrk() {
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"${2:-$DURATION}s" -H "Accept: */*" -H "Cookie: $COOKIE" \
        "http://127.0.0.1:$1$URL_PATH" > "$WORK/wrk.$1" 2>&1
    awk '/^Requests\/sec:/ { print $2 }' "$WORK/wrk.$1"
}

requests() { awk '/requests in/ { print $1 }' "$WORK/wrk.$1"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Microseconds of CPU per request from clock ticks and a request count.
per_request() { awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", t * 1e6 / hz / n }'; }
report() { grep -E "Non-2xx|Socket errors" "$WORK/wrk.$1" | sed "s/^/  $2: /" || true; }

NGINX_WORKER=$(pgrep -P "$NGINX_PID" | head -n 1)

# Warm-up, then the measured runs.
run_wrk "$ENGINE_PORT" 2 >/dev/null
RSS_BEFORE=$(rss_kib "$ENGINE_PID")
T0=$(cpu_ticks "$ENGINE_PID")
ENGINE_RATE=$(run_wrk "$ENGINE_PORT")
ENGINE_CPU=$(( $(cpu_ticks "$ENGINE_PID") - T0 ))
RSS_AFTER=$(rss_kib "$ENGINE_PID")
report "$ENGINE_PORT" qvl
run_wrk "$NGINX_PORT" 2 >/dev/null
T0=$(cpu_ticks "$NGINX_WORKER")
NGINX_RATE=$(run_wrk "$NGINX_PORT")
NGINX_CPU=$(( $(cpu_ticks "$NGINX_WORKER") - T0 ))
report "$NGINX_PORT" nginx

ENGINE_N=$(requests "$ENGINE_PORT")
NGINX_N=$(requests "$NGINX_PORT")
echo "file: 2048 bytes, wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s, Connection: close"
echo "qvl -d: $ENGINE_RATE requests/s (RSS ${RSS_BEFORE} KiB -> ${RSS_AFTER} KiB)," \
     "CPU $(per_request "$ENGINE_CPU" "$ENGINE_N") us/request"
echo "nginx:  $NGINX_RATE requests/s (1 worker), CPU $(per_request "$NGINX_CPU" "$NGINX_N") us/request"
awk -v e="$ENGINE_RATE" -v n="$NGINX_RATE" 'BEGIN { printf "ratio qvl/nginx: %.2f\n", e / n }'
