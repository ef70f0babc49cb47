#!/bin/bash
# Builds the MIME parser's fuzz target with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer and runs it for a bounded time, seeded with the
# test messages of Libraries/Mime/tests/data.
#
# Usage: Libraries/Mime/fuzz/run.sh [seconds]     (default 60)
# Environment:
#   CXX          compiler (default clang++; libFuzzer comes with clang's runtime)
#   ZQ_FUZZ_DIR  work directory for objects, corpus and crash artifacts
#                (default: a new directory under /tmp)
# Exit status: 0 when the target ran its time without a finding.
set -euo pipefail

secs=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=${ZQ_FUZZ_DIR:-$(mktemp -d /tmp/zq-fuzz-mime.XXXXXX)}
cxx=${CXX:-clang++}
jobs=$(nproc 2>/dev/null || echo 2)

source "$root/scripts/fuzz_lib.sh"
zq_fuzz_archive libzq_mime_fuzz.a Base Trace External/IConv External/Regexp Libraries/Mime
"$cxx" "${cflags[@]}" -fsanitize=fuzzer "$here/fuzz_mime.cpp" "$work/libzq_mime_fuzz.a" \
    -lpthread -ldl -o "$work/fuzz_mime"

# Seeds: every fixture behind a few mode bytes (see fuzz_mime.cpp: bit 2
# email mode, bits 3-5 address, date and line callbacks, bits 6-7 chunk
# size).
for f in "$root/Libraries/Mime/tests/data"/*.eml; do
    name=$(basename "$f" .eml)
    for mode in 38 7c b9 f8; do
        { printf "\\x$mode"; cat "$f"; } > "$work/corpus/$name-$mode"
    done
done
cat > "$work/mime.dict" <<'DICT'
"\x0d\x0a"
"\x0d\x0a\x0d\x0a"
"\x0d\x0a.\x0d\x0a"
"--"
"Content-Type: "
"multipart/mixed; boundary="
"message/rfc822"
"application/octet-stream"
"Content-Transfer-Encoding: "
"base64"
"quoted-printable"
"Content-Disposition: attachment; filename="
"form-data; name="
"Content-ID: <"
"Subject: "
"From: "
"Date: "
"=?UTF-8?B?"
"=?ISO-8859-1?Q?"
"?="
DICT

echo "fuzz: mime for $secs s"
if ! "$work/fuzz_mime" -max_total_time="$secs" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/artifacts/mime-" -dict="$work/mime.dict" \
        "$work/corpus"; then
    echo "fuzz: mime FAILED (artifacts in $work/artifacts)"
    exit 1
fi
