#!/usr/bin/env bash
# Fuzzes the service's HTTP Host and TLS server-name sniffers with libFuzzer (clang, ASan,
# UBSan) for a bounded time, on payloads and on whole packets; settings in
# scripts/fuzz-common.sh. Extra arguments go to the fuzzer.
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build HostSnifferFuzz
fuzz_run HostSnifferFuzz -max_len=4096 "$@"
