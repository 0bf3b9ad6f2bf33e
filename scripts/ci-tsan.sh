#!/usr/bin/env bash
# Builds the tests of core/, agent/, tools/ and the window (platform_appkit, gui_mac) with
# ThreadSanitizer and runs them. Any race report fails the test that printed it (the sanitizer's
# exit code).
#   bash scripts/ci-tsan.sh [build folder]      (default build/tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build/tsan}
jobs=${JOBS:-$(nproc)}

bash scripts/configure.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTV_TSAN=ON \
  -DOSTV_BENCH=OFF
mapfile -t targets < <(cmake --build "$build" --target help |
  grep -oE '^(\.\.\. )?((core|agent|tools)_[A-Za-z0-9_]+|platform_appkit|gui_mac)_tests' | sed 's/^\.\.\. //' | sort -u)
if [ ${#targets[@]} -eq 0 ]; then
  echo "ci-tsan.sh: no test targets found" >&2
  exit 1
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
cd "$build"
# Suppressions name only system libraries built without ThreadSanitizer (scripts/tsan.supp).
TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp ${TSAN_OPTIONS:-}" \
  ctest --output-on-failure -j "$jobs" -L '^((core|agent|tools)_|platform_appkit$|gui_mac$)'
