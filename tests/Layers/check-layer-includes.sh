#!/usr/bin/env bash
# The layers point down: no unit of a lower folder includes a header of a higher one.
# Each rule names a folder and the folders above it; a quoted include in the folder that
# resolves (relative to the including file, or by name as the include paths find it) only
# to a header above it fails the check. Headers found nowhere (generated ones) pass.
#   check-layer-includes.sh <source root>
set -euo pipefail
cd "$1"

# folder | the folders it must not include from (its own folder always may)
rules=(
  "common/Base|common platform app"
  "common|app"
  "platform|app"
  "app/Common|app/Core app/GUI app/Hook"
  "app/Core|app/GUI app/Hook"
  "app/GUI|app/Core app/Hook"
)

# Every header of the tree by its file name.
declare -A headers
while IFS= read -r header; do
  headers[${header##*/}]+="$header "
done < <(find app common platform -type f \( -name '*.h' -o -name '*.hpp' \) | sort)

under() { # under PATH FOLDER: is PATH inside FOLDER?
  [[ "$1" == "$2"/* ]]
}

status=0
for rule in "${rules[@]}"; do
  folder=${rule%%|*}
  [[ -d "$folder" ]] || continue
  read -r -a above <<<"${rule#*|}"
  # Rules of a deeper folder (common/Base within common) decide for its files.
  deeper=()
  for other in "${rules[@]}"; do
    other=${other%%|*}
    if [[ "$other" != "$folder" ]] && under "$other" "$folder"; then deeper+=("$other"); fi
  done
  while IFS=: read -r file name; do
    for other in "${deeper[@]}"; do
      under "$file" "$other" && continue 2
    done
    name=${name#*\"}
    name=${name%%\"*}
    candidates=()
    relative=${file%/*}/$name
    if [[ "$name" == *..* ]]; then relative=$(realpath -m --relative-to=. "$relative"); fi
    if [[ -f "$relative" ]]; then
      candidates=("$relative")
    else
      for header in ${headers[${name##*/}]:-}; do
        [[ "$header" == "$name" || "$header" == */"$name" ]] && candidates+=("$header")
      done
    fi
    ((${#candidates[@]})) || continue
    allowed=
    for candidate in "${candidates[@]}"; do
      forbidden=
      if ! under "$candidate" "$folder"; then
        for high in "${above[@]}"; do
          under "$candidate" "$high" && forbidden=1
        done
      fi
      [[ -z "$forbidden" ]] && allowed=1
    done
    if [[ -z "$allowed" ]]; then
      echo "$file includes \"$name\" (${candidates[*]}), above $folder/"
      status=1
    fi
  done < <(grep -rHo --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' \
             '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*"' "$folder" | sort)
done
if ((status == 0)); then
  echo "Every include points down."
fi
exit "$status"
