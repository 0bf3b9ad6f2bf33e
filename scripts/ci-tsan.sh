#!/usr/bin/env bash
# Builds the whole tree with ThreadSanitizer and runs every test of the suite with it. Any race
# report fails the run: the test that printed it fails (the sanitizer's exit code), and so does
# this script when any process the tests started (a stand-in peer, a helper program, the program
# itself) reported one, whether or not its test looked at how it ended.
#   bash scripts/ci-tsan.sh [build folder]      (default build/tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build/tsan}
jobs=${JOBS:-$(nproc)}

bash scripts/configure.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTV_TSAN=ON \
  -DOSTV_BENCH=OFF
cmake --build "$build" -j "$jobs"
cd "$build"

# Every instrumented process writes its reports to a file of its own here
# (tsan.<program>.<pid>), children included, so that none is lost in a test's captured output.
reports=$PWD/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
# Suppressions name only system libraries built without ThreadSanitizer (scripts/tsan.supp).
status=0
TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp log_path=$reports/tsan log_exe_name=1 ${TSAN_OPTIONS:-}" \
  ctest --output-on-failure -j "$jobs" || status=$?

# Only warnings (races, lock misuse, unsafe calls in signal handlers, ...) fail the run; a
# deadly signal the sanitizer reports is a crash test's victim ending as it should, and the test
# checks how it ended.
mapfile -t found < <(grep -rl 'WARNING: ThreadSanitizer:' "$reports" | sort)
if [ ${#found[@]} -gt 0 ]; then
  for report in "${found[@]}"; do
    echo "=== $report"
    cat "$report"
  done
  echo "ci-tsan.sh: ThreadSanitizer warned in ${#found[@]} process(es); the reports are in $reports" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
