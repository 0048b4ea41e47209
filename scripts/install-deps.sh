#!/usr/bin/env bash
# Installs the Debian packages that the project needs:
#   --run   what building and running the programs needs (scripts/run.sh)
#   --test  that, and what the tests, the benchmarks, the sanitizer and fuzz builds and the
#           taskbar hook library's cross-build need (the default; scripts/test.sh)
# Idempotent and non-interactive; run as root (or through sudo). The package manager's own
# output goes to a log file: this prints one line per phase, and on failure the log's place
# and its last lines.
set -euo pipefail

run_packages=(
  # toolchain and build; clang compiles the eBPF programs that the service loads
  build-essential cmake ninja-build ccache pkg-config clang
  # libraries the programs link
  libpugixml-dev libcpp-httplib-dev libsqlite3-dev libicu-dev libssl-dev
  libxxhash-dev libc-ares-dev libboost-dev
  # icons of programs
  libstb-dev librsvg2-dev
  # packet diversion on Linux: the rules, the kernel's modules, netlink and eBPF
  iptables kmod libnetfilter-queue-dev libnetfilter-log-dev
  libnetfilter-conntrack-dev libmnl-dev libbpf-dev
  # the console: Qt 6, a font for its text (a bare container has none), country flags
  qt6-base-dev fonts-dejavu-core iso-flags-png-320x240
  # the floating graph's system-wide hotkey: a key grab over X11 (xcb)
  libxcb1-dev libxcb-keysyms1-dev
  # README's example request to the running service
  curl
)
test_packages=(
  git
  # the format check of the tree (scripts/check-format.sh)
  clang-format
  # sanitizer and fuzz builds
  llvm libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev sqlite3
  # country database: reference reader and writer for test fixtures
  libmaxminddb-dev mmdb-bin libmaxmind-db-writer-perl libnet-works-perl
  # the tests' network namespaces and their look at the loaded eBPF programs
  iproute2 bpftool
  # the taskbar hook library: cross compiler, and 64-bit Wine on a virtual display for its test
  mingw-w64 g++-mingw-w64-x86-64 wine64 xvfb xauth
  # the console's window seen on a virtual display in its tests (xwininfo, xprop), and the
  # virtual screen resized under the rate display (xrandr)
  x11-utils x11-xserver-utils
  # XTest that presses the hotkey in its tests
  libxcb-xtest0-dev x11proto-dev
  # a private session bus for the tests of the console's desktop calls
  dbus-daemon
  # the service's systemd unit: systemctl, and systemd-analyze that checks the unit in the tests
  systemd
)

usage() {
  echo "usage: $0 [--run | --test]" >&2
  exit 2
}
case "${1:---test}" in
  --run) purpose="building and running" packages=("${run_packages[@]}") ;;
  --test) purpose="building, running and testing" packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) usage ;;
esac
(($# <= 1)) || usage

say() { printf 'install-deps: %s\n' "$*"; }

# One query for all: a package that dpkg does not know is missing too.
declare -A installed=()
while IFS=$'\t' read -r name status; do
  [[ "$status" == "install ok installed" ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for package in "${packages[@]}"; do
  [[ -n "${installed[$package]:-}" ]] || missing+=("$package")
done

if ((${#missing[@]} == 0)); then
  say "every package for $purpose is installed"
  exit 0
fi

log=$(mktemp --suffix=.log "${TMPDIR:-/tmp}/quorvane-install-deps.XXXXXX")
# sudo resets the environment: the setting goes on its command line.
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Dpkg::Use-Pty=0)
if [[ $(id -u) -ne 0 ]]; then apt=(sudo "${apt[@]}"); fi

# Runs one phase with its output in the log; a failure shows where the log is and its end.
phase() {
  local title=$1
  shift
  say "$title"
  printf '\n==> %s\n' "$*" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    {
      say "failed: $title"
      say "the package manager's output is in $log; its last lines:"
      tail -n 25 "$log" | sed 's/^/  /'
    } >&2
    exit 1
  fi
}

say "missing for $purpose: ${#missing[@]} of ${#packages[@]} packages; the package manager's output goes to $log"
phase "updating the package lists" "${apt[@]}" update
phase "installing the missing packages" "${apt[@]}" install --no-install-recommends "${missing[@]}"
say "done"
