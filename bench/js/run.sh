#!/usr/bin/env bash
# Script page benchmark: wrk (Connection: close) against the service host
# ("qvl -d", Release build, the user, database and scripting modules beside
# it) whose site script answers a small dynamic page (the signed-on
# session's user, administrator flag and request count, and a counter),
# and against Node.js (the Debian package nodejs) serving the same page
# from its http module, the two taking turns in one run. Prints both
# request rates, each the median of ROUNDS runs, and the ratio of each
# round's rates as their median and spread (goal: at least 0.5 of Node's
# rate), and the host's resident memory at its start,
# after a warm-up of WARMUP requests and after at least REQUESTS more
# (goal: flat after the warm-up, in which the script engine's heap and the
# allocator's arenas grow to their working size).
#
#   bench/js/run.sh     (DURATION=5 ROUNDS=3 CONNECTIONS=16 WARMUP=300000
#                        REQUESTS=100000 ZQ_BENCH_BUILD_DIR=<repo>/build-bench)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-16}
WARMUP=${WARMUP:-300000}
REQUESTS=${REQUESTS:-100000}
BUILD=${ZQ_BENCH_BUILD_DIR:-$ROOT/build-bench}

ZQ_EXTRA_PACKAGES="${ZQ_EXTRA_PACKAGES:-} nodejs wrk curl"
source "$ROOT/scripts/deps.sh"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_SANITIZE=OFF \
      -DZQ_BUILD_TESTS=OFF -DZQ_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j3 --target qvl zq_engine zq_user_mod zq_sqlite_mod zq_js_mod >/dev/null

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'; }
ENGINE_PORT=$(free_port)
NODE_PORT=$(free_port)

WORK=$(mktemp -d /tmp/zq_js_bench.XXXXXX)
ENGINE_PID=""
NODE_PID=""
cleanup() {
    if [ -n "$ENGINE_PID" ]; then kill "$ENGINE_PID" 2>/dev/null || true; wait "$ENGINE_PID" 2>/dev/null || true; fi
    if [ -n "$NODE_PID" ]; then kill "$NODE_PID" 2>/dev/null || true; wait "$NODE_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

RUN=$WORK/run
mkdir -p "$RUN/js"
for f in qvl libzq_engine.so zq_user_mod.so zq_sqlite_mod.so zq_js_mod.so; do cp "$BUILD/bin/$f" "$RUN/"; done
cat > "$RUN/qvl.cfg" <<CONF
<?xml version='1.0' encoding='UTF-8' ?>
<configuration>
 <engine>
  <http>
   <listen_port type='int' value='$ENGINE_PORT'/>
   <listen_address type='string' value='127.0.0.1'/>
  </http>
 </engine>
 <module>
  <database><file type='string' value='$WORK/bench.db'/></database>
  <users><admin_password type='wstring' value='secret'/></users>
 </module>
</configuration>
CONF
cat > "$RUN/js/page.js" <<'JS'
var counter = 0;
function page(http, session) {
  counter++;
  http.response.code = 200;
  http.response.message = 'OK';
  http.response.content_type = 'text/html';
  http.response.write('<html><body><p>User ', entity_encode(String(session.user)), ' (administrator: ',
                      session.administrator, '), request ', session.requests, ', page ', counter,
                      '</p></body></html>');
}
function signon(http, session) {
  http.response.code = 200;
  http.response.message = 'OK';
  http.response.content_type = 'text/plain';
  http.response.write(session.signOn('Administrator', 'secret') ? 'signed on' : 'refused');
}
new HTTPHandler('', '/page', page);
new HTTPHandler('', '/signon', signon);
JS
cat > "$WORK/page.mjs" <<'JS'
import http from 'node:http';
// The same page: a session of the signed-on administrator that counts its
// requests, and a counter.
const session = { user: 'Administrator', administrator: true, requests: 0 };
let counter = 0;
const escape = (s) => s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&#x22;', "'": '&#x27;' })[c]);
http.createServer((req, res) => {
  counter++;
  session.requests++;
  res.writeHead(200, 'OK', { 'Content-Type': 'text/html; charset=UTF-8', Connection: 'close' });
  res.end('<html><body><p>User ' + escape(session.user) + ' (administrator: ' + session.administrator +
          '), request ' + session.requests + ', page ' + counter + '</p></body></html>');
}).listen(Number(process.argv[2]), '127.0.0.1');
JS

PIN_SERVER=()
PIN_WRK=()
if [ "$(nproc)" -ge 4 ]; then
    PIN_SERVER=(taskset -c 1)
    PIN_WRK=(taskset -c "2-$(( $(nproc) - 1 ))")
fi
(cd "$RUN" && exec "${PIN_SERVER[@]}" ./qvl -d -q -c "$RUN/qvl.cfg") > "$WORK/engine.log" 2>&1 &
ENGINE_PID=$!
"${PIN_SERVER[@]}" node "$WORK/page.mjs" "$NODE_PORT" > "$WORK/node.log" 2>&1 &
NODE_PID=$!

wait_port() {
    i=0
    until curl -s -o /dev/null "http://127.0.0.1:$1/page" 2>/dev/null; do
        i=$((i + 1))
        [ $i -gt 300 ] && { echo "port $1 does not answer" >&2; cat "$WORK/engine.log" >&2; exit 1; }
        sleep 0.1
    done
}
wait_port "$ENGINE_PORT"
wait_port "$NODE_PORT"

# Sign on once; the signed-on session's cookie goes with every request.
COOKIE=$(curl -s -D - -o /dev/null "http://127.0.0.1:$ENGINE_PORT/signon" |
         sed -n 's/^Set-Cookie: \(VKSE=[0-9A-F]*\).*/\1/p' | tr -d '\r')
[ -n "$COOKIE" ] || { echo "no session cookie from the host" >&2; exit 1; }
PAGE=$(curl -s -H "Cookie: $COOKIE" "http://127.0.0.1:$ENGINE_PORT/page")
case "$PAGE" in
    *"User Administrator (administrator: true)"*) ;;
    *) echo "the host's page is not the signed-on one: $PAGE" >&2; exit 1 ;;
esac

rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
# One wrk run: port, seconds; prints "rate requests".
run_wrk() {
    "${PIN_WRK[@]}" wrk -t4 -c"$CONNECTIONS" -d"$2s" -H "Connection: close" -H "Cookie: $COOKIE" \
        "http://127.0.0.1:$1/page" > "$WORK/wrk.$1" 2>&1
    if grep -q "Non-2xx" "$WORK/wrk.$1"; then grep "Non-2xx" "$WORK/wrk.$1" >&2; fi
    echo "$(awk '/^Requests\/sec:/ { print $2 }' "$WORK/wrk.$1") $(awk '/requests in/ { print $1 }' "$WORK/wrk.$1")"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

RSS_START=$(rss_kib "$ENGINE_PID")
WARMED=0
while [ $WARMED -lt "$WARMUP" ]; do
    read -r rate n < <(run_wrk "$ENGINE_PORT" "$DURATION")
    WARMED=$((WARMED + n))
done
run_wrk "$NODE_PORT" 2 >/dev/null
RSS_BEFORE=$(rss_kib "$ENGINE_PID")
SERVED=0
: > "$WORK/rates.engine"
: > "$WORK/rates.node"
round=0
while [ $round -lt "$ROUNDS" ] || [ $SERVED -lt "$REQUESTS" ]; do
    read -r rate n < <(run_wrk "$ENGINE_PORT" "$DURATION")
    echo "$rate" >> "$WORK/rates.engine"
    SERVED=$((SERVED + n))
    read -r rate n < <(run_wrk "$NODE_PORT" "$DURATION")
    echo "$rate" >> "$WORK/rates.node"
    round=$((round + 1))
    kill -0 "$ENGINE_PID" 2>/dev/null || { echo "the host ended; its output:" >&2; tail -n 20 "$WORK/engine.log" >&2; exit 1; }
done
E=$(median < "$WORK/rates.engine")
N=$(median < "$WORK/rates.node")
echo "wrk -t4 -c$CONNECTIONS -d${DURATION}s, Connection: close; medians of $round runs each (requests/s):"
R=$(paste "$WORK/rates.engine" "$WORK/rates.node" | awk '$2 > 0 { printf "%.4f\n", $1 / $2 }' | sort -g)
awk -v e="$E" -v n="$N" -v m="$(echo "$R" | median)" -v lo="$(echo "$R" | head -n 1)" -v hi="$(echo "$R" | tail -n 1)" \
    -v k="$(echo "$R" | wc -l)" 'BEGIN {
        printf "qvl script page %10.0f   node http %10.0f   ratio %.2f (spread %.2f-%.2f over %d runs), goal at least 0.50%s\n",
               e, n, m, lo, hi, k, (m >= 0.5 ? "" : "  MISSED") }'
echo "qvl -d resident memory: ${RSS_START} KiB at the start, ${RSS_BEFORE} KiB after $WARMED requests of" \
     "warm-up, $(rss_kib "$ENGINE_PID") KiB after $SERVED requests more"
