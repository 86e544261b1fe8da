#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libraries, the supervisor and the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan and runs every test there. Any
# sanitizer report fails the run: one in a test binary, and one in a process
# a test starts (the supervisor run inside namespaces, a death-test child),
# whatever that test does with the process's exit status and standard error.
set -eu
cd "$(dirname "$0")/.."

build=${SANITIZE_BUILD_DIR:-build-asan}
cmake -S . -B "$build" -DBUILD_TESTING=ON -DFENCELOOM_SANITIZE=ON -DFENCELOOM_BENCH=OFF
cmake --build "$build" -j"$(nproc)"

# Every sanitized process writes its reports to a file of its own here
# (log_path adds the pid), so a report cannot be lost in a stream that a test
# captures and throws away. The directory sits in the build tree, which no
# test mounts over.
reports="$(pwd)/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"

# exitcode: a status that no fenceloom process (0, 101) and no gtest binary
# (1) uses, so a test that checks a status fails on a report and says why.
# The leak check runs at every normal exit; the fatal stop ends with _exit,
# which skips it, so leaks are judged on the paths that return from main.
#
# With g++ the undefined-behaviour runtime is a library of its own: it prints
# its message to standard error whatever its log_path says, and on its first
# report it resets the report path it shares with AddressSanitizer to that
# log_path, so both must name the same place. It then ends the process with
# abort(), which handle_abort turns into an AddressSanitizer report in that
# place, stack of the undefined behaviour included.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=86:handle_abort=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/report"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/report"

status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$(nproc)" || status=$?

# A process that overrides the options above would report on standard error
# instead; ctest keeps every test's full output in this log.
log="$build/Testing/Temporary/LastTest.log"
if [ -f "$log" ] && grep -E 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: (Address|Undefined|Leak)' "$log"; then
    echo "sanitize.sh: sanitizer report in the test output ($log)" >&2
    status=1
fi
for report in "$reports"/*; do
    [ -e "$report" ] || continue
    echo "sanitize.sh: sanitizer report $report:" >&2
    cat "$report" >&2
    status=1
done

if [ "$status" -eq 0 ]; then
    echo "sanitize.sh: all tests passed with no sanitizer report"
fi
exit "$status"
