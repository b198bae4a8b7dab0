#!/usr/bin/env bash
# Builds the fuzz targets with clang into build/fuzz, replays every saved
# crash under fuzz/regressions/<target>/, then fuzzes each target briefly
# from a scratch copy of its seed corpus (the repository's corpus is never
# grown). Passes with a message when clang is not installed.
#   tests/fuzz_smoke.sh [SECONDS]   (default 5 per target)
set -u
shopt -s nullglob
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-${FUZZ_SECONDS:-5}}"
jobs="${FUZZ_JOBS:-2}"
build="$root/build/fuzz"

if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz smoke skipped: clang++ is not installed"
    exit 0
fi
cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 1
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }

scratch="$(mktemp -d /tmp/zubfuzzsmoke.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
failed=0
passed=0
for source in "$root"/fuzz/*.cpp; do
    target="$(basename "$source" .cpp)"
    binary="$build/fuzz_$target"
    regressions=("$root/fuzz/regressions/$target"/*)
    if [ "${#regressions[@]}" -gt 0 ]; then
        if ! "$binary" -rss_limit_mb=2048 "${regressions[@]}" >"$scratch/$target.replay.log" 2>&1; then
            echo "FAIL $target: a saved crash input fails again"
            tail -40 "$scratch/$target.replay.log"
            failed=$((failed + 1))
            continue
        fi
    fi
    mkdir -p "$scratch/$target" "$scratch/artifacts"
    cp "$root/fuzz/corpus/$target"/* "$scratch/$target/" 2>/dev/null
    if "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        -artifact_prefix="$scratch/artifacts/$target-" "$scratch/$target" >"$scratch/$target.log" 2>&1; then
        runs="$(grep -o '^Done [0-9]* runs' "$scratch/$target.log" | grep -o '[0-9]*')"
        echo "ok   $target: ${runs:-?} runs in ${seconds}s, replayed ${#regressions[@]} saved input(s)"
        passed=$((passed + 1))
    else
        echo "FAIL $target: the fuzzer found a fault"
        grep -E 'ERROR|SUMMARY|Test unit written' "$scratch/$target.log" | head -5
        tail -40 "$scratch/$target.log"
        for crash in "$scratch/artifacts/$target-"*; do
            [ -e "$crash" ] && echo "input (base64): $(base64 -w0 "$crash")"
        done
        failed=$((failed + 1))
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
