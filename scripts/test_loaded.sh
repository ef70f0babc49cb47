#!/usr/bin/env bash
# Runs every test the way a small, busy CI machine would: the test programs
# confined to two cores while stress-ng keeps four more cores' worth of work
# busy on the same two cores.
#   scripts/test_loaded.sh [ROUNDS] [ctest arguments...]
# ROUNDS (default 3) full runs in a row; the first failing round stops it.
# ZQ_LOADED_CPUS (default 0,1) names the cores, ZQ_LOADED_WORKERS (default 4)
# the stress workers, ZQ_LOADED_JOBS (default 4) the test programs run side by
# side, two a core as scripts/test.sh runs them. Builds with the sanitizers
# first, as scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
ZQ_EXTRA_PACKAGES="${ZQ_EXTRA_PACKAGES:-} stress-ng"
source scripts/deps.sh

ROUNDS=${1:-3}
[ $# -gt 0 ] && shift
CPUS=${ZQ_LOADED_CPUS:-0,1}
WORKERS=${ZQ_LOADED_WORKERS:-4}
JOBS=${ZQ_LOADED_JOBS:-4}
BUILD=${ZQ_TEST_BUILD_DIR:-build-test}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZQ_SANITIZE=ON -DZQ_BUILD_TESTS=ON -DZQ_WERROR=ON
cmake --build "$BUILD" -j "$(nproc)"

stress-ng --cpu "$WORKERS" --taskset "$CPUS" --timeout 0 --quiet &
STRESS=$!
trap 'kill "$STRESS" 2>/dev/null; wait "$STRESS" 2>/dev/null || true' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD"
for round in $(seq 1 "$ROUNDS"); do
  echo "== round $round of $ROUNDS on cores $CPUS beside $WORKERS stress workers, $JOBS tests at a time"
  start=$(date +%s)
  taskset -c "$CPUS" ctest --output-on-failure -j "$JOBS" "$@"
  echo "== round $round passed in $(( $(date +%s) - start )) s"
done
