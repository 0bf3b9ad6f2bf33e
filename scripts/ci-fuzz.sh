#!/usr/bin/env bash
# Smoke run of every fuzz target of a fuzz build (scripts/ci-clang.sh): each runs for
# FUZZ_SECONDS (default 45) from its seed corpus, several at once (FUZZ_PARALLEL, default the
# number of cores). Fails when any target reports a finding (crash, sanitizer report, leak,
# time-out of one input, memory limit); its log and the input that did it stay in
# <build>/fuzz-out/<target>/.
#   bash scripts/ci-fuzz.sh [build folder]      (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/fuzz}" && pwd)
seconds=${FUZZ_SECONDS:-45}
parallel=${FUZZ_PARALLEL:-$(nproc)}
out="$build/fuzz-out"

shopt -s nullglob
confs=("$build"/fuzz/*.conf)
if [ ${#confs[@]} -eq 0 ]; then
  echo "ci-fuzz.sh: no fuzz targets in $build (configure it with scripts/ci-clang.sh)" >&2
  exit 1
fi
rm -rf "$out"
mkdir -p "$out"

# One target: new inputs go to a corpus folder of the run's own, never into the seed folder.
run_one() {
  local conf=$1 build=$2 out=$3 seconds=$4
  local name corpus max_len dir status
  name=$(basename "$conf" .conf)
  corpus=$(sed -n 's/^corpus=//p' "$conf")
  max_len=$(sed -n 's/^max_len=//p' "$conf")
  dir="$out/$name"
  mkdir -p "$dir/corpus"
  status=0
  "$build/bin/$name" -max_total_time="$seconds" -max_len="$max_len" -timeout=25 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/" \
    "$dir/corpus" "$corpus" >"$dir/log" 2>&1 || status=$?
  local stats
  stats=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$dir/log" | tail -1 | sed 's/^#//')
  if [ "$status" -eq 0 ]; then
    printf 'ok    %-42s %s\n' "$name" "$stats"
  else
    printf 'FAIL  %-42s exit %s, log %s\n' "$name" "$status" "$dir/log"
    touch "$dir/failed"
  fi
}
export -f run_one

printf '%s\n' "${confs[@]}" |
  xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$build" "$out" "$seconds"

failed=("$out"/*/failed)
if [ ${#failed[@]} -ne 0 ]; then
  for f in "${failed[@]}"; do
    dir=$(dirname "$f")
    echo "== $(basename "$dir"): last lines of its log"
    tail -40 "$dir/log"
  done
  echo "fuzz smoke run: ${#failed[@]} of ${#confs[@]} targets found something"
  exit 1
fi
echo "fuzz smoke run: ${#confs[@]} targets, ${seconds} s each, no finding"
