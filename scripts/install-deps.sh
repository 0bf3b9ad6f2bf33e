#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the setup program need.
# Idempotent and quick when everything is present: apt-get runs only for what is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake make ninja-build pkg-config git ccache ca-certificates
  # the clang build and fuzzing: clang 14 with its libFuzzer and sanitizer runtimes, and the
  # symbolizer that turns sanitizer reports into file:line
  clang libclang-rt-14-dev llvm
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # libraries the system links
  libboost-dev libcurl4-openssl-dev libprotobuf-dev protobuf-compiler libexpat1-dev
  libpcre2-dev zlib1g-dev libbz2-dev liblzma-dev nlohmann-json3-dev libplist-dev
  uuid-dev libcpp-httplib-dev libgtk-3-dev libssl-dev
  # window tests run under a virtual display
  xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
