#!/usr/bin/env bash
# Runs the setup program in its window, like scripts/run.sh (same arguments, same status). Without
# a display, a virtual one (Xvfb) is started for the run and ended with it. Each screen the run
# shows is saved as <screen>.png in $OSTV_RUN_SCREENSHOTS, by default the folder "screenshots" of
# the build folder. On a virtual display the user's part is played by the program's run answerer
# (OSTV_RUN_ANSWER=1, set here unless given): synthetic clicks and Return keys through the
# window's input path pick the language and answer each later screen that asks something (the
# install form, when the agent asks for it: shortcut box unticked, EULA box ticked, install; the
# launch, when offered), so the whole setup runs to its end. On a real display the screens are
# yours to answer, unless OSTV_RUN_ANSWER=1 is given. Should a run on the virtual display not
# end by itself, after $OSTV_RUN_SECONDS (default 120; 20 with OSTV_RUN_ANSWER=0) the program is
# asked to quit (SIGTERM, as if its window were closed), ends in order, and the status is 124.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
[ -d "$build" ] || { echo "run-window.sh: no build folder $build" >&2; exit 1; }
export OSTV_RUN_SCREENSHOTS="${OSTV_RUN_SCREENSHOTS:-$(cd "$build" && pwd)/screenshots}"
mkdir -p "$OSTV_RUN_SCREENSHOTS"
virtual=0
if [ -z "${DISPLAY:-}" ]; then
  if ! command -v Xvfb >/dev/null 2>&1; then
    echo "run-window.sh: no display and no Xvfb (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
  # Xvfb writes its display number to the pipe once it accepts connections: wait for that line
  # (for at most 10 s). The kernel ends it with this script, however the script ends.
  orphan_guard=()
  command -v setpriv >/dev/null 2>&1 && orphan_guard=(setpriv --pdeathsig TERM)
  number_pipe=$(mktemp -u)
  mkfifo "$number_pipe"
  "${orphan_guard[@]}" Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$number_pipe" 2>/dev/null &
  xvfb=$!
  trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null' EXIT
  exec {numbers}<"$number_pipe"
  rm -f "$number_pipe"
  number=""
  read -r -t 10 -u "$numbers" number
  if ! [[ "$number" =~ ^[0-9]+$ ]]; then
    echo "run-window.sh: Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$number"
  echo "run-window.sh: started Xvfb on $DISPLAY" >&2
  export OSTV_RUN_ANSWER="${OSTV_RUN_ANSWER:-1}"
  virtual=1
fi
if [ "${OSTV_RUN_ANSWER:-}" = 1 ]; then
  echo "run-window.sh: the run answerer plays the user's part" >&2
  seconds=${OSTV_RUN_SECONDS:-120}
else
  seconds=${OSTV_RUN_SECONDS:-20}
fi
unset OSTV_HEADLESS
if [ "$virtual" = 1 ]; then
  export OSTV_RUN_TIME_LIMIT="$seconds"
fi
echo "run-window.sh: screenshots go to $OSTV_RUN_SCREENSHOTS" >&2
# The run's last line stays the last line of output (the error line of a failed run).
bash scripts/run.sh "$build" "${@:2}"
