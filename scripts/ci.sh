#!/usr/bin/env bash
# The CI steps after `./make.sh test`: the formatting check, the clang build with the fuzz
# targets' seeds, the fuzz smoke run, and the ThreadSanitizer tests. Each step's time is
# printed; the first failing step ends the run.
set -euo pipefail
cd "$(dirname "$0")/.."

step() {
  local name=$1
  shift
  local start=$SECONDS
  echo "=== $name"
  "$@"
  echo "=== $name: $((SECONDS - start)) s"
}

step "formatting" bash scripts/ci-format.sh
step "clang build, fuzz seeds" bash scripts/ci-clang.sh
step "fuzz smoke run" bash scripts/ci-fuzz.sh
step "ThreadSanitizer tests" bash scripts/ci-tsan.sh
