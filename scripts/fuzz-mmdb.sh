#!/usr/bin/env bash
# Builds the country database reader's fuzz target with clang (libFuzzer, ASan, UBSan)
# and runs it for a bounded time on a corpus seeded with writer-made databases.
#   QV_FUZZ_SECONDS  run time in seconds (default 30)
#   QV_FUZZ_DIR      work folder for the program and corpus (default build-fuzz/mmdb)
# Extra arguments go to the fuzzer. A crash leaves its input in the work folder and
# makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${QV_FUZZ_SECONDS:-30}
work=${QV_FUZZ_DIR:-build-fuzz/mmdb}
mkdir -p "$work/corpus" "$work/seeds"

clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Iapp/Common -Icommon/Cross \
  tests/Fuzz/MMDBReaderFuzz.cpp common/Cross/General.MaxMind.cpp \
  app/Common/Common.Exceptions.cpp app/Common/Common.Format.cpp \
  -o "$work/MMDBReaderFuzz"

# Seeds: the test fixtures small enough to mutate quickly.
perl tests/General/fixtures/make-mmdb.pl "$work/seeds"
find "$work/seeds" -name '*.mmdb' -size -256k -exec cp {} "$work/corpus/" \;

"$work/MMDBReaderFuzz" "$work/corpus" -max_total_time="$seconds" -max_len=262144 -timeout=10 \
  -rss_limit_mb=2048 -artifact_prefix="$work/" -print_final_stats=1 "$@"
