#!/bin/sh
# Builds the fuzz targets into build-fuzz/ and runs each one for SECONDS
# seconds (default 60) on its seed corpus. New inputs go to
# build-fuzz/corpus/<target>/ (the seeds stay untouched); a crash is written
# to build-fuzz/crashes/<target>/ and makes the script exit non-zero.
#   fuzz/run.sh [SECONDS] [TARGET...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${QN_FUZZ_BUILD:-$root/build-fuzz}
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-"xml_reader reply_string reply_socket reply_chunked vorn_execute http_head http1 qlp_head url utf8 hex_decrypt serve_framing serve_session"}
jobs=${QN_FUZZ_JOBS:-8}

# The target list is reset, so that a build directory made before a target
# was added builds it too.
cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DQN_WERROR=ON -UQN_FUZZ_TARGETS \
    >/dev/null || exit 1
build_targets=
for t in $targets; do build_targets="$build_targets fuzz_$t"; done
# shellcheck disable=SC2086
cmake --build "$build" -j"$jobs" --target $build_targets || exit 1

status=0
for t in $targets; do
    corpus="$build/corpus/$t"
    crashes="$build/crashes/$t"
    mkdir -p "$corpus" "$crashes"
    # The session target takes the framing target's inputs.
    seeds="$here/corpus/$(echo "$t" | sed 's/^serve_session$/serve_framing/')"
    [ -d "$seeds" ] || seeds=
    case $t in
        xml_reader|reply_*|vorn_execute) dict="-dict=$here/dict/xml.dict" ;;
        http_head|http1|qlp_head|serve_*) dict="-dict=$here/dict/http.dict" ;;
        *) dict= ;;
    esac
    echo "== fuzz_$t for ${seconds}s"
    # shellcheck disable=SC2086
    if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
        "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$crashes/" -print_final_stats=1 $dict \
        "$corpus" $seeds >"$build/$t.log" 2>&1; then
        echo "!! fuzz_$t found a crash; see $build/$t.log and $crashes/"
        status=1
    fi
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/$t.log" | tr '\n' ' '
    echo
done
exit $status
