# Sourced by the fuzz scripts (<component>/fuzz/run.sh). Expects root (the
# source tree), work (the work directory), cxx (the compiler) and jobs.
#
# zq_fuzz_archive <archive> <dir>...: compiles the sources of the source
# directories with libFuzzer's coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer into $work/<archive>, so that each target links
# only what it uses, and sets cflags (the same flags, for the targets).
zq_fuzz_archive() {
    local archive=$1 d f
    shift
    local includes=() sources=()
    for d in "$@"; do includes+=("-I$root/$d"); done
    cflags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -DZQ_BUILDING_ENGINE=1
            -fsanitize=address,undefined -fno-sanitize-recover=all "${includes[@]}")
    mkdir -p "$work/obj" "$work/artifacts" "$work/corpus"
    echo "fuzz: work directory $work"
    for d in "$@"; do
        for f in "$root/$d"/*.cpp; do [ -e "$f" ] && sources+=("$f"); done
    done
    export cxx work
    printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -I{} sh -c '
        src="$1"; shift
        obj="$work/obj/$(echo "$src" | tr / _).o"
        "$cxx" "$@" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
    ' _ {} "${cflags[@]}"
    rm -f "$work/$archive"
    ar rcs "$work/$archive" "$work"/obj/*.o
}
