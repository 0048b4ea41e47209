#!/usr/bin/env bash
# Runs the hook library's test program under 64-bit Wine on a virtual display.
# Usage: run-under-wine.sh <folder holding QVGUI.dll and HookLibraryTest.exe>
# Exits 77 ("skipped: <reason>") when Wine, xvfb-run or xauth is missing or the library
# was not built; otherwise with the test program's exit code.
set -uo pipefail

bin_dir=${1:?usage: run-under-wine.sh <folder holding QVGUI.dll and HookLibraryTest.exe>}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

skip() {
  echo "skipped: $1"
  exit 77
}
[[ -x $wine && -x $wineserver ]] || skip "64-bit Wine ($wine) is not installed"
command -v xvfb-run >/dev/null || skip "xvfb-run is not installed"
command -v xauth >/dev/null || skip "xauth (needed by xvfb-run) is not installed"
[[ -f $bin_dir/QVGUI.dll && -f $bin_dir/HookLibraryTest.exe ]] ||
  skip "QVGUI.dll was not built (no mingw-w64 cross compiler)"

# A prefix of our own, booted afresh; Wine's server folder goes into it as well.
work_dir=$(mktemp -d)
cleanup() {
  WINEPREFIX=$work_dir/prefix "$wineserver" -k 2>/dev/null
  rm -rf "$work_dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
export WINEPREFIX=$work_dir/prefix TMPDIR=$work_dir WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="

# wineserver and its devices outlive xvfb-run's display unless stopped inside it.
# shellcheck disable=SC2016
xvfb-run -a sh -c '
  "$1" wineboot --init >/dev/null 2>&1
  "$1" "$3"; rc=$?
  "$2" -k
  exit $rc' sh "$wine" "$wineserver" "$bin_dir/HookLibraryTest.exe"
