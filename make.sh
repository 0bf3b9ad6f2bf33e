#!/usr/bin/env bash
# The project's entry point, also on a fresh Debian 12 machine that has neither make nor sudo:
# installs every package that building, testing and running need (scripts/install-deps.sh:
# apt-get, run through sudo when this is not run by root), then runs make with the arguments.
#
#   ./make.sh run [options...]          builds what a run needs and runs the setup program
#                                       against the local stand-ins (options go to the program)
#   ./make.sh run-window [options...]   the same in its window
#   ./make.sh test                      builds everything, runs every test, then under ASan+UBSan
#   ./make.sh <make targets...>         any target of the Makefile (build, bench, ci, ...)
#
# A run is the last step: its status is this command's, and a run that ended on its error
# screen fails with the error line as the last line of output.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
case "${1:-}" in
  run | run-window)
    make run-build
    exec bash "scripts/$1.sh" "${BUILD:-build/release}" "${@:2}"
    ;;
esac
exec make "$@"
