#!/usr/bin/env bash
# SMTP benchmark: builds smtp_bench in the Release tree and runs it against
# one aiosmtpd with every client: the SMTP module, Python's smtplib and
# Postfix's smtp-source on one connection each, and msmtp once per mail.
# aiosmtpd and msmtp come from scripts/deps.sh; smtp-source is taken from
# Debian's postfix package unpacked into the build tree, not installed
# (installing postfix would replace the exim4 the tests use, and start a
# mail system). Arguments go to smtp_bench (ZQ_BENCH_RUNS: runs of each,
# default 3; the server's times are noisy, more runs steady the medians).
#
#   bench/smtp/run.sh            (ZQ_BENCH_BUILD_DIR=<repo>/build-bench)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${ZQ_BENCH_BUILD_DIR:-$ROOT/build-bench}
source "$ROOT/scripts/deps.sh"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_SANITIZE=OFF \
      -DZQ_BUILD_TESTS=OFF -DZQ_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j3 --target smtp_bench >/dev/null

POSTFIX=$BUILD/postfix
if [ ! -x "$POSTFIX/usr/sbin/smtp-source" ]; then
    mkdir -p "$POSTFIX"
    (cd "$POSTFIX" && apt-get download postfix >/dev/null 2>"$POSTFIX/download.log" &&
        dpkg-deb -x postfix_*.deb . && rm -f postfix_*.deb) ||
        { echo "postfix could not be downloaded:" >&2; cat "$POSTFIX/download.log" >&2; exit 1; }
fi
# Its libraries stay beside it (the program looks for them in /usr/lib/postfix).
export ZQ_SMTP_SOURCE=$POSTFIX/usr/sbin/smtp-source
export LD_LIBRARY_PATH=$POSTFIX/usr/lib/postfix${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
exec "$BUILD/bench/smtp_bench" "$@"
