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
# The analytics endpoints' stand-in (analytics-recorder) listens where the bundle's settings send
# the run's analytics, 127.0.0.1:3724; should that port be taken the run goes on and its
# analytics requests are refused. At the end the requests it recorded are printed.
#
# The stand-ins live as long as the program runs, however long the user takes: they have no idle
# limit, are ended here once the program has ended (however it ended), and are sent SIGTERM by
# the system should this script itself be killed.
#
# A setup run needs administrator rights (here: root). Run by another user, the program is
# started as the launcher's setup would start it (--processpath naming its own bundle), which
# checks folder permissions instead of asking for an elevated restart.
#
# Status: 0 after an orderly run; 1 when the run ended on its error screen, and then the error
# line ("Error QXROSV...: message") is the last line of output; with OSTV_RUN_TIME_LIMIT set (in
# seconds), a program still running then is asked to quit (SIGTERM, as when its window is
# closed; killed 30 s later should it not end) and the status is 124. Any other status of the
# program passes through.
set -uo pipefail
build=${1:-build/release}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "run.sh: no build folder ${1:-build/release}" >&2; exit 1; }
bundle="$build/Ostravel Setup.app"
exe="$bundle/Contents/MacOS/ostravel-setup"
stub="$build/bin/patch-stub"
recorder="$build/bin/analytics-recorder"
analytics_port=3724
for program in "$exe" "$stub" "$recorder"; do
  if [ ! -x "$program" ]; then
    echo "run.sh: $program was not built" >&2
    exit 1
  fi
done
limit=${OSTV_RUN_TIME_LIMIT:-}
if [ -n "$limit" ] && ! [[ "$limit" =~ ^[1-9][0-9]*$ ]]; then
  echo "run.sh: OSTV_RUN_TIME_LIMIT must be a number of seconds, not \"$limit\"" >&2
  exit 2
fi

run="$build/run"
rm -rf "$run"
mkdir -p "$run"
export OSTV_SHARED_DATA_DIR="$run/shared"
export OSTV_PREFERENCES_DIR="$run/prefs"
export OSTV_LOG_FOLDER="${OSTV_LOG_FOLDER:-$build/logs}"
echo "run.sh: logging to $OSTV_LOG_FOLDER" >&2

# setpriv --pdeathsig: the kernel sends the stand-in SIGTERM when this script ends, also when it
# is killed outright and runs no trap.
orphan_guard=()
command -v setpriv >/dev/null 2>&1 && orphan_guard=(setpriv --pdeathsig TERM)
# The stand-in prints its port on the first line of its standard output: read it from a pipe,
# waiting for that line (or the stand-in's end) for at most 10 s.
mkfifo "$run/patch.out"
"${orphan_guard[@]}" "$stub" --idle-exit-ms=0 >"$run/patch.out" 2>"$run/patch-stub.log" &
stub_pid=$!
trap 'kill "$stub_pid" 2>/dev/null; wait "$stub_pid" 2>/dev/null' EXIT
exec {stub_out}<"$run/patch.out"
port=""
read -r -t 10 -u "$stub_out" port
if ! [[ "$port" =~ ^[0-9]+$ ]]; then
  echo "run.sh: the patch service's stand-in did not start (see $run/patch-stub.log)" >&2
  exit 1
fi
patch_url="http://127.0.0.1:$port"

"${orphan_guard[@]}" "$recorder" --port="$analytics_port" --idle-exit-ms=0 >/dev/null \
  2>"$run/analytics-recorder.log" &
recorder_pid=$!
trap 'kill "$stub_pid" "$recorder_pid" 2>/dev/null; wait "$stub_pid" "$recorder_pid" 2>/dev/null' EXIT

extra=()
if [ "$(id -u)" != 0 ] || [ -n "${OSTV_AS_NORMAL_USER:-}" ]; then
  extra+=("--processpath=$bundle")
fi
# --foreground: the program stays in the terminal's process group, so Ctrl-C reaches it.
timer=()
[ -n "$limit" ] && timer=(timeout --foreground --signal=TERM --kill-after=30 "$limit")

before=$(ls -t "$OSTV_LOG_FOLDER"/ostravel-*.log 2>/dev/null | head -n 1)
# The program's standard output goes to a file, shown once the program has ended: a headless
# run prints its error screen there. (Not a pipe: the agent it starts would hold that open.)
"${timer[@]}" "$exe" --patchurl="$patch_url" "${extra[@]}" "${@:2}" >"$run/program.out"
status=$?
cat "$run/program.out"
log=$(ls -t "$OSTV_LOG_FOLDER"/ostravel-*.log 2>/dev/null | head -n 1)
[ "$log" = "$before" ] && log=""
if [ -n "$log" ]; then
  echo "run.sh: this run's log: $log" >&2
  grep -o 'Bootstrapper State: .*' "$log" | sed 's/^/run.sh:   /' >&2
  grep -o 'Launching Calyxor: .*' "$log" | sed 's/^/run.sh: desktop application: /' >&2
fi
# Stopped first, so that everything it received is in its log.
kill "$recorder_pid" 2>/dev/null
wait "$recorder_pid" 2>/dev/null
if grep -q 'listening on' "$run/analytics-recorder.log"; then
  echo "run.sh: analytics requests recorded on 127.0.0.1:$analytics_port:" \
    "$(grep -c -- ' -> ' "$run/analytics-recorder.log")" >&2
  grep -- ' -> ' "$run/analytics-recorder.log" | sed 's/^analytics-recorder: /run.sh:   /' >&2
else
  echo "run.sh: the analytics stand-in did not start (port $analytics_port taken?): the run's" \
    "analytics were refused" >&2
fi
if [ -n "$limit" ] && [ "$status" -eq 124 ]; then
  echo "run.sh: the run did not end within $limit s; the program was asked to quit" >&2
  exit 124
fi
if [ "$status" -eq 1 ]; then
  # The error screen as the headless front end prints it; a window shows it instead, and then
  # the log gives the code.
  error=$(grep -E '^Error QXR[A-Z]{6}[0-9A-F]{8}: ' "$run/program.out" | tail -n 1)
  if [ -z "$error" ] && [ -n "$log" ]; then
    code=$(grep -oE 'Posting exception to controller: [A-Za-z]*\(code=QXR[A-Z]{6}[0-9A-F]{8}' "$log" |
      tail -n 1 | grep -oE 'QXR[A-Z]{6}[0-9A-F]{8}$')
    [ -n "$code" ] && error="Error $code (its message is on the window's error screen)"
  fi
  echo "run.sh: the setup program ended on its error screen:" >&2
  echo "${error:-Error (no error line was printed or logged)}" >&2
  exit 1
fi
exit "$status"
