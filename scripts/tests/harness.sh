# Sourced by the scripts' tests: a temporary folder of the test's own, named cases and checks.
#   case_<name>() { ...; expect "<what>" <command...>; ... }   then   run_cases case_a case_b ...
# A case fails at its first failed expectation; every case runs; the status is 1 when any failed.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ostv-script-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

failure=""
expect() {
  local what=$1
  shift
  [ -n "$failure" ] && return 1
  if ! "$@"; then
    failure=$what
    return 1
  fi
}

run_cases() {
  local failed=0 name
  for name in "$@"; do
    failure=""
    "$name"
    if [ -n "$failure" ]; then
      echo "FAIL ${name#case_}: $failure"
      failed=1
    else
      echo "ok   ${name#case_}"
    fi
  done
  return "$failed"
}

# Whether `file`'s last line is exactly `line`.
last_line_is() {
  [ "$(tail -n 1 "$1")" = "$2" ]
}

# Whether process `pid` has ended (it may be no child of ours), waiting at most `seconds`.
ends_within() {
  local pid=$1 seconds=$2
  timeout "$seconds" tail --pid="$pid" -f /dev/null
}
