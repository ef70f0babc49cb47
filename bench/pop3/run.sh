#!/usr/bin/env bash
# POP3 fetch benchmark, this build beside earlier ones: the mail module's
# CPU per mail (median of the runs, pop3_bench's own measure) when it
# fetches a mailbox of distinct mails (MAILS, default 3000), and, with
# ONE_ID (default "500,8000"), the first run over heads-only mails that
# all carry one id (ZQ_POP3_BENCH_ONE_ID=1: Dovecot gives each mail's
# X-UIDL as its id). Each earlier build (EARLIER, commits; default the
# build before the file store's records and 8794f44) is checked out into a
# worktree of its own and built there with this tree's bench source (the
# bench calls the engine's public interface alone), so both sides run the
# same bench. Goals: distinct mails at most 1.1 times the module CPU per
# mail of the build before the records; mails of one id at 8000 at most
# twice the CPU per mail at 500.
#
#   bench/pop3/run.sh   (MAILS=3000 ONE_ID=500,8000 ZQ_BENCH_RUNS=3
#                        EARLIER="7cecd95 8794f44"
#                        ZQ_BENCH_BUILD_DIR=<repo>/build-bench-pop3)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
MAILS=${MAILS:-3000}
ONE_ID=${ONE_ID:-500,8000}
EARLIER=${EARLIER:-7cecd95 8794f44}
BUILD=${ZQ_BENCH_BUILD_DIR:-$ROOT/build-bench-pop3}
export ZQ_BENCH_RUNS=${ZQ_BENCH_RUNS:-3}

source "$ROOT/scripts/deps.sh"

WORK=$(mktemp -d /tmp/zq_pop3_bench.XXXXXX)
cleanup() {
    for c in $EARLIER; do git -C "$ROOT" worktree remove --force "$WORK/tree-$c" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# Builds the tree's pop3_bench into its build folder (Release).
build() {
    local tree=$1 out=$2
    cmake -S "$tree" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_SANITIZE=OFF -DZQ_BUILD_TESTS=OFF \
          -DZQ_BUILD_BENCH=ON >/dev/null
    cmake --build "$out" -j3 --target pop3_bench >/dev/null
}

# The module's CPU per mail of each size of a run's output.
cpu() {
    awk '/ mails, CPU/ { size = $1 } /CPU per mail: the module/ { printf "%s %s\n", size, $6 }'
}

# One build: distinct mails, then mails of one id; "<label> <kind> <size> <ms>" lines.
run() {
    local label=$1 bin=$2
    ZQ_POP3_BENCH_MAILS=$MAILS "$bin" --benchmark_min_time=0 2>/dev/null | cpu |
        while read -r size ms; do echo "$label distinct $size $ms"; done
    ZQ_POP3_BENCH_ONE_ID=1 ZQ_POP3_BENCH_MAILS=$ONE_ID "$bin" --benchmark_min_time=0 2>/dev/null | cpu |
        while read -r size ms; do echo "$label one-id $size $ms"; done
}

build "$ROOT" "$BUILD"
results=$WORK/results
run this "$BUILD/bench/pop3_bench" >> "$results"
for c in $EARLIER; do
    git -C "$ROOT" worktree add --detach "$WORK/tree-$c" "$c" >/dev/null 2>&1
    cp "$ROOT/bench/pop3/pop3_bench.cpp" "$WORK/tree-$c/bench/pop3/pop3_bench.cpp"
    cp "$ROOT/modules/Email/tests/dovecot.h" "$WORK/tree-$c/modules/Email/tests/dovecot.h"
    build "$WORK/tree-$c" "$WORK/build-$c"
    run "$c" "$WORK/build-$c/bench/pop3_bench" >> "$results"
done

echo "The mail module's CPU per mail (ms, median of $ZQ_BENCH_RUNS runs):"
awk '{ printf "  %-8s %-9s %6s mails  %s\n", $1, $2, $3, $4 }' "$results"
awk -v mails="$MAILS" '
    $2 == "distinct" && $3 == mails { cpu[$1] = $4 }
    $1 == "this" && $2 == "one-id" { one[$3] = $4; if (!first) first = $3; last = $3 }
    END {
        for (b in cpu) if (b != "this" && cpu[b] > 0)
            printf "  distinct %s mails: this / %s %.2f (goal at most 1.10 against the build before the records)\n",
                   mails, b, cpu["this"] / cpu[b]
        if (one[first] > 0)
            printf "  one id, this build: %s mails / %s mails per mail %.2f (goal at most 2.00)\n",
                   last, first, one[last] / one[first]
    }' "$results"
