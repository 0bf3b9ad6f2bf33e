#!/usr/bin/env bash
# Runs the setup program from a build folder, as it ships: the executable inside the bundle
# "Ostravel Setup.app", which reads its settings from the bundle's resources. Arguments after the
# build folder go to the program (e.g. --mode=launcher --locale=enUS). The run's log goes to
# $OSTV_LOG_FOLDER, by default the folder "logs" of the build folder.
#
# The program exits with 1 when its run ended on the error screen; that is an orderly end, so it
# is reported here and not turned into a failure of `make run`. Any other status passes through.
set -uo pipefail
build=${1:-build/release}
exe="$build/Ostravel Setup.app/Contents/MacOS/ostravel-setup"
if [ ! -x "$exe" ]; then
  echo "run.sh: $exe was not built" >&2
  exit 1
fi
export OSTV_LOG_FOLDER="${OSTV_LOG_FOLDER:-$(cd "$build" && pwd)/logs}"
echo "run.sh: logging to $OSTV_LOG_FOLDER" >&2
"$exe" "${@:2}"
status=$?
log=$(ls -t "$OSTV_LOG_FOLDER"/ostravel-*.log 2>/dev/null | head -n 1)
[ -n "$log" ] && echo "run.sh: this run's log: $log" >&2
if [ "$status" -eq 1 ]; then
  echo "run.sh: the setup program ended on its error screen" >&2
  exit 0
fi
exit "$status"
