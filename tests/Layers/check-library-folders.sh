#!/usr/bin/env bash
# Each folder is its own library: a target compiles only the sources that belong to the
# folder whose CMakeLists.txt defines it (those of its own folder and of subfolders
# without a CMakeLists.txt of their own), every unit of the layers goes into exactly one
# target, and none is left out.
#   check-library-folders.sh <source root> <manifest>
# The manifest is the configure step's list (cmake/LibraryManifest.cmake): one line
# "target|defining folder|source" per source file.
set -euo pipefail
root=$(realpath "$1")
manifest=$2

status=0
fail() {
  echo "$*"
  status=1
}

# The folder whose CMakeLists.txt a source belongs to (into belongs): the nearest one
# above it that has one.
declare -A owners
owner() {
  local folder=${1%/*}
  if [[ -z "${owners[$folder]:-}" ]]; then
    local up=$folder
    while [[ "$up" == "$root"/* && ! -f "$up/CMakeLists.txt" ]]; do up=${up%/*}; done
    owners[$folder]=$up
  fi
  belongs=${owners[$folder]}
}

declare -A targets_of
while IFS='|' read -r target folder source; do
  owner "$source"
  if [[ "$belongs" != "$folder" ]]; then
    fail "${source#"$root"/} goes into $target of ${folder#"$root"/}/CMakeLists.txt, not into a target of ${belongs#"$root"/}/CMakeLists.txt"
  fi
  case "$source" in
    *.c | *.cpp) targets_of[$source]+="$target " ;;
  esac
done <"$manifest"

for source in "${!targets_of[@]}"; do
  read -r -a targets <<<"${targets_of[$source]}"
  if ((${#targets[@]} > 1)); then
    fail "${source#"$root"/} is listed ${#targets[@]} times, in ${targets[*]}"
  fi
done

# Every unit is built; the taskbar hook library (a cross-build of its own) and the eBPF
# programs (built by their own commands) are compiled outside these targets.
while IFS= read -r source; do
  [[ -n "${targets_of[$root/$source]:-}" ]] || fail "$source goes into no target"
done < <(cd "$root" && find app common platform -type f \( -name '*.cpp' -o -name '*.c' \) \
           ! -path 'app/Hook/*' ! -name '*.bpf.c' | sort)

if ((status == 0)); then
  echo "Each folder builds its own units, each unit once."
fi
exit "$status"
