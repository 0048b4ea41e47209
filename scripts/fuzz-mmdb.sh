#!/usr/bin/env bash
# Fuzzes the country database reader with libFuzzer (clang, ASan, UBSan) for a bounded
# time, on a corpus seeded with databases that the tests' independent writer makes;
# settings in scripts/fuzz-common.sh. Extra arguments go to the fuzzer.
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build MMDBReaderFuzz
# Seeds: the test fixtures small enough to mutate quickly.
seeds="$fuzz_runs/MMDBReaderFuzz/seeds"
mkdir -p "$seeds" "$fuzz_runs/MMDBReaderFuzz/corpus"
perl tests/General/fixtures/make-mmdb.pl "$seeds"
find "$seeds" -name '*.mmdb' -size -256k -exec cp {} "$fuzz_runs/MMDBReaderFuzz/corpus/" \;
fuzz_run MMDBReaderFuzz -max_len=262144 "$@"
