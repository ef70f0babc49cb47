#!/bin/bash
# Builds the fuzz targets of the SMS-DELIVER reader, the UCP result-frame
# reader and the HTTP head codec with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs each for a bounded time from a small seed corpus.
#
# Usage: Base/fuzz/run.sh [seconds]     (seconds per target, default 60)
# Environment:
#   CXX          compiler (default clang++; libFuzzer comes with clang's runtime)
#   ZQ_FUZZ_DIR  work directory for objects, corpora and crash artifacts
#                (default: a new directory under /tmp)
# Exit status: 0 when every target ran its time without a finding.
set -euo pipefail

secs=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${ZQ_FUZZ_DIR:-$(mktemp -d /tmp/zq-fuzz.XXXXXX)}
cxx=${CXX:-clang++}
jobs=$(nproc 2>/dev/null || echo 2)

dirs=(Base Trace External/IConv External/Regexp)
includes=()
for d in "${dirs[@]}"; do includes+=("-I$root/$d"); done
cflags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -DZQ_BUILDING_ENGINE=1
        -fsanitize=address,undefined -fno-sanitize-recover=all "${includes[@]}")

mkdir -p "$work/obj" "$work/artifacts"
echo "fuzz: work directory $work"

# The foundation sources go into one archive, so that each target links only
# what it uses.
sources=()
for d in "${dirs[@]}"; do
    for f in "$root/$d"/*.cpp; do [ -e "$f" ] && sources+=("$f"); done
done
export cxx work
printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -I{} sh -c '
    src="$1"; shift
    obj="$work/obj/$(echo "$src" | tr / _).o"
    "$cxx" "$@" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
' _ {} "${cflags[@]}"
rm -f "$work/libzq_foundation.a"
ar rcs "$work/libzq_foundation.a" "$work"/obj/*.o

for t in sms_deliver ucp_response http_head; do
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

# First byte: values-buffer size (0xFF: the server's 4096 bytes); then the
# head.
http_seed() { # name size text
    mkdir -p "$work/corpus/http_head"
    printf '%b%b' "\\x$2" "$3" > "$work/corpus/http_head/$1"
}
http_seed get FF 'GET /shared/a%20b.html?session=1&x HTTP/1.1\r\nHost: h\r\nAccept: text/*;q=0.5, */*\r\nCookie: a=1; VKSE=ABC\r\n\r\n'
http_seed post FF 'POST http://h:80/p HTTP/1.0\r\nContent-Type: text/plain; charset="utf-8"\r\nContent-Length: 3\r\nAuthorization: Basic YTpi\r\n\r\nabc'
http_seed connect 20 'CONNECT host:443 HTTP/1.1\n\n'
http_seed small 04 'OPTIONS * HTTP/1.1\r\nAccept: a\r\nAccept: b\r\n\r\n'
http_seed status FF 'HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=x\r\nSet-Cookie: a=b\r\n\r\n'
cat > "$work/http.dict" <<'DICT'
"\x0d\x0a"
"\x0d\x0a\x0d\x0a"
" HTTP/1.1"
" HTTP/1.0"
"GET "
"HEAD "
"CONNECT "
"OPTIONS "
"http://"
"device:"
"%00"
"%2F"
"Host: "
"Accept: "
"Cookie: "
"Content-Type: "
"Content-Length: "
"Authorization: Basic "
";q="
"charset="
"boundary="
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
run http_head 4200 -dict="$work/http.dict"
exit $status
