#!/usr/bin/env bash
# scripts/run.sh and scripts/run-window.sh against a build folder of stand-ins: a "program" and
# a "patch-stub" and an "analytics-recorder" that are small scripts recording what they were given and what happened to
# them. What they show: the patch service's stand-in has no idle limit and never outlives the
# run (the program ending normally, killed, or the run script itself killed); a run that ends
# on its error screen fails with the error line last; the window run's time limit asks the
# program (not the stand-in) to quit and ends its virtual display.
source "$(dirname "$0")/harness.sh"

build=$work/build
mkdir -p "$build/bin" "$build/Ostravel Setup.app/Contents/MacOS"
state=$work/state

cat >"$build/bin/patch-stub" <<EOF
#!/usr/bin/env bash
echo "\$*" >"$state/stub.args"
echo \$\$ >"$state/stub.pid"
echo 40123
exec sleep 600
EOF

cat >"$build/bin/analytics-recorder" <<EOF
#!/usr/bin/env bash
echo "\$*" >"$state/recorder.args"
echo \$\$ >"$state/recorder.pid"
echo "analytics-recorder: listening on http://127.0.0.1:3724" >&2
echo "analytics-recorder: POST /collect -> 200 (user agent \"x\", 3 body bytes)" >&2
exec sleep 600
EOF

# FAKE_MODE: ok | error | error-window | hang | kill-self. The program tells the test it runs
# through the fifo \$state/started when that exists.
cat >"$build/Ostravel Setup.app/Contents/MacOS/ostravel-setup" <<EOF
#!/usr/bin/env bash
echo "\$*" >"$state/program.args"
echo \$\$ >"$state/program.pid"
echo "\${DISPLAY:-}" >"$state/program.display"
kill -0 "\$(cat "$state/stub.pid")" && touch "$state/stub.alive"
[ -p "$state/started" ] && echo started >"$state/started"
case "\$FAKE_MODE" in
  ok) exit 0 ;;
  error)
    echo "Error QXROSVBTS00000036: Something went wrong."
    exit 1 ;;
  error-window)
    mkdir -p "\$OSTV_LOG_FOLDER"
    echo "E 2026-01-01 00:00:00.000000 [Main] {0x1} Posting exception to controller: BootstrapperException(code=QXROSVBTS00000028, details={}" \
      >"\$OSTV_LOG_FOLDER/ostravel-setup-20260101T000000.log"
    exit 1 ;;
  hang)
    sleep 600 &
    sleeper=\$!
    trap 'touch "$state/asked-to-quit"; kill \$sleeper; exit 0' TERM
    wait ;;
  kill-self) kill -KILL \$\$ ;;
esac
EOF
chmod +x "$build/bin/patch-stub" "$build/bin/analytics-recorder" \
  "$build/Ostravel Setup.app/Contents/MacOS/ostravel-setup"

fresh() {
  rm -rf "$state" "$build/logs"
  mkdir -p "$state"
}

stub_ended() {
  ends_within "$(cat "$state/stub.pid")" 10
}

# Runs run.sh with FAKE_MODE=$1; its status in $status, its output in $state/out.
run() {
  FAKE_MODE=$1 bash "$root/scripts/run.sh" "$build" "${@:2}" >"$state/out" 2>&1
  status=$?
}

case_an_orderly_run_passes_and_ends_the_stand_in() {
  fresh
  run ok --mode=launcher
  expect "status 0, not $status" [ "$status" -eq 0 ]
  expect "the stand-in was started without an idle limit" grep -q -- "--idle-exit-ms=0" "$state/stub.args"
  expect "the program was given the stand-in's address and the options" \
    grep -q -- "--patchurl=http://127.0.0.1:40123 --mode=launcher" "$state/program.args"
  expect "the stand-in ran while the program did" [ -e "$state/stub.alive" ]
  expect "the stand-in ended with the run" stub_ended
  expect "the analytics stand-in listened where the settings send, without an idle limit" \
    grep -q -- "--port=3724 --idle-exit-ms=0" "$state/recorder.args"
  expect "the analytics stand-in ended with the run" ends_within "$(cat "$state/recorder.pid")" 10
  expect "the recorded requests were printed" grep -q "run.sh:   POST /collect -> 200" "$state/out"
}

case_an_error_screen_fails_with_the_error_line_last() {
  fresh
  run error
  expect "status 1, not $status" [ "$status" -eq 1 ]
  expect "the error line is the last line" \
    last_line_is "$state/out" "Error QXROSVBTS00000036: Something went wrong."
  expect "the stand-in ended with the run" stub_ended
}

case_an_error_screen_in_the_window_fails_with_the_logged_code_last() {
  fresh
  run error-window
  expect "status 1, not $status" [ "$status" -eq 1 ]
  expect "the logged code is on the last line" \
    last_line_is "$state/out" "Error QXROSVBTS00000028 (its message is on the window's error screen)"
}

case_a_killed_program_ends_the_stand_in() {
  fresh
  run kill-self
  expect "status 137 of the killed program, not $status" [ "$status" -eq 137 ]
  expect "the stand-in ended with the run" stub_ended
}

case_a_killed_run_script_ends_the_stand_in() {
  fresh
  mkfifo "$state/started"
  FAKE_MODE=hang bash "$root/scripts/run.sh" "$build" >"$state/out" 2>&1 &
  local script=$!
  local word=""
  read -r -t 10 word <"$state/started"
  expect "the program started" [ "$word" = started ]
  kill -KILL "$script"
  wait "$script" 2>/dev/null
  expect "the stand-in ended when the run script was killed" stub_ended
  kill -TERM "$(cat "$state/program.pid")" 2>/dev/null
}

case_the_time_limit_asks_the_program_to_quit() {
  fresh
  OSTV_RUN_TIME_LIMIT=1 run hang
  expect "status 124, not $status" [ "$status" -eq 124 ]
  expect "the program was asked to quit" [ -e "$state/asked-to-quit" ]
  expect "the stand-in ended with the run" stub_ended
  expect "the time limit is the last line" grep -q "did not end within 1 s" <(tail -n 1 "$state/out")
}

case_the_window_run_ends_its_program_and_display_at_its_time_limit() {
  fresh
  if ! command -v Xvfb >/dev/null 2>&1; then
    echo "     (no Xvfb: skipped)"
    return
  fi
  (unset DISPLAY; OSTV_RUN_ANSWER=0 OSTV_RUN_SECONDS=1 FAKE_MODE=hang \
     OSTV_RUN_SCREENSHOTS="$state/shots" bash "$root/scripts/run-window.sh" "$build" >"$state/out" 2>&1)
  status=$?
  expect "status 124, not $status" [ "$status" -eq 124 ]
  expect "the program was asked to quit" [ -e "$state/asked-to-quit" ]
  expect "the stand-in ended with the run" stub_ended
  local display
  display=$(cat "$state/program.display")
  expect "the program ran on the virtual display, not on \"$display\"" grep -qE '^:[0-9]+$' <<<"$display"
  expect "the virtual display ended with the run" [ ! -e "/tmp/.X11-unix/X${display#:}" ]
}

run_cases \
  case_an_orderly_run_passes_and_ends_the_stand_in \
  case_an_error_screen_fails_with_the_error_line_last \
  case_an_error_screen_in_the_window_fails_with_the_logged_code_last \
  case_a_killed_program_ends_the_stand_in \
  case_a_killed_run_script_ends_the_stand_in \
  case_the_time_limit_asks_the_program_to_quit \
  case_the_window_run_ends_its_program_and_display_at_its_time_limit
