#!/usr/bin/env bash
# Configures and builds the project into build/ (or $QV_BUILD_DIR).
# Extra arguments go to CMake's configure step (for example -DQV_SANITIZE=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${QV_BUILD_DIR:-build}
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE="${QV_BUILD_TYPE:-Debug}" "$@"
elif (($# > 0)); then
  cmake -S . -B "$build_dir" "$@"
fi
cmake --build "$build_dir" --parallel "${QV_JOBS:-$(nproc)}"
