#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer targets with clang in build-fuzz and runs each one for
# FUZZ_SECONDS seconds (30 by default), starting from its seed corpus in
# fuzz/corpus. A crash, a broken invariant, a sanitizer report, a leak or an
# input that takes over 10 s fails the run; the input that did it is left in
# build-fuzz/fuzz-artifacts for replay (run the target with the file as its
# only argument). New inputs the fuzzer finds collect in build-fuzz/fuzz-corpus,
# so each run goes on where the last one stopped; the seeds are only read.
set -eu
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
build=${FUZZ_BUILD_DIR:-build-fuzz}

# clang 16: the first Debian clang whose front end has the builtin that
# libstdc++'s std::source_location needs.
CC=${FUZZ_CC:-clang-16} CXX=${FUZZ_CXX:-clang++-16} \
    cmake -S . -B "$build" -DFENCELOOM_FUZZ=ON -DFENCELOOM_SANITIZE=ON \
    -DBUILD_TESTING=OFF -DFENCELOOM_BENCH=OFF
cmake --build "$build" -j"$(nproc)" --target fuzz_decode_request_line fuzz_settings_from_text fuzz_read_line \
    fuzz_include_policy

mkdir -p "$build/fuzz-artifacts"
status=0
for target in decode_request_line settings_from_text read_line include_policy; do
    # The line reader's inputs carry lines longer than its 8192-byte buffer.
    max_len=4096
    [ "$target" = read_line ] && max_len=16384
    dict=""
    [ -f "fuzz/$target.dict" ] && dict="-dict=fuzz/$target.dict"
    mkdir -p "$build/fuzz-corpus/$target"
    log="$build/fuzz-$target.log"
    # $dict is unquoted on purpose: when empty it must vanish.
    if "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$target-" $dict \
        "$build/fuzz-corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
        runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 runs in \2 s/p' "$log")
        reach=$(sed -n 's/.*DONE *\(cov: [0-9]*\).*\(corp: [^ ]*\).*/\1, \2/p' "$log")
        echo "fuzz.sh: $target: $runs ($reach), no failure"
    else
        echo "fuzz.sh: $target FAILED; the end of $log:" >&2
        tail -n 60 "$log" >&2
        status=1
    fi
done
exit "$status"
