#!/usr/bin/env bash
# Fax benchmark: SFF decoding and JPEG encoding beside sfftobmp on the same
# files (Libraries/Fax/tests/data), Release build without sanitizers in a
# build directory of its own. Arguments go to the benchmark program.
#
#   bench/fax/run.sh            (ZQ_BENCH_BUILD_DIR=<repo>/build-bench)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${ZQ_BENCH_BUILD_DIR:-$ROOT/build-bench}

ZQ_EXTRA_PACKAGES="${ZQ_EXTRA_PACKAGES:-} sfftobmp"
source "$ROOT/scripts/deps.sh"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_SANITIZE=OFF \
      -DZQ_BUILD_TESTS=OFF -DZQ_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target fax_bench >/dev/null
"$BUILD/bench/fax_bench" "$@"
