#!/usr/bin/env bash
# Builds the host-name sniffers' fuzz target with clang (libFuzzer, ASan, UBSan) and
# runs it for a bounded time on a corpus seeded with an HTTP request, a ClientHello and
# an empty handshake record.
#   QV_FUZZ_SECONDS  run time in seconds (default 30)
#   QV_FUZZ_DIR      work folder for the program and corpus (default build-fuzz/sniffers)
# Extra arguments go to the fuzzer. A crash leaves its input in the work folder and
# makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${QV_FUZZ_SECONDS:-30}
work=${QV_FUZZ_DIR:-build-fuzz/sniffers}
mkdir -p "$work/corpus"

# _GLIBCXX_ASSERTIONS checks every span index: a read past a span that stays inside
# the input buffer is invisible to the address sanitizer.
clang++ -std=c++20 -g -O1 -D_GLIBCXX_ASSERTIONS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Iapp/Core -Iplatform/QVDriver \
  tests/Fuzz/HostSnifferFuzz.cpp app/Core/Core.HostSniffer.cpp app/Core/Core.HostNameText.cpp \
  platform/QVDriver/Shared/QVDriver.Packet.cpp platform/QVDriver/Shared/QVDriver.Errors.cpp -licuuc \
  -o "$work/HostSnifferFuzz"

printf 'GET / HTTP/1.1\r\nHost: www.xn--bcher-kva.example\r\nAccept: */*\r\n\r\n' >"$work/corpus/http-get"
# A ClientHello for www.example.com as "openssl s_client -tls1_3" sent it.
perl -e 'print pack("H*", $ARGV[0])' \
  16030100f4010000f00303196727fc12cf487f0e712b22b8e61382827288b44b57251bdf1a873b2bdc87d520aa6e03b6d54ba84676d68a2b083e8995ac188c4d56b39035ae1eb0972af57ecb000813021303130100ff0100009f00000014001200000f7777772e6578616d706c652e636f6d000b000403000102000a00160014001d0017001e0019001801000101010201030104002300000016000000170000000d001e001c040305030603080708080809080a080b080408050806040105010601002b0003020304002d00020101003300260024001d0020db11cfecd0d9edf29bbd3a70bc08b36bfdc6a6b31a98af507b2b3e10a20faf09 \
  >"$work/corpus/tls13-hello"

# A handshake record of length 0 followed by the hello's type byte.
printf '\x16\x03\x01\x00\x00\x01' >"$work/corpus/tls-empty-record"

"$work/HostSnifferFuzz" "$work/corpus" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$work/" -print_final_stats=1 "$@"
