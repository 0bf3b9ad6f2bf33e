#!/usr/bin/env bash
# Configures a build folder of the project: cmake -S <project> -B <folder> [cmake options...],
# quietly (errors still show).
#   bash scripts/configure.sh <build folder> [cmake options...]
#
# The generator is chosen when the folder is configured, not before: a new folder gets Ninja
# when ninja is installed by then (scripts/install-deps.sh installs it), else Unix Makefiles, or
# $CMAKE_GENERATOR when that is set. A folder configured before keeps the generator it has, so a
# folder first made with Unix Makefiles (a first run before ninja was installed) goes on working
# once ninja is there. OSTV_SOURCE_DIR names another project to configure (the scripts' tests).
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: configure.sh <build folder> [cmake options...]" >&2
  exit 2
fi
source_dir=${OSTV_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
build=$1
shift
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && [ -z "${CMAKE_GENERATOR:-}" ] &&
   command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
cmake -S "$source_dir" -B "$build" "${generator[@]}" "$@" >/dev/null
