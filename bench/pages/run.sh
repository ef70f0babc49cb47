#!/usr/bin/env bash
# Pages benchmark: the host's CPU time per request of the pages whose
# change forms hold what they showed, and of those forms' saves, this build
# beside an earlier one. Two service hosts ("qvl -d", Release builds, the
# stores, the database, the scripting module with each tree's default site,
# the CSV import with the shipped maps, the mail and SMTP modules; on the
# processors HOST_CPUS, when given) run side by side, and
# bench/pages/pages.py gives each a book of CONTACTS contacts, two accounts
# and RULES rules through the pages, then asks both in turn, for ROUNDS
# rounds of REQUESTS requests, for the Contacts page, the Rules page, and
# the saves of a contact's, an account's and a rule's change form. It
# prints each build's CPU ms per request (median round) and the ratio of
# this build to the earlier one (median and spread of the rounds). Goal:
# every ratio at most 1.10 beside the build before the change forms held
# what they showed (the default EARLIER).
#
# The earlier build (EARLIER, a commit) is checked out into a worktree of
# its own and built there (or EARLIER_TREE, a tree of it checked out
# already); THIS is the tree this script lies in.
#
#   bench/pages/run.sh   (CONTACTS=10000 RULES=50 REQUESTS=20 ROUNDS=7 PORT=18095 HOST_CPUS=
#                         EARLIER=1f38047 EARLIER_TREE= ZQ_BENCH_BUILD_DIR=<repo>/build-bench)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
export CONTACTS=${CONTACTS:-10000} RULES=${RULES:-50} REQUESTS=${REQUESTS:-20} ROUNDS=${ROUNDS:-7}
PORT=${PORT:-18095}
HOST_CPUS=${HOST_CPUS:-}
EARLIER=${EARLIER:-1f38047}
BUILD=${ZQ_BENCH_BUILD_DIR:-$ROOT/build-bench}

source "$ROOT/scripts/deps.sh"

WORK=$(mktemp -d /tmp/zq_pages_bench.XXXXXX)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    git -C "$ROOT" worktree remove --force "$WORK/earlier" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

MODULES="sqlite user account contact rule profile journal queue file js csv email smtp"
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
EARLIER_TREE=${EARLIER_TREE:-}
if [ -z "$EARLIER_TREE" ]; then
    EARLIER_TREE=$WORK/earlier
    git -C "$ROOT" worktree add --detach "$EARLIER_TREE" "$EARLIER" >/dev/null 2>&1
fi
build "$EARLIER_TREE" "$EARLIER_TREE/build-bench"

# One build's host, started with its own tree's site on the port; its
# process id in HOST_PID.
start() {
    local label=$1 bin=$2 tree=$3 port=$4
    local run=$WORK/run-$label
    mkdir -p "$run/mods" "$run/js" "$run/data" "$run/shared"
    cp "$bin/qvl" "$bin/libzq_engine.so" "$run/"
    for m in $MODULES; do cp "$bin/zq_${m}_mod.so" "$run/mods/"; done
    cp "$tree"/js/*.js "$run/js/"
    cp "$tree"/modules/CSV/maps/*.map "$run/"
    cat > "$run/qvl.cfg" <<CONF
<?xml version='1.0' encoding='UTF-8' ?>
<configuration>
 <engine>
  <http>
   <listen_port type='int' value='$port'/>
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
    (cd "$run" && exec ${HOST_CPUS:+taskset -c "$HOST_CPUS"} ./qvl -d -q -c "$run/qvl.cfg") \
        > "$WORK/engine-$label.log" 2>&1 &
    HOST_PID=$!
    PIDS+=("$HOST_PID")
    local i=0
    until [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/site.css")" = 200 ]; do
        i=$((i + 1))
        [ $i -gt 600 ] && { echo "the $label host does not answer" >&2; tail -n 20 "$WORK/engine-$label.log" >&2; exit 1; }
        sleep 0.1
    done
}

start this "$BUILD/bin" "$ROOT" "$PORT"
THIS_PID=$HOST_PID
start earlier "$EARLIER_TREE/build-bench/bin" "$EARLIER_TREE" $((PORT + 1))
EARLIER_PID=$HOST_PID
echo "A book of $CONTACTS contacts, $RULES rules; this build beside $EARLIER:"
python3 "$ROOT/bench/pages/pages.py" "this:$PORT:$THIS_PID" "earlier:$((PORT + 1)):$EARLIER_PID"
