#!/usr/bin/env bash
# scripts/configure.sh's choice of generator, on a project without languages (configuring it
# needs only cmake and the build tool): a folder made before ninja was installed keeps Unix
# Makefiles once ninja is there, a new folder takes Ninja, and $CMAKE_GENERATOR wins over both.
source "$(dirname "$0")/harness.sh"

project=$work/project
mkdir -p "$project"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(Empty LANGUAGES NONE)\n' \
  >"$project/CMakeLists.txt"

# A PATH with the tools the script and cmake use, and ninja only when asked for.
tools=$work/tools
make_path() {
  rm -rf "$tools"
  mkdir -p "$tools"
  local tool
  for tool in bash cmake make dirname "$@"; do
    ln -s "$(command -v "$tool")" "$tools/$tool"
  done
}

configure() {
  PATH=$tools OSTV_SOURCE_DIR=$project "$tools/bash" "$root/scripts/configure.sh" "$@"
}

generator_of() {
  sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$1/CMakeCache.txt"
}

case_a_folder_made_without_ninja_keeps_its_generator() {
  make_path
  configure "$work/first"
  expect "configured without ninja" [ -f "$work/first/CMakeCache.txt" ]
  expect "Unix Makefiles without ninja, not $(generator_of "$work/first")" \
    [ "$(generator_of "$work/first")" = "Unix Makefiles" ]
  make_path ninja
  expect "configured again once ninja is installed" configure "$work/first"
  expect "still Unix Makefiles" [ "$(generator_of "$work/first")" = "Unix Makefiles" ]
}

case_a_new_folder_takes_ninja_when_installed() {
  make_path ninja
  expect "configured" configure "$work/second"
  expect "Ninja, not $(generator_of "$work/second" 2>/dev/null)" [ "$(generator_of "$work/second")" = "Ninja" ]
}

case_the_generator_of_the_environment_wins() {
  make_path ninja
  expect "configured" env CMAKE_GENERATOR="Unix Makefiles" PATH="$tools" OSTV_SOURCE_DIR="$project" \
    "$tools/bash" "$root/scripts/configure.sh" "$work/third"
  expect "Unix Makefiles as asked" [ "$(generator_of "$work/third")" = "Unix Makefiles" ]
}

if ! command -v ninja >/dev/null 2>&1; then
  echo "ninja is not installed: skipped"
  exit 0
fi
run_cases \
  case_a_folder_made_without_ninja_keeps_its_generator \
  case_a_new_folder_takes_ninja_when_installed \
  case_the_generator_of_the_environment_wins
