#!/bin/bash
# Builds the configuration reader's fuzz target with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer and runs it for a bounded
# time from a small seed corpus.
#
# Usage: Libraries/Config/fuzz/run.sh [seconds]     (default 60)
# Environment:
#   CXX          compiler (default clang++; libFuzzer comes with clang's runtime)
#   ZQ_FUZZ_DIR  work directory for objects, corpus and crash artifacts
#                (default: a new directory under /tmp)
# Exit status: 0 when the target ran its time without a finding.
set -euo pipefail

secs=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=${ZQ_FUZZ_DIR:-$(mktemp -d /tmp/zq-fuzz-config.XXXXXX)}
cxx=${CXX:-clang++}
jobs=$(nproc 2>/dev/null || echo 2)

source "$root/scripts/fuzz_lib.sh"
zq_fuzz_archive libzq_config_fuzz.a Base Trace External/IConv External/Regexp Libraries/Lang Libraries/Config
"$cxx" "${cflags[@]}" -fsanitize=fuzzer "$here/fuzz_config.cpp" "$work/libzq_config_fuzz.a" \
    -lexpat -lpthread -ldl -o "$work/fuzz_config"

seed() { printf '%s' "$2" > "$work/corpus/$1"; }
seed plain "<?xml version='1.0' encoding='UTF-8' ?>
<configuration>
   <engine>
      <http>
         <listen_port type='int' value='8080'/>
         <listen_address type='string' value='0.0.0.0'/>
      </http>
   </engine>
</configuration>
"
seed unreadable "<configuration><a><b type='bool' value='yes'/><i type='int' value='1e3'/><k value='9'/><n type='int'/></a></configuration>"
seed wide "<configuration><w type='wstring' value='caf&#233; &lt;&amp;&gt;'/><f type='float' value='1'><g/></f></configuration>"
seed root "<settings><configuration/></settings>"
cat > "$work/config.dict" <<'DICT'
"<configuration>"
"</configuration>"
" type='bool'"
" type='int'"
" type='string'"
" type='wstring'"
" value='"
"/>"
DICT

status=0
if ! "$work/fuzz_config" -max_total_time="$secs" -max_len=4096 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/config-" -dict="$work/config.dict" "$work/corpus"; then
    echo "fuzz: config FAILED (artifacts in $work/artifacts)"
    status=1
fi
exit $status
