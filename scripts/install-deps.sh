#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the programs need.
# Idempotent and non-interactive; run as root (or through sudo).
set -euo pipefail

packages=(
  # toolchain and build
  build-essential cmake ninja-build ccache pkg-config git
  clang llvm libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries the programs link
  libpugixml-dev libcpp-httplib-dev libsqlite3-dev sqlite3 libicu-dev libssl-dev
  libxxhash-dev libc-ares-dev libboost-dev
  # icons of programs
  libstb-dev librsvg2-dev
  # country database: reference reader and writer for test fixtures
  libmaxminddb-dev mmdb-bin libmaxmind-db-writer-perl libnet-works-perl
  # packet diversion on Linux
  iptables iproute2 kmod libnetfilter-queue-dev libnetfilter-log-dev
  libnetfilter-conntrack-dev libmnl-dev libbpf-dev bpftool
  # the taskbar hook library: cross compiler, and 64-bit Wine on a virtual display for its test
  mingw-w64 g++-mingw-w64-x86-64 wine64 xvfb xauth
  # the console's window seen on a virtual display in its tests (xwininfo)
  x11-utils
  # the console: Qt 6 (offscreen platform included), the tests' font, country flags
  qt6-base-dev fonts-dejavu-core iso-flags-png-320x240
  # the floating graph's system-wide hotkey: a key grab over X11 (xcb), XTest for its tests
  libxcb1-dev libxcb-keysyms1-dev libxcb-xtest0-dev x11proto-dev
  # a private session bus for the tests of the console's desktop calls
  dbus-daemon
  # README's example request to the running service
  curl
  # the service's systemd unit: systemctl, and systemd-analyze that checks the unit in the tests
  systemd
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
