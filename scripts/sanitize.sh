#!/bin/sh
# Builds the libraries, the supervisor and the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan and runs every test there. Any
# sanitizer report fails the run: one in a test binary, and one in a process
# a test starts (the supervisor run inside namespaces, a death-test child),
# whatever that test does with the process's exit status and standard error.
set -eu
cd "$(dirname "$0")/.."

build=${SANITIZE_BUILD_DIR:-build-asan}
cmake -S . -B "$build" -DFENCELOOM_SANITIZE=ON -DFENCELOOM_BENCH=OFF
cmake --build "$build" -j"$(nproc)"

# Every sanitized process writes its reports to a file of its own here
# (log_path adds the pid), so a report cannot be lost in a stream a test
# captures and discards. The directory sits in the build tree, which no test
# mounts over.
reports="$(pwd)/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"

# exitcode: a status no fenceloom process uses (0, 101) and gtest does not
# (1), so a test that checks a status also fails on a report and says why.
# The leak check runs at every normal exit; the fatal stop ends with _exit,
# which skips it by design, so leaks are judged on the paths that return.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=86:log_path=$reports/ubsan"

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
