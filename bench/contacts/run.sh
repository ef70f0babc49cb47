#!/usr/bin/env bash
# Contacts page benchmark: the page of a large address book, this build
# beside an earlier one. The service host ("qvl -d", Release build, the
# stores, the database, the scripting module with the default site and the
# CSV import with the shipped maps) is given a book of CONTACTS contacts
# through the page's own import (one file, its bounds raised for it); while
# the import runs, curl asks for a small shared file over and over (the
# probes). Then curl asks for the Contacts page PAGES times, in ROUNDS
# rounds. It prints, for each build: the probes' median and longest wait
# beside the import (ms), and for each round the page's median time (ms)
# and the host's CPU time per page (ms, from /proc), then the median round.
# Goal: the page no slower than the earlier build's, and the
# probes' waits beside the import of the same order as the earlier build's.
#
# The earlier build (EARLIER, a commit) is checked out into a worktree of
# its own and built there; THIS is the tree this script lies in.
#
#   bench/contacts/run.sh   (CONTACTS=100000 PAGES=50 ROUNDS=3 PORT=18093 EARLIER=8794f44
#                            ZQ_BENCH_BUILD_DIR=<repo>/build-bench)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CONTACTS=${CONTACTS:-100000}
PAGES=${PAGES:-50}
ROUNDS=${ROUNDS:-3}
PORT=${PORT:-18093}
EARLIER=${EARLIER:-8794f44}
BUILD=${ZQ_BENCH_BUILD_DIR:-$ROOT/build-bench}

ZQ_EXTRA_PACKAGES="${ZQ_EXTRA_PACKAGES:-} curl"
source "$ROOT/scripts/deps.sh"

WORK=$(mktemp -d /tmp/zq_contacts_bench.XXXXXX)
ENGINE_PID=""
cleanup() {
    if [ -n "$ENGINE_PID" ]; then kill "$ENGINE_PID" 2>/dev/null || true; wait "$ENGINE_PID" 2>/dev/null || true; fi
    git -C "$ROOT" worktree remove --force "$WORK/earlier" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

MODULES="sqlite user account contact rule profile journal queue file js csv"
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

CREDENTIALS="Authorization: Basic QWRtaW5pc3RyYXRvcjpzZWNyZXQ=" # Administrator:secret
{
    printf 'First Name,Last Name,Primary Email\r\n'
    for ((i = 0; i < CONTACTS; i++)); do printf 'P%06d,Lee,p%06d@example.org\r\n' "$i" "$i"; done
} > "$WORK/book.csv"

median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.1f", 1000 * v[int((NR + 1) / 2)] }'; }
longest() { sort -g | awk '{ m = $1 } END { printf "%.1f", 1000 * m }'; }
# The host's CPU seconds so far (user and system, from /proc).
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.4f", ($14 + $15) / hz }' "/proc/$1/stat"; }

# One build: its host started with its own tree's site, the book imported
# beside the probes, the page asked for.
run() {
    local label=$1 bin=$2 tree=$3
    local run=$WORK/run-$label
    rm -rf "$run"
    mkdir -p "$run/mods" "$run/js" "$run/data" "$run/shared"
    cp "$bin/qvl" "$bin/libzq_engine.so" "$run/"
    for m in $MODULES; do cp "$bin/zq_${m}_mod.so" "$run/mods/"; done
    cp "$tree"/js/*.js "$run/js/"
    cp "$tree"/modules/CSV/maps/*.map "$run/"
    : > "$run/shared/empty.txt"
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
  <users><admin_password type='wstring' value='secret'/></users>
  <csv><contacts_max type='int' value='$CONTACTS'/><lines_max type='int' value='$CONTACTS'/></csv>
 </module>
</configuration>
CONF
    (cd "$run" && exec ./qvl -d -q -c "$run/qvl.cfg") > "$WORK/engine-$label.log" 2>&1 &
    ENGINE_PID=$!
    local i=0
    until [ "$(curl -s -o /dev/null -w '%{http_code}' -H "$CREDENTIALS" "http://127.0.0.1:$PORT/contacts")" = 200 ]; do
        i=$((i + 1))
        [ $i -gt 600 ] && { echo "the $label host does not answer" >&2; tail -n 20 "$WORK/engine-$label.log" >&2; exit 1; }
        sleep 0.1
    done
    # The book, through the import form, beside the probes.
    local probes=$WORK/probes-$label pages=$WORK/pages-$label answer
    : > "$probes"
    curl -s -o "$WORK/import-$label.html" -H "$CREDENTIALS" -H "Origin: http://127.0.0.1:$PORT" \
         -H "Referer: http://127.0.0.1:$PORT/contacts" -H "Expect:" -F "csv=@$WORK/book.csv;type=text/csv" \
         -F "format=Address book CSV (display name)" -F "charset=UTF-8" \
         "http://127.0.0.1:$PORT/contacts/import" &
    local importer=$!
    while kill -0 "$importer" 2>/dev/null; do
        curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$PORT/shared/empty.txt" >> "$probes"
        sleep 0.01
    done
    wait "$importer"
    grep -o "<p id='message'[^<]*</p>" "$WORK/import-$label.html" | head -1 >&2 || true
    # The page, PAGES times in each round.
    curl -s -o /dev/null -H "$CREDENTIALS" "http://127.0.0.1:$PORT/contacts"
    local before after round rounds=$WORK/rounds-$label
    : > "$rounds"
    for ((round = 0; round < ROUNDS; round++)); do
        : > "$pages"
        before=$(cpu "$ENGINE_PID")
        for ((n = 0; n < PAGES; n++)); do
            answer=$(curl -s -o "$WORK/page-$label.html" -w '%{http_code} %{time_total}' -H "$CREDENTIALS" \
                          "http://127.0.0.1:$PORT/contacts")
            case "$answer" in
            200*) echo "${answer##* }" >> "$pages" ;;
            *) echo "the $label host did not answer the page: $answer" >&2; exit 1 ;;
            esac
        done
        after=$(cpu "$ENGINE_PID")
        echo "$(median < "$pages") $(awk -v a="$after" -v b="$before" -v n="$PAGES" \
                                        'BEGIN { printf "%.1f", 1000 * (a - b) / n }')" >> "$rounds"
    done
    grep -o "<span id='contact-count'>[^<]*</span>" "$WORK/page-$label.html" >&2 || true
    printf '%-8s probes beside the import: median %s ms, longest %s ms (%d)\n' "$label" "$(median < "$probes")" \
           "$(longest < "$probes")" "$(wc -l < "$probes")"
    sort -g "$rounds" | awk -v label="$label" '
        { line = line sprintf("  %s ms (CPU %s ms)", $1, $2); t[NR] = $1 }
        END { printf "%-8s page, each round:%s; median round %s ms\n", label, line, t[int((NR + 1) / 2)] }'
    kill "$ENGINE_PID"
    wait "$ENGINE_PID" 2>/dev/null || true
    ENGINE_PID=""
}

echo "A book of $CONTACTS contacts, imported in one file; the Contacts page $PAGES times:"
run earlier "$WORK/earlier-build/bin" "$WORK/earlier"
run this "$BUILD/bin" "$ROOT"
