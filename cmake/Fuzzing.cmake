# QV_FUZZ builds the fuzz programs of tests/Fuzz (libFuzzer) with clang. Every library
# gets the fuzzer's coverage hooks and the address and undefined-behaviour sanitizers;
# only the fuzz programs link the fuzzer's own main. scripts/fuzz*.sh configure such a
# build in build-fuzz/ and build just the fuzz programs and what they link.
option(QV_FUZZ "Build the fuzz programs (clang; libFuzzer, ASan, UBSan)" OFF)

if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  if(QV_SANITIZE OR QV_TSAN)
    message(FATAL_ERROR "QV_FUZZ brings its own sanitizers: leave QV_SANITIZE and QV_TSAN off")
  endif()
  # -O1 keeps a unit fast without folding away what the sanitizers check; undefined
  # behaviour ends the run like an address error, so that the fuzzer keeps its input.
  target_compile_options(qv_options INTERFACE -O1 -fsanitize=fuzzer-no-link,address,undefined
                                              -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(qv_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  # clang calls the atomic library for atomics in packed structures (the overlapped
  # record of QVDriver.h), where g++ emits the instructions inline.
  target_link_libraries(qv_options INTERFACE atomic)
endif()
