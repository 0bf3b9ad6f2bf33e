#!/usr/bin/env bash
# Runs the setup program from a build folder, as it ships: the executable inside the bundle
# "Ostravel Setup.app", which reads its settings from the bundle's resources and finds its setup
# archive there (made at build time: the update agent's stand-in as Agent.app). Arguments after
# the build folder go to the program (e.g. --mode=launcher).
#
# The run meets the local stand-ins: the patch service's (patch-stub, started here on a free
# port of 127.0.0.1 and named with --patchurl) and the agent's (agent-sim, which the program
# installs from its setup archive and starts). Each run starts from an empty product family
# folder ($build/run/shared, with the preferences in $build/run/prefs), so the agent is
# installed every time. The run's log goes to $OSTV_LOG_FOLDER, by default the folder "logs" of
# the build folder; at the end the states the run went through and the desktop application's
# launch are printed from it.
#
# A setup run needs administrator rights (here: root). Run by another user, the program is
# started as the launcher's setup would start it (--processpath naming its own bundle), which
# checks folder permissions instead of asking for an elevated restart.
#
# The program exits with 1 when its run ended on the error screen; that is an orderly end, so it
# is reported here and not turned into a failure of `make run`. Any other status passes through.
set -uo pipefail
build=${1:-build/release}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "run.sh: no build folder ${1:-build/release}" >&2; exit 1; }
bundle="$build/Ostravel Setup.app"
exe="$bundle/Contents/MacOS/ostravel-setup"
stub="$build/bin/patch-stub"
for program in "$exe" "$stub"; do
  if [ ! -x "$program" ]; then
    echo "run.sh: $program was not built" >&2
    exit 1
  fi
done

run="$build/run"
rm -rf "$run"
mkdir -p "$run"
export OSTV_SHARED_DATA_DIR="$run/shared"
export OSTV_PREFERENCES_DIR="$run/prefs"
export OSTV_LOG_FOLDER="${OSTV_LOG_FOLDER:-$build/logs}"
echo "run.sh: logging to $OSTV_LOG_FOLDER" >&2

"$stub" --port-file="$run/patch.port" --idle-exit-ms=120000 >/dev/null 2>"$run/patch-stub.log" &
stub_pid=$!
trap 'kill "$stub_pid" 2>/dev/null; wait "$stub_pid" 2>/dev/null' EXIT
for _ in $(seq 1 100); do
  [ -s "$run/patch.port" ] && break
  sleep 0.05
done
if [ ! -s "$run/patch.port" ]; then
  echo "run.sh: the patch service's stand-in did not start" >&2
  exit 1
fi
patch_url="http://127.0.0.1:$(head -n 1 "$run/patch.port")"

extra=()
if [ "$(id -u)" != 0 ] || [ -n "${OSTV_AS_NORMAL_USER:-}" ]; then
  extra+=("--processpath=$bundle")
fi

before=$(ls -t "$OSTV_LOG_FOLDER"/ostravel-*.log 2>/dev/null | head -n 1)
"$exe" --patchurl="$patch_url" "${extra[@]}" "${@:2}"
status=$?
log=$(ls -t "$OSTV_LOG_FOLDER"/ostravel-*.log 2>/dev/null | head -n 1)
if [ -n "$log" ] && [ "$log" != "$before" ]; then
  echo "run.sh: this run's log: $log" >&2
  grep -o 'Bootstrapper State: .*' "$log" | sed 's/^/run.sh:   /' >&2
  grep -o 'Launching Calyxor: .*' "$log" | sed 's/^/run.sh: desktop application: /' >&2
fi
if [ "$status" -eq 1 ]; then
  echo "run.sh: the setup program ended on its error screen" >&2
  exit 0
fi
exit "$status"
