#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the setup program need.
# Idempotent and quick when everything is present: apt-get runs only for what is missing, as
# root directly and for any other user through sudo; without root and sudo it names what is
# missing and fails.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake make ninja-build pkg-config git ccache ca-certificates
  # the clang build and fuzzing: clang 14 with its libFuzzer and sanitizer runtimes, and the
  # symbolizer that turns sanitizer reports into file:line
  clang libclang-rt-14-dev llvm
  # the formatting check of CI
  clang-format
  # tests and benchmarks (bsdtar is the archive reading benchmark's peer, zip the archive
  # writing one's, bspatch the patch benchmark's, aria2c the streamed download's, tinyproxy the
  # real proxy of the analytics requests' test)
  libgtest-dev libgmock-dev googletest libbenchmark-dev libarchive-tools zip bsdiff aria2 tinyproxy
  # libraries the system links
  libboost-dev libcurl4-openssl-dev libprotobuf-dev protobuf-compiler libexpat1-dev
  libpcre2-dev zlib1g-dev libbz2-dev liblzma-dev nlohmann-json3-dev libplist-dev
  uuid-dev libcpp-httplib-dev libgtk-3-dev libssl-dev libproxy-dev
  # window tests run under a virtual display
  xvfb xauth
  # the window's fonts: DejaVu Sans, and Noto CJK for the CJK languages
  fonts-dejavu-core fonts-noto-cjk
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

# Root installs directly; anyone else through sudo, which asks for their password when it must.
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: missing packages: ${missing[*]}" >&2
    echo "install-deps: installing them needs root, and sudo is not installed: run this as root" \
         "(or install sudo and allow this user to use it)" >&2
    exit 1
  fi
  # sudo clears the environment: hand apt-get its front end explicitly.
  sudo=(sudo env DEBIAN_FRONTEND=noninteractive)
fi
if ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: missing packages: ${missing[*]}; apt-get is not available (a Debian 12" \
       "system is needed)" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive

# Another package manager may hold its locks (on a freshly booted machine the system's own
# updates often do): wait for them, up to 15 minutes, rather than fail at once. apt waits for the
# dpkg lock itself with DPkg::Lock::Timeout; the package lists' lock is waited for by retrying.
lock_wait=900
apt() {
  local deadline=$((SECONDS + lock_wait)) log
  log=$(mktemp)
  while true; do
    if "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=$lock_wait "$@" 2> >(tee "$log" >&2); then
      rm -f "$log"
      return 0
    fi
    if grep -qE "Could not get lock|Unable to acquire|is another process using it" "$log" &&
       [ $SECONDS -lt $deadline ]; then
      echo "install-deps: the package manager is busy; waiting for it" >&2
      sleep 5
      continue
    fi
    rm -f "$log"
    return 1
  done
}

apt update -qq
apt install -y -qq --no-install-recommends "${missing[@]}"
