#!/usr/bin/env bash
# Fuzzes the packet-diversion library's packet parser and filter language with libFuzzer
# (clang, ASan, UBSan), each for a bounded time; settings in scripts/fuzz-common.sh.
# Extra arguments go to the fuzzers.
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build PacketParserFuzz FilterFuzz
status=0
fuzz_run PacketParserFuzz -max_len=4096 "$@" || status=1
fuzz_run FilterFuzz -dict=tests/Fuzz/FilterFuzz.dict -max_len=2048 "$@" || status=1
exit $status
