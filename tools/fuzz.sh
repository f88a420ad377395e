#!/bin/sh
# Runs every fuzz target of a fuzzing build (the sanitizer build under clang)
# for a bounded time, all at once, and fails when one of them finds a crash,
# a leak, undefined behaviour or an input that takes too long.
#   tools/fuzz.sh <build dir> <seconds per target> [target ...]
# Each target starts from its seed corpus in fuzz/corpus/<name>/ (never
# written: what it finds goes to a temporary folder) with the dictionary
# fuzz/<name>.dict when there is one. A failing input is printed in base64;
# keep it in fuzz/corpus/<name>/ as a regression case, which the suite then
# replays.
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "$1" && pwd)
seconds="$2"
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

targets="$*"
if [ -z "$targets" ]; then
    for bin in "$build"/fuzz_*; do
        [ -x "$bin" ] && targets="$targets ${bin#"$build"/fuzz_}"
    done
fi
if [ -z "$targets" ]; then
    echo "no fuzz targets in $build (the fuzzing build is the sanitizer build under clang)" >&2
    exit 1
fi
if ! "$build/fuzz_$(echo $targets | cut -d' ' -f1)" -help=1 2>&1 | grep -q libFuzzer; then
    echo "the fuzz targets in $build are not libFuzzer programs (build with SANITIZE=1 under clang)" >&2
    exit 1
fi

for t in $targets; do
    mkdir -p "$work/$t/found" "$work/$t/crash"
    dict=""
    [ -f "fuzz/$t.dict" ] && dict="-dict=$root/fuzz/$t.dict"
    # Each runs in a folder of its own, for any file it writes.
    # shellcheck disable=SC2086
    ( cd "$work/$t" && exec "$build/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
        -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/$t/crash/" $dict \
        "$work/$t/found" "$root/fuzz/corpus/$t" ) > "$work/$t/log" 2>&1 &
    echo $! > "$work/$t/pid"
done

failed=0
for t in $targets; do
    wait "$(cat "$work/$t/pid")"
    rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log")
    if [ "$rc" -eq 0 ]; then
        echo "fuzz_$t: passed, ${runs:-0} runs in ${seconds} s"
        continue
    fi
    failed=1
    echo "fuzz_$t: FAILED (exit $rc) after ${runs:-?} runs; its log ends:"
    tail -n 60 "$work/$t/log" | sed 's/^/    /'
    for input in "$work/$t/crash"/*; do
        [ -f "$input" ] || continue
        echo "  failing input $(basename "$input") ($(wc -c < "$input") bytes), base64:"
        base64 "$input" | sed 's/^/    /'
    done
done
exit $failed
