#!/usr/bin/env bash
# Builds the fuzz targets of the packet-diversion library's parsers with clang
# and libFuzzer (with AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# each for a bounded time. Kept out of the CMake build, which uses g++.
#   scripts/fuzz.sh [seconds per target, default 30]
# Output and corpora go to build-fuzz/ (or $QV_FUZZ_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${QV_FUZZ_SECONDS:-30}}
out=${QV_FUZZ_DIR:-build-fuzz}
mkdir -p "$out"

shared=(platform/QVDriver/Shared/*.cpp)
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Iplatform/QVDriver -Iplatform/QVDriver/Shared)

# Words of the filter language, so that the fuzzer builds texts from them.
cat >"$out/filter.dict" <<'DICT'
"loopback"
"impostor"
"tcp"
"udp"
"remoteAddr"
"&&"
"||"
"!"
"("
")"
"<"
"<="
">"
">="
"=="
"!="
"10.0.0.0"
"fe80::"
"ff02:ffff:ffff:ffff:ffff:ffff:ffff:ffff"
DICT

# A seed for the filter fuzzer: the filter the service writes.
mkdir -p "$out/corpus-filter" "$out/corpus-packet"
printf '%s' '!impostor && !loopback && (tcp || udp) && (remoteAddr < 10.0.0.0 || remoteAddr > 10.255.255.255) && (remoteAddr < fe80:: || remoteAddr > febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff)' \
  >"$out/corpus-filter/service"
# Seeds for the packet fuzzer: an IPv4 TCP packet followed by an IPv6 UDP packet.
printf '\x45\x00\x00\x28\x00\x00\x00\x00\x40\x06\x00\x00\xc0\x00\x02\x01\xc6\x33\x64\x07\x9c\x40\x01\xbb\x00\x00\x00\x00\x00\x00\x00\x00\x50\x18\x00\x00\x00\x00\x00\x00''\x60\x00\x00\x00\x00\x0a\x11\x40\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x9c\x41\x00\x35\x00\x0a\x00\x00hi' \
  >"$out/corpus-packet/batch"

for target in PacketParser Filter; do
  echo "== building ${target}Fuzz"
  clang++ "${flags[@]}" "tests/QVDriver/Fuzz/${target}Fuzz.cpp" "${shared[@]}" -o "$out/${target}Fuzz"
done

status=0
run() {
  local target=$1 corpus=$2
  shift 2
  echo "== running ${target}Fuzz for ${seconds} s"
  if ! (cd "$out" && "./${target}Fuzz" -max_total_time="$seconds" -print_final_stats=1 "$@" "$corpus" 2>&1 | tail -n 25); then
    status=1
  fi
}
run PacketParser corpus-packet -max_len=4096
run Filter corpus-filter -dict=filter.dict -max_len=2048
exit $status
