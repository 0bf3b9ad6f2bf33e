#!/usr/bin/env bash
# Runs the setup program from a build folder, against the local stand-in peers.
set -euo pipefail
build=${1:-build/release}
exe="$build/bin/ostravel-setup"
if [ ! -x "$exe" ]; then
  echo "run.sh: $exe was not built" >&2
  exit 1
fi
exec "$exe" "${@:2}"
