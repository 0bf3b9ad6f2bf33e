#!/usr/bin/env bash
# Runs the setup program in its window, like scripts/run.sh (same arguments). Without a
# display, a virtual one (Xvfb) is started for the run. Each screen the run shows is saved as
# <screen>.png in $OSTV_RUN_SCREENSHOTS, by default the folder "screenshots" of the build folder.
# On a virtual display the user's part is played by the program's run answerer
# (OSTV_RUN_ANSWER=1, set here unless given): synthetic clicks and Return keys through the
# window's input path pick the language and answer each later screen that asks something (the
# install form, when the agent asks for it: shortcut box unticked, EULA box ticked, install; the
# launch, when offered), so the whole setup runs to its end. On a real display the screens are
# yours to answer, unless OSTV_RUN_ANSWER=1 is given. Should a run on the virtual display not
# end by itself, after $OSTV_RUN_SECONDS (default 120; 20 with OSTV_RUN_ANSWER=0) the program is
# asked to quit (SIGTERM, as if its window were closed) and ends in order.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
export OSTV_RUN_SCREENSHOTS="${OSTV_RUN_SCREENSHOTS:-$(cd "$build" && pwd)/screenshots}"
mkdir -p "$OSTV_RUN_SCREENSHOTS"
xvfb=""
if [ -z "${DISPLAY:-}" ]; then
  if ! command -v Xvfb >/dev/null 2>&1; then
    echo "run-window.sh: no display and no Xvfb (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
  numberFile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$numberFile" 2>/dev/null &
  xvfb=$!
  # Xvfb writes its display number once it accepts connections.
  for _ in $(seq 100); do [ -s "$numberFile" ] && break; sleep 0.1; done
  number=$(head -n 1 "$numberFile")
  rm -f "$numberFile"
  if [ -z "$number" ]; then
    echo "run-window.sh: Xvfb did not start" >&2
    kill "$xvfb" 2>/dev/null
    exit 1
  fi
  export DISPLAY=":$number"
  echo "run-window.sh: started Xvfb on $DISPLAY" >&2
  export OSTV_RUN_ANSWER="${OSTV_RUN_ANSWER:-1}"
fi
if [ "${OSTV_RUN_ANSWER:-}" = 1 ]; then
  echo "run-window.sh: the run answerer plays the user's part" >&2
  seconds=${OSTV_RUN_SECONDS:-120}
else
  seconds=${OSTV_RUN_SECONDS:-20}
fi
unset OSTV_HEADLESS
bash scripts/run.sh "$build" "${@:2}" &
run=$!
if [ -n "$xvfb" ]; then
  for _ in $(seq $((seconds * 10))); do
    kill -0 "$run" 2>/dev/null || break
    sleep 0.1
  done
  program=$(pgrep -P "$run" || true)
  if [ -n "$program" ]; then
    echo "run-window.sh: asking the program to quit" >&2
    kill -TERM "$program" 2>/dev/null
  fi
fi
wait "$run"
status=$?
[ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
echo "run-window.sh: screenshots in $OSTV_RUN_SCREENSHOTS" >&2
exit "$status"
