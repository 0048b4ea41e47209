#!/usr/bin/env bash
# Builds the command server's fuzz targets with clang (libFuzzer, ASan, UBSan) and runs
# each for a bounded time: the whole request path (HTTP bytes through the parser, the
# login check and the envelope reader into an echoing handler) and the envelope reader
# alone.
#   QV_FUZZ_SECONDS  run time in seconds of each target (default 30)
#   QV_FUZZ_DIR      work folder for the programs and corpora (default build-fuzz/server)
# Extra arguments go to the fuzzers. A crash leaves its input in the work folder and
# makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${QV_FUZZ_SECONDS:-30}
work=${QV_FUZZ_DIR:-build-fuzz/server}
mkdir -p "$work/request" "$work/envelope"

flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Iapp/Common -Iapp/Core -Icommon -Iplatform/Net -Iplatform/Sync -Iplatform/Timer
       -DQV_VERSION_MAJOR=0 -DQV_VERSION_MINOR=0 -DQV_VERSION_RELEASE=0 -DQV_VERSION_BUILD=0)
common=(app/Common/*.cpp common/*.cpp platform/Sync/*.cpp platform/Net/*.cpp)
server=(app/Core/Core.Http.*.cpp app/Core/Core.Main.cpp app/Core/Core.Service.cpp)

clang++ "${flags[@]}" tests/Fuzz/HttpRequestFuzz.cpp "${server[@]}" "${common[@]}" -lpugixml -lpthread \
  -o "$work/HttpRequestFuzz"
clang++ "${flags[@]}" tests/Fuzz/CommandEnvelopeFuzz.cpp "${common[@]}" -lpugixml -lpthread \
  -o "$work/CommandEnvelopeFuzz"

envelope='<root><value>x</value><number>7</number><command>XmlSessionSetup</command><status><value>0</value><message/></status></root>'
printf '%s' "$envelope" >"$work/envelope/session-setup"
printf '<root><process><item><pid>1</pid><name>a</name></item></process><command>XmlGetProcessTable</command><status><value>1</value></status></root>' \
  >"$work/envelope/process-table"
printf '\x05POST / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46cHc=\r\nContent-Length: %d\r\n\r\n%s' \
  "${#envelope}" "$envelope" >"$work/request/basic"
printf '\x20POST /x?user=admin&pass=pw HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n' \
  "${#envelope}" "$envelope" >"$work/request/chunked"
printf '\x07POST /a HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 20\r\n\r\nuser=admin&pass=pw%%41' \
  >"$work/request/form"
printf '\x01GET / HTTP/1.0\r\n\r\nPOST / HTTP/1.1\r\nOrigin: http://a\r\n\r\n' >"$work/request/refused"

# A unit runs in milliseconds; the time-out is generous because on a busy machine the
# sanitizer's allocator has stalled one for 12 s while returning memory to the system.
status=0
"$work/HttpRequestFuzz" "$work/request" -max_total_time="$seconds" -max_len=8192 -timeout=30 \
  -artifact_prefix="$work/request-" -print_final_stats=1 "$@" || status=1
"$work/CommandEnvelopeFuzz" "$work/envelope" -max_total_time="$seconds" -max_len=4096 -timeout=30 \
  -artifact_prefix="$work/envelope-" -print_final_stats=1 "$@" || status=1
exit $status
