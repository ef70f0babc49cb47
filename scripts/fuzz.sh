#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer; target zq_fuzz of a build with ZQ_BUILD_FUZZ)
# and runs each from its seeds for a bounded time.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#   SECONDS  the time of the whole run (default 180): the targets run side by
#            side, as many at a time as there are cores, and share it out
#   TARGET   the targets to run (default: every one), named as in their
#            zq_fuzz_target line
# Environment:
#   ZQ_FUZZ_BUILD_DIR  build directory (default build-fuzz)
#   ZQ_FUZZ_DIR        work directory for the corpora, logs and crash
#                      artifacts (default: a new directory under /tmp)
# Exit status: 0 when every target ran its time without a finding.
set -euo pipefail
cd "$(dirname "$0")/.."

total=${1:-180}
shift || true
build=${ZQ_FUZZ_BUILD_DIR:-build-fuzz}
work=${ZQ_FUZZ_DIR:-$(mktemp -d /tmp/zq-fuzz.XXXXXX)}
cores=$(nproc 2>/dev/null || echo 2)

mkdir -p "$work"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZQ_BUILD_FUZZ=ON \
    -DZQ_BUILD_TESTS=OFF > "$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$build" --target zq_fuzz -j "$cores"

targets=()
if [ $# -gt 0 ]; then
    for t in "$@"; do targets+=("$build/fuzz/$t.target"); done
else
    targets=("$build"/fuzz/*.target)
fi
for t in "${targets[@]}"; do
    [ -f "$t" ] || { echo "fuzz: no target ${t##*/}"; exit 1; }
done

count=${#targets[@]}
slots=$((cores < count ? cores : count))
rounds=$(((count + slots - 1) / slots))
secs=$((total / rounds))
[ "$secs" -ge 1 ] || secs=1
echo "fuzz: $count targets, $slots at a time, $secs s each; work directory $work"

# The corpus of a target: its seeds, each behind every prefix byte when it
# has prefixes. libFuzzer adds what it finds to it.
corpus() {
    local dir=$work/corpus/$name seed p
    mkdir -p "$dir"
    for seed in "${seeds[@]}"; do
        if [ ${#prefixes[@]} -eq 0 ]; then
            cp "$seed" "$dir/"
        else
            for p in "${prefixes[@]}"; do
                { printf "\\x$p"; cat "$seed"; } > "$dir/$(basename "$seed")-$p"
            done
        fi
    done
}

run() { # target file
    local name exe seeds prefixes dict options
    # shellcheck source=/dev/null
    source "$1"
    corpus
    local args=(-max_total_time="$secs" -timeout=10 -print_final_stats=1
                -artifact_prefix="$work/artifacts/$name-" "${options[@]}")
    [ -z "$dict" ] || args+=(-dict="$dict")
    if "$exe" "${args[@]}" "$work/corpus/$name" > "$work/$name.log" 2>&1; then
        echo 0 > "$work/$name.status"
    else
        echo 1 > "$work/$name.status"
    fi
}

mkdir -p "$work/artifacts"
for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
    run "$t" &
done
wait

status=0
for t in "${targets[@]}"; do
    name=$(basename "$t" .target)
    if [ "$(cat "$work/$name.status" 2>/dev/null)" = 0 ]; then
        echo "fuzz: $name: $(grep -m1 '^stat::number_of_executed_units' "$work/$name.log" | awk '{print $2}') runs," \
             "$(ls "$work/corpus/$name" | wc -l) inputs in the corpus"
    else
        echo "fuzz: $name FAILED (log $work/$name.log, artifacts in $work/artifacts)"
        tail -50 "$work/$name.log"
        status=1
    fi
done
exit $status
