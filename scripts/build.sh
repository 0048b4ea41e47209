#!/usr/bin/env bash
# Configures and builds the project into build/ (or $QV_BUILD_DIR).
# Extra arguments go to CMake's configure step (for example -DQV_SANITIZE=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${QV_BUILD_DIR:-build}
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
# The configure step runs only for a new folder or for arguments other than those of
# the folder's last configure; the build itself re-runs it when a CMake file changed.
arguments_file="$build_dir/qv-configure-arguments"
arguments=$(printf '%q ' "$@")
if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE="${QV_BUILD_TYPE:-Debug}" "$@"
  printf '%s' "$arguments" >"$arguments_file"
elif (($# > 0)) && [[ "$(cat "$arguments_file" 2>/dev/null)" != "$arguments" ]]; then
  cmake -S . -B "$build_dir" "$@"
  printf '%s' "$arguments" >"$arguments_file"
fi
cmake --build "$build_dir" --parallel "${QV_JOBS:-$(nproc)}"
