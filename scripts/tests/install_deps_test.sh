#!/usr/bin/env bash
# scripts/install-deps.sh on a machine of stand-ins: dpkg-query reports what is installed,
# id says who runs it, apt-get and sudo record how they were called. Root installs directly, any
# other user through sudo, and without root and sudo the script names what is missing and fails
# before apt-get is tried.
source "$(dirname "$0")/harness.sh"

tools=$work/tools
record=$work/record

# FAKE_UID: what `id -u` says; FAKE_INSTALLED=1: every package is installed.
make_tools() {
  rm -rf "$tools" "$record"
  mkdir -p "$tools"
  local tool
  for tool in bash grep tee mktemp rm cat env; do
    ln -s "$(command -v "$tool")" "$tools/$tool"
  done
  cat >"$tools/id" <<'EOF'
#!/usr/bin/env bash
echo "$FAKE_UID"
EOF
  cat >"$tools/dpkg-query" <<'EOF'
#!/usr/bin/env bash
[ "${FAKE_INSTALLED:-0}" = 1 ] && printf 'install ok installed'
exit 0
EOF
  cat >"$tools/apt-get" <<EOF
#!/usr/bin/env bash
echo "apt-get \${FAKE_VIA_SUDO:+(sudo) }DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-} \$*" >>"$record"
EOF
  chmod +x "$tools/id" "$tools/dpkg-query" "$tools/apt-get"
}

add_sudo() {
  cat >"$tools/sudo" <<'EOF'
#!/usr/bin/env bash
# As sudo does: a fresh environment for the command.
exec env -i PATH="$PATH" FAKE_VIA_SUDO=1 "$@"
EOF
  chmod +x "$tools/sudo"
}

install_deps() {
  env -i PATH="$tools" FAKE_UID="$1" FAKE_INSTALLED="${2:-0}" \
    "$tools/bash" "$root/scripts/install-deps.sh" >"$work/out" 2>&1
  status=$?
}

calls() {
  [ -f "$record" ] && cat "$record"
}

case_root_installs_directly() {
  make_tools
  install_deps 0
  expect "status 0, not $status" [ "$status" -eq 0 ]
  expect "apt-get updated its lists" grep -q "^apt-get DEBIAN_FRONTEND=noninteractive .*update" "$record"
  expect "apt-get installed the missing packages" \
    grep -q "^apt-get DEBIAN_FRONTEND=noninteractive .*install -y .*ninja-build" "$record"
}

case_a_user_installs_through_sudo() {
  make_tools
  add_sudo
  install_deps 1000
  expect "status 0, not $status" [ "$status" -eq 0 ]
  expect "every apt-get call went through sudo, non-interactively" \
    [ "$(grep -c "^apt-get (sudo) DEBIAN_FRONTEND=noninteractive " "$record")" -eq 2 ]
}

case_a_user_without_sudo_is_told_what_to_do() {
  make_tools
  install_deps 1000
  expect "status 1, not $status" [ "$status" -eq 1 ]
  expect "the missing packages are named" grep -q "missing packages: .*ninja-build" "$work/out"
  expect "it says to run as root" grep -q "run this as root" "$work/out"
  expect "apt-get was not tried: $(calls)" [ ! -e "$record" ]
}

case_nothing_missing_needs_no_rights() {
  make_tools
  install_deps 1000 1
  expect "status 0, not $status" [ "$status" -eq 0 ]
  expect "apt-get was not called: $(calls)" [ ! -e "$record" ]
}

run_cases \
  case_root_installs_directly \
  case_a_user_installs_through_sudo \
  case_a_user_without_sudo_is_told_what_to_do \
  case_nothing_missing_needs_no_rights
