#!/usr/bin/env bash
# Memory soak of the service host: builds a Release "qvl" (build-soak/, with
# ccache), runs "qvl -d" on 127.0.0.1 in a temporary folder with the stores,
# the mail modules, the default site scripts (js/) and the soak page
# (scripts/soak_page.js, installed in that folder only), and drives it for
# MINUTES (default 60) with scripts/soak_load.py: per round a Basic sign-on
# of its own with the built-in password, the site's pages in one signed-on
# session, and journal entries written by the soak page's script in that
# session. The host's resident memory (VmRSS) is sampled every minute into
# soak.csv (kept in SOAK_OUT, default build-soak/soak/), and the growth per
# hour of the first and the second half is printed.
#
# The host runs on its own schedule (FORCED_GC=0, the default): the
# scripting module collects the script heap when the dispatcher has been
# idle for a moment and incrementally under steady load, so that what is
# sampled is what the service really holds. FORCED_GC=1 has each sample
# follow a full collection instead.
#
# Exit status 1 when the peak of the samples exceeds PEAK_KIB KiB (default
# 65536), when the second half still grows more than BOUND_KIB KiB/h
# (default 1024: the host's own caches are bounded - the script heap, the
# allocator's arenas, SQLite's page cache and the session table reach their
# working size in the first minutes - so a level host stays under 1 MB/h in
# the second half, while a retention of even 15 bytes per round (about
# 72,000 rounds an hour at the default pace) exceeds it; the growth is the
# median of the slopes between samples, which the few MB that single samples
# vary by - the engine's free chunks and nursery - do not tilt), or when a
# request failed; 2 when the host did not start or stopped answering.
#
#   scripts/soak.sh [MINUTES]   (ROUNDS_PER_SECOND=20 JOURNAL_PER_ROUND=2
#                                BOUND_KIB=1024 PEAK_KIB=65536 FORCED_GC=0
#                                SAMPLE_SECONDS=60
#                                SOAK_OUT=build-soak/soak)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
MINUTES=${1:-60}
ROUNDS_PER_SECOND=${ROUNDS_PER_SECOND:-20}
JOURNAL_PER_ROUND=${JOURNAL_PER_ROUND:-2}
BOUND_KIB=${BOUND_KIB:-1024}
PEAK_KIB=${PEAK_KIB:-65536}
FORCED_GC=${FORCED_GC:-0}
SAMPLE_SECONDS=${SAMPLE_SECONDS:-60}
BUILD=$ROOT/build-soak
OUT=${SOAK_OUT:-$BUILD/soak}
PIN=(taskset -c 2-7)

ZQ_EXTRA_PACKAGES="${ZQ_EXTRA_PACKAGES:-} python3"
# shellcheck source=scripts/deps.sh
source "$ROOT/scripts/deps.sh"

MODULES="zq_sqlite_mod zq_user_mod zq_account_mod zq_contact_mod zq_rule_mod zq_profile_mod zq_journal_mod
         zq_queue_mod zq_file_mod zq_js_mod zq_email_mod zq_smtp_mod"
"${PIN[@]}" cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_SANITIZE=OFF -DZQ_BUILD_TESTS=OFF \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
# shellcheck disable=SC2086
"${PIN[@]}" cmake --build "$BUILD" -j3 --target qvl zq_engine $MODULES >/dev/null

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'; }
PORT=$(free_port)
WORK=$(mktemp -d /tmp/zq_soak.XXXXXX)
HOST_PID=""
cleanup() {
    if [ -n "$HOST_PID" ]; then kill "$HOST_PID" 2>/dev/null || true; wait "$HOST_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

RUN=$WORK/run
mkdir -p "$RUN/js" "$RUN/shared" "$OUT"
cp "$BUILD/bin/qvl" "$BUILD/bin/libzq_engine.so" "$BUILD/bin/qvl.tel" "$RUN/"
for m in $MODULES; do cp "$BUILD/bin/$m.so" "$RUN/"; done
cp "$ROOT"/js/*.js "$RUN/js/"
cp "$ROOT/scripts/soak_page.js" "$RUN/js/"
# A new installation: no administrator password set, the built-in one signs on.
cat > "$RUN/qvl.cfg" <<CONF
<?xml version='1.0' encoding='UTF-8' ?>
<configuration>
 <engine>
  <http>
   <listen_port type='int' value='$PORT'/>
   <listen_address type='string' value='127.0.0.1'/>
  </http>
  <shared_files><directory type='string' value='$RUN/shared'/></shared_files>
 </engine>
 <module>
  <database><file type='string' value='$WORK/soak.db'/></database>
 </module>
</configuration>
CONF

(cd "$RUN" && QVL_REGISTRY="$WORK/registry.xml" exec "${PIN[@]}" ./qvl -d -q -c "$RUN/qvl.cfg") \
    > "$OUT/host.out" 2>&1 &
HOST_PID=$!
for _ in $(seq 300); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $PORT), 1)" 2>/dev/null; then break; fi
    if ! kill -0 "$HOST_PID" 2>/dev/null; then echo "soak: the host ended; see $OUT/host.out" >&2; exit 2; fi
    sleep 0.1
done

echo "soak: qvl -d (pid $HOST_PID) on 127.0.0.1:$PORT for $MINUTES minutes; samples in $OUT/soak.csv"
GC=()
if [ "$FORCED_GC" = 1 ]; then GC=(--gc); fi
set +e
"${PIN[@]}" python3 "$ROOT/scripts/soak_load.py" --port "$PORT" --pid "$HOST_PID" --password quarzelpinbow \
    --minutes "$MINUTES" --csv "$OUT/soak.csv" --sample-seconds "$SAMPLE_SECONDS" --rounds-per-second "$ROUNDS_PER_SECOND" \
    --journal-per-round "$JOURNAL_PER_ROUND" --bound-kib-per-hour "$BOUND_KIB" --peak-kib "$PEAK_KIB" "${GC[@]}"
rc=$?
set -e
if ! kill -0 "$HOST_PID" 2>/dev/null; then echo "soak: the host ended during the soak; see $OUT/host.out" >&2; rc=2; fi
exit $rc
