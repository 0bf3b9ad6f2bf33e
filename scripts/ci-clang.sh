#!/usr/bin/env bash
# Builds the whole tree with clang, instrumented for fuzzing (OSTV_FUZZ: coverage, ASan, UBSan),
# with every warning an error, and runs each fuzz target once over its seeds.
#   bash scripts/ci-clang.sh [build folder]      (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
jobs=${JOBS:-$(nproc)}

CC=clang CXX=clang++ bash scripts/configure.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTV_FUZZ=ON -DOSTV_BENCH=OFF -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" -L '^fuzz$'
