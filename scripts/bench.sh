#!/usr/bin/env bash
# Runs every benchmark program of a build folder. For the digests, `openssl speed` gives the
# reference figures: openssl speed -bytes 1048576 md5 sha1
set -euo pipefail
build=${1:-build/release}
shopt -s nullglob
found=0
for b in "$build"/bin/*_bench; do
  found=1
  echo "== $(basename "$b")"
  "$b"
done
[ "$found" = 1 ] || echo "bench.sh: no benchmarks in $build/bin"
