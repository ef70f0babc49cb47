#!/bin/bash
# Builds the fuzz targets of the SMS-DELIVER reader and the UCP result-frame
# reader with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs each for a bounded time from a small seed corpus.
#
# Usage: Base/fuzz/run.sh [seconds]     (seconds per target, default 60)
# Environment:
#   CXX          compiler (default clang++; libFuzzer comes with clang's runtime)
#   ZQ_FUZZ_DIR  work directory for objects, corpora and crash artifacts
#                (default: a new directory under /tmp)
# Exit status: 0 when both targets ran their time without a finding.
set -euo pipefail

secs=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${ZQ_FUZZ_DIR:-$(mktemp -d /tmp/zq-fuzz.XXXXXX)}
cxx=${CXX:-clang++}
jobs=$(nproc 2>/dev/null || echo 2)

source "$root/scripts/fuzz_lib.sh"
zq_fuzz_archive libzq_foundation.a Base Trace External/IConv External/Regexp

for t in sms_deliver ucp_response; do
    "$cxx" "${cflags[@]}" -fsanitize=fuzzer "$here/fuzz_$t.cpp" "$work/libzq_foundation.a" \
        -lpthread -ldl -o "$work/fuzz_$t"
done

# Seeds: hex text, one file each.
seed() { # target name hex
    mkdir -p "$work/corpus/$1"
    printf "$(echo "$3" | sed 's/../\\x&/g')" > "$work/corpus/$1/$2"
}
# Service-centre address + TPDU, and TPDUs alone: plain, with a user-data
# header, UCS-2 (refused), alphanumeric originator (refused).
seed sms_deliver sca_plain 07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07
seed sms_deliver plain 040B916407281553F80000208062917314080AE8329BFD4697D9EC37
seed sms_deliver header 440B911346610089F6000020806291731408090500032A02019069
seed sms_deliver ucs2 040B911346610089F60008208062917314080400480069
seed sms_deliver alnum 040ED0D17A996D0FBBCB0000208062917314080CC8F71D14969741F977FD07
# First byte: error-buffer size; then the frame.
ucp_seed() { # name size text
    mkdir -p "$work/corpus/ucp_response"
    printf '%b%s' "\\x$2" "$3" > "$work/corpus/ucp_response/$1"
}
ucp_seed ack 40 '05/00046/R/51/A//0031612345678:010304120000/C4'
ucp_seed nack 10 '01/00034/R/51/N/02/Syntax error/DA'
ucp_seed framed 40 $'\x0201/00019/R/51/A//6E\x03'
ucp_seed operation 40 '01/00034/O/51/N/02/Syntax error/D7'
cat > "$work/ucp.dict" <<'DICT'
"/"
"\x02"
"\x03"
"/R/"
"/O/"
"/51/"
"/A/"
"/N/"
DICT

status=0
run() { # target max_len [extra...]
    local t=$1 len=$2
    shift 2
    echo "fuzz: $t for $secs s"
    if ! "$work/fuzz_$t" -max_total_time="$secs" -max_len="$len" -timeout=10 \
            -print_final_stats=1 -artifact_prefix="$work/artifacts/$t-" "$@" \
            "$work/corpus/$t"; then
        echo "fuzz: $t FAILED (artifacts in $work/artifacts)"
        status=1
    fi
}
run sms_deliver 512
run ucp_response 2048 -dict="$work/ucp.dict"
exit $status
