#!/usr/bin/env bash
# Feeds benchmark: the instructions the feed reader spends on feeds that
# declare ISO-8859-1 and are written in windows-1252, which this build
# reads as windows-1252, beside an earlier build reading the same feeds
# (EARLIER, a commit; default f0f3ea8^, the build before such feeds were
# read as windows-1252, which read them as ISO-8859-1). The instructions
# are counted by callgrind (valgrind --tool=callgrind, in the parse alone),
# which gives the same counts on a busy machine. bench/feeds/feeds.py writes
# the feeds by Python's cp1252 codec: a fetch of 1,000 items with long
# descriptions (about 6.3 MB) and a short one (20 items, about 14 KB).
# bench/feeds/feed_bench parses a feed as the feed account does (1 MiB
# pieces, then the body's end), by a new reader each time: once in a fresh
# process (what the first feed of a process costs, with what a process sets
# up once), and PARSES times in one process, of which the parses after the
# first are the cost of each further fetch ((PARSES runs - 1 run) /
# (PARSES - 1)). Both builds must read the same items. Prints each build's
# instructions per parse and the ratio of this build to the earlier one;
# fails when a ratio is over 1.05.
#
# The earlier build is checked out into a worktree of its own beside the
# build folder and built there with this tree's bench program (which uses
# the feed reader's interface alone), so both sides run the same program.
#
#   bench/feeds/run.sh   (PARSES=4 EARLIER=f0f3ea8^ ZQ_BENCH_BUILD_DIR=<repo>/build-bench-feeds)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
PARSES=${PARSES:-4}
EARLIER=${EARLIER:-f0f3ea8^}
BUILD=${ZQ_BENCH_BUILD_DIR:-$ROOT/build-bench-feeds}
GOAL=1.05

ZQ_EXTRA_PACKAGES="${ZQ_EXTRA_PACKAGES:-} valgrind"
source "$ROOT/scripts/deps.sh"

[ "$PARSES" -ge 2 ] || { echo "PARSES must be 2 or more" >&2; exit 2; }
WORK=$(mktemp -d /tmp/zq_feeds_bench.XXXXXX)
# The earlier tree at one place, so that the compiler cache serves its
# objects again on the next run.
EARLIER_TREE=$BUILD/earlier-tree
cleanup() {
    git -C "$ROOT" worktree remove --force "$EARLIER_TREE" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# Builds the tree's feed_bench into its build folder (Release).
build() {
    local tree=$1 out=$2
    cmake -S "$tree" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_SANITIZE=OFF -DZQ_BUILD_TESTS=OFF \
          -DZQ_BUILD_BENCH=ON >/dev/null
    cmake --build "$out" -j3 --target feed_bench >/dev/null
}

build "$ROOT" "$BUILD"
git -C "$ROOT" worktree remove --force "$EARLIER_TREE" 2>/dev/null || true
rm -rf "$EARLIER_TREE"
git -C "$ROOT" worktree add --detach "$EARLIER_TREE" "$EARLIER" >/dev/null 2>&1
mkdir -p "$EARLIER_TREE/bench/feeds"
cp "$ROOT/bench/feeds/feed_bench.cpp" "$ROOT/bench/feeds/CMakeLists.txt" "$EARLIER_TREE/bench/feeds/"
grep -q "add_subdirectory(feeds)" "$EARLIER_TREE/bench/CMakeLists.txt" ||
    echo "add_subdirectory(feeds)" >> "$EARLIER_TREE/bench/CMakeLists.txt"
build "$EARLIER_TREE" "$BUILD/earlier"

python3 "$ROOT/bench/feeds/feeds.py" "$WORK"

# The instructions of a build's bench parsing the feed N times in one
# process (those of the parses alone); what it read into $WORK/read-<label>.
instructions() {
    local label=$1 bin=$2 feed=$3 n=$4
    local out=$WORK/callgrind-$label
    valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*parseFeed*' \
        "$bin" "$feed" "$n" > "$WORK/read-$label" 2> "$WORK/valgrind-$label.log" ||
        { cat "$WORK/valgrind-$label.log" "$WORK/read-$label" >&2; exit 1; }
    awk '/^summary:/ { print $2 }' "$out"
}

results=$WORK/results
for feed in long short; do
    for side in this earlier; do
        if [ $side = this ]; then bin=$BUILD/bench/feed_bench; else bin=$BUILD/earlier/bench/feed_bench; fi
        one=$(instructions "$side-$feed-1" "$bin" "$WORK/$feed.rss" 1)
        all=$(instructions "$side-$feed-n" "$bin" "$WORK/$feed.rss" "$PARSES")
        echo "$feed $side $one $(( (all - one) / (PARSES - 1) ))" >> "$results"
    done
    # The same items, the same work.
    if [ "$(sed 's/, [0-9]* bytes of text//' "$WORK/read-this-$feed-n")" != \
         "$(sed 's/, [0-9]* bytes of text//' "$WORK/read-earlier-$feed-n")" ]; then
        echo "the builds read the $feed feed otherwise:" >&2
        cat "$WORK/read-this-$feed-n" "$WORK/read-earlier-$feed-n" >&2
        exit 1
    fi
    echo "$feed.rss: $(stat -c %s "$WORK/$feed.rss") bytes, $(head -n 1 "$WORK/read-this-$feed-n" | sed 's/^parse 1: //')"
done

echo "Instructions per parse, this build beside $EARLIER (goal: this / earlier at most $GOAL):"
awk -v goal="$GOAL" '
    { fresh[$1, $2] = $3; again[$1, $2] = $4 }
    function row(feed, kind, t, e,   r) {
        r = t / e
        printf "  %-5s %-19s this %12d  earlier %12d  this / earlier %.3f%s\n",
               feed, kind, t, e, r, r <= goal ? "" : "  MISSED"
        return r <= goal
    }
    END {
        ok = 1
        split("long short", feeds)
        for (i = 1; i <= 2; i++) {
            ok = row(feeds[i], "fresh process", fresh[feeds[i], "this"], fresh[feeds[i], "earlier"]) && ok
            ok = row(feeds[i], "each further parse", again[feeds[i], "this"], again[feeds[i], "earlier"]) && ok
        }
        exit ok ? 0 : 1
    }' "$results"
