#!/usr/bin/env bash
# HTTP client benchmark: the engine's HTTP client and libcurl fetching a
# 2 KiB and a 1 MiB file from nginx (one worker, its own prefix on a
# loopback port of the system's choice) in one run; prints both rates and
# their ratio as the median and spread of alternating runs (ZQ_BENCH_RUNS,
# default 3; goal: at least 0.8 of curl's rate).
#
#   bench/http_client/run.sh [benchmark options]   (ZQ_BENCH_BUILD_DIR=<repo>/build-bench)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${ZQ_BENCH_BUILD_DIR:-$ROOT/build-bench}

source "$ROOT/bench/nginx.sh"
# libcurl's headers beside nginx, installed as bench/nginx.sh says.
zq_nginx_install libcurl4-openssl-dev

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_SANITIZE=OFF \
      -DZQ_BUILD_TESTS=OFF -DZQ_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j3 --target http_client_bench >/dev/null

WORK=$(mktemp -d /tmp/zq_http_client_bench.XXXXXX)
NGINX_PID=""
cleanup() {
    if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

mkdir -p "$WORK/docs" "$WORK/nginx"
chmod 755 "$WORK" "$WORK/docs"
head -c 2048 /dev/urandom | base64 -w 64 | head -c 2048 > "$WORK/docs/small.html"
head -c 1048576 /dev/urandom > "$WORK/docs/large.bin"
chmod 644 "$WORK/docs/small.html" "$WORK/docs/large.bin"

# A port nobody holds now on the loopback address.
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
zq_nginx_conf "$WORK" "listen 127.0.0.1:$PORT; root $WORK/docs;"
"$NGINX" -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" > "$WORK/nginx/out.log" 2>&1 &
NGINX_PID=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$PORT/small.html"; do
    i=$((i + 1))
    [ $i -gt 300 ] && { echo "nginx does not answer" >&2; cat "$WORK/nginx/error.log" >&2; exit 1; }
    sleep 0.1
done

"$BUILD/bench/http_client_bench" "$PORT" "$@"
