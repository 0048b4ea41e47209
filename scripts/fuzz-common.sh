# Sourced by the fuzz scripts: builds fuzz programs from the project's CMake targets in a
# clang build with QV_FUZZ on, and runs one for a bounded time.
#   QV_FUZZ_SECONDS    run time of each program in seconds (default 30)
#   QV_FUZZ_BUILD_DIR  the clang build (default build-fuzz)
#   QV_FUZZ_DIR        corpora and crash inputs, a folder per program (default build-fuzz/runs)
#   QV_JOBS            parallel compile jobs (default: all cores)
# A crash leaves its input in the program's folder and makes the script fail.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
fuzz_seconds=${QV_FUZZ_SECONDS:-30}
fuzz_build_dir=${QV_FUZZ_BUILD_DIR:-build-fuzz}
fuzz_runs=${QV_FUZZ_DIR:-$fuzz_build_dir/runs}

# Builds the named fuzz programs and only what they link.
fuzz_build() {
  if [[ ! -f "$fuzz_build_dir/CMakeCache.txt" ]]; then
    local generator=()
    if command -v ninja >/dev/null; then generator=(-G Ninja); fi
    mkdir -p "$fuzz_build_dir"
    # The Debug flags keep the standard library's index checks; QV_FUZZ adds -O1. The
    # project's code builds without a warning from either compiler: clang's fail here.
    CC=clang CXX=clang++ cmake -S . -B "$fuzz_build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DQV_FUZZ=ON \
      -DQV_WERROR=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCHMARKS=OFF >"$fuzz_build_dir/configure.log" ||
      { cat "$fuzz_build_dir/configure.log"; return 1; }
  fi
  cmake --build "$fuzz_build_dir" --parallel "${QV_JOBS:-$(nproc)}" --target "$@"
}

# fuzz_run PROGRAM [FUZZER ARGUMENTS...]: runs the program on its corpus, which starts
# from the seeds of tests/Fuzz/seeds/PROGRAM (left unchanged) and grows in its folder.
# A unit runs in milliseconds; the time-out is generous because on a busy machine the
# sanitizer's allocator has stalled one for 12 s while returning memory to the system.
fuzz_run() {
  local program=$1
  shift
  local work="$fuzz_runs/$program" seeds=()
  mkdir -p "$work/corpus"
  if [[ -d "tests/Fuzz/seeds/$program" ]]; then seeds=("tests/Fuzz/seeds/$program"); fi
  echo "== $program for $fuzz_seconds s"
  "$fuzz_build_dir/bin/$program" "$work/corpus" "${seeds[@]}" -max_total_time="$fuzz_seconds" -timeout=30 \
    -rss_limit_mb=2048 -artifact_prefix="$work/" -print_final_stats=1 "$@"
}
