#!/usr/bin/env bash
# Fuzzes the command server with libFuzzer (clang, ASan, UBSan), each program for a
# bounded time: the whole request path (HTTP bytes through the parser, the screening, the
# login check and the envelope reader into an echoing handler) and the envelope reader
# alone; settings in scripts/fuzz-common.sh. Extra arguments go to the fuzzers.
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build HttpRequestFuzz CommandEnvelopeFuzz
status=0
fuzz_run HttpRequestFuzz -max_len=8192 "$@" || status=1
fuzz_run CommandEnvelopeFuzz -max_len=4096 "$@" || status=1
exit $status
