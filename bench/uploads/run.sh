#!/usr/bin/env bash
# Kept-upload benchmark: the syncs one kept upload costs, and those of a
# page's own stored file (File.create, committed), this build beside an
# earlier one. The service host ("qvl -d", Release build, the site's
# stores and the scripting module, a new installation whose administrator
# has the built-in password) serves a page that keeps the upload of its
# form (a File object of it) and answers; curl posts UPLOADS forms of one
# upload each, of 1 MiB and of 1 KiB, one after the other. The host runs
# with the project's sync shadow preloaded (tests/support/sync_shadow.cpp,
# built here with the compiler alone), which logs every sync of a file
# under the host's data folder. It prints, for each build and size, per
# kept upload: the syncs of the database log (fsync/fdatasync of the
# database's -wal file), the other syncs (the stored files, their folder,
# syncfs), and the milliseconds a form takes (median of the uploads);
# then the same for UPLOADS pages that each store a file of 1 KiB of their
# own ("create"). Goal: one sync of the database log per kept upload, and
# no more syncs of the log per page's file than the earlier build.
#
# The earlier build (EARLIER, a commit) is checked out into a worktree of
# its own and built there; THIS is the tree this script lies in.
#
#   bench/uploads/run.sh   (UPLOADS=50 PORT=18091 EARLIER=7cecd95
#                           ZQ_BENCH_BUILD_DIR=<repo>/build-bench)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
UPLOADS=${UPLOADS:-50}
PORT=${PORT:-18091}
EARLIER=${EARLIER:-7cecd95}
BUILD=${ZQ_BENCH_BUILD_DIR:-$ROOT/build-bench}

ZQ_EXTRA_PACKAGES="${ZQ_EXTRA_PACKAGES:-} curl"
source "$ROOT/scripts/deps.sh"

WORK=$(mktemp -d /tmp/zq_uploads_bench.XXXXXX)
ENGINE_PID=""
cleanup() {
    if [ -n "$ENGINE_PID" ]; then kill "$ENGINE_PID" 2>/dev/null || true; wait "$ENGINE_PID" 2>/dev/null || true; fi
    git -C "$ROOT" worktree remove --force "$WORK/earlier" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

MODULES="sqlite user account contact rule profile journal queue file js"
TARGETS="qvl zq_engine"
for m in $MODULES; do TARGETS="$TARGETS zq_${m}_mod"; done

# Builds the tree into its build folder (Release, no tests).
build() {
    local tree=$1 out=$2
    cmake -S "$tree" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_SANITIZE=OFF -DZQ_BUILD_TESTS=OFF \
          >/dev/null
    # shellcheck disable=SC2086
    cmake --build "$out" -j3 --target $TARGETS >/dev/null
}
build "$ROOT" "$BUILD"
git -C "$ROOT" worktree add --detach "$WORK/earlier" "$EARLIER" >/dev/null 2>&1
build "$WORK/earlier" "$WORK/earlier-build"
c++ -std=c++17 -O2 -shared -fPIC "$ROOT/tests/support/sync_shadow.cpp" -o "$WORK/shadow.so" -ldl

CREDENTIALS="Authorization: Basic QWRtaW5pc3RyYXRvcjpxdWFyemVscGluYm93" # Administrator:quarzelpinbow
head -c $((1 << 20)) /dev/urandom > "$WORK/1MiB.bin"
head -c 1024 /dev/urandom > "$WORK/1KiB.bin"

# One build: its host started under the shadow, the uploads of each size
# posted, the syncs of each counted.
run() {
    local label=$1 bin=$2
    local run=$WORK/run-$label
    rm -rf "$run"
    mkdir -p "$run/mods" "$run/js" "$run/data" "$run/shared"
    cp "$bin/qvl" "$bin/libzq_engine.so" "$run/"
    for m in $MODULES; do cp "$bin/zq_${m}_mod.so" "$run/mods/"; done
    cat > "$run/js/keep.js" <<'JS'
function keep(http, session) {
    var form = http.request.formdata();
    var kept = form !== undefined && form.k !== undefined ? File.find(String(form.k)) : null;
    http.response.code = kept ? 200 : 400;
    http.response.content_type = "text/plain";
    http.response.write(kept ? "kept\n" : "not kept\n");
}
new HTTPHandler("", "/keep", keep);
var made = 0;
function create(http, session) {
    var f = File.create("page file " + (++made));
    f.mime_type = "text/plain";
    f.write(new Array(1025).join("c"));
    var done = f.done(File.COMMIT);
    http.response.code = 200;
    http.response.content_type = "text/plain";
    http.response.write(done === false ? "not stored\n" : "stored\n");
}
new HTTPHandler("", "/create", create);
JS
    cat > "$run/qvl.cfg" <<CONF
<?xml version='1.0' encoding='UTF-8' ?>
<configuration>
 <engine>
  <http>
   <listen_port type='int' value='$PORT'/>
   <listen_address type='string' value='127.0.0.1'/>
  </http>
  <shared_files>
   <directory type='string' value='$run/shared'/>
  </shared_files>
  <modules>
   <directory type='string' value='$run/mods/'/>
  </modules>
 </engine>
 <module>
  <database><file type='string' value='data/bench.db'/></database>
  <personal_files><directory type='string' value='data/file'/></personal_files>
 </module>
</configuration>
CONF
    local log=$WORK/syncs-$label.log
    : > "$log"
    (cd "$run" && LD_PRELOAD="$WORK/shadow.so" ZQ_SHADOW_FROM="$run/data" ZQ_SHADOW_SYNC_LOG="$log" \
        exec ./qvl -d -q -c "$run/qvl.cfg") > "$WORK/engine-$label.log" 2>&1 &
    ENGINE_PID=$!
    local i=0
    until [ "$(curl -s -o /dev/null -w '%{http_code}' -H "$CREDENTIALS" "http://127.0.0.1:$PORT/keep")" = 400 ]; do
        i=$((i + 1))
        [ $i -gt 600 ] && { echo "the $label host does not answer" >&2; tail -n 20 "$WORK/engine-$label.log" >&2; exit 1; }
        sleep 0.1
    done
    for size in 1MiB 1KiB; do
        local before times=$WORK/times-$label-$size
        : > "$times"
        before=$(wc -l < "$log")
        for ((n = 0; n < UPLOADS; n++)); do
            local answer
            answer=$(curl -s -w ' %{time_total}' -H "$CREDENTIALS" -H "Origin: http://127.0.0.1:$PORT" \
                          -H "Referer: http://127.0.0.1:$PORT/page" -H "Expect:" -F "k=@$WORK/$size.bin" \
                          "http://127.0.0.1:$PORT/keep")
            case "$answer" in
            kept*) echo "${answer##* }" >> "$times" ;;
            *) echo "the $label host did not keep an upload: $answer" >&2; exit 1 ;;
            esac
        done
        sleep 1 # the uploads' ends after the answers
        tail -n +"$((before + 1))" "$log" |
            awk -v label="$label" -v size="$size" -v n="$UPLOADS" -v ms="$(sort -g "$times" |
                awk '{ v[NR] = $1 } END { printf "%.1f", 1000 * v[int((NR + 1) / 2)] }')" '
                / bench\.db-wal$/ { wal++; next } { other++ }
                END { printf "%-8s %-5s  log syncs %.2f   other syncs %.2f   %s ms\n",
                             label, size, wal / n, other / n, ms }'
    done
    local before times=$WORK/times-$label-create
    : > "$times"
    before=$(wc -l < "$log")
    for ((n = 0; n < UPLOADS; n++)); do
        local answer
        answer=$(curl -s -w ' %{time_total}' -H "$CREDENTIALS" "http://127.0.0.1:$PORT/create")
        case "$answer" in
        stored*) echo "${answer##* }" >> "$times" ;;
        *) echo "the $label host did not store a page's file: $answer" >&2; exit 1 ;;
        esac
    done
    sleep 1
    tail -n +"$((before + 1))" "$log" |
        awk -v label="$label" -v n="$UPLOADS" -v ms="$(sort -g "$times" |
            awk '{ v[NR] = $1 } END { printf "%.1f", 1000 * v[int((NR + 1) / 2)] }')" '
            / bench\.db-wal$/ { wal++; next } { other++ }
            END { printf "%-8s %-6s log syncs %.2f   other syncs %.2f   %s ms\n",
                         label, "create", wal / n, other / n, ms }'
    kill "$ENGINE_PID"
    wait "$ENGINE_PID" 2>/dev/null || true
    ENGINE_PID=""
}

echo "$UPLOADS kept uploads of each size, one form each, per kept upload; $UPLOADS pages' own files, per file:"
run earlier "$WORK/earlier-build/bin"
run this "$BUILD/bin"
