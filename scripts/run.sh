#!/usr/bin/env bash
# Installs what is missing, builds and runs the service in the console on its
# embedded defaults. Arguments are passed to the service host.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

BUILD=${ZQ_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_BUILD_TESTS=OFF
cmake --build "$BUILD" -j "$(nproc)"
if [ -x "$BUILD/bin/qvl" ]; then
  exec "$BUILD/bin/qvl" -d "$@"
fi
echo "built $BUILD/bin/libzq_engine.so; the service host is not part of this build yet"
