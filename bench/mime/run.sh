#!/usr/bin/env bash
# MIME parsing benchmark: this system's parser beside GMime 3 on the same
# corpus (Libraries/Mime/tests/data), Release build without sanitizers in a
# build directory of its own. Arguments go to the benchmark program.
#
#   bench/mime/run.sh            (ZQ_BENCH_BUILD_DIR=<repo>/build-bench)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${ZQ_BENCH_BUILD_DIR:-$ROOT/build-bench}

ZQ_EXTRA_PACKAGES="${ZQ_EXTRA_PACKAGES:-} libgmime-3.0-dev"
source "$ROOT/scripts/deps.sh"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_SANITIZE=OFF \
      -DZQ_BUILD_TESTS=OFF -DZQ_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target mime_bench >/dev/null
"$BUILD/bench/mime_bench" "$@"
