#!/usr/bin/env bash
# Lists, per language file of the console, the entries whose translation equals the
# English text, for a reviewer to confirm (units and names often stay as they are).
#   bash scripts/list-untranslated.sh [language file ...]   (default: every file but English)
set -euo pipefail
cd "$(dirname "$0")/.."
files=("$@")
if ((${#files[@]} == 0)); then
  for file in app/GUI/Languages/*.ini; do
    [[ $(basename "$file") == en.ini ]] || files+=("$file")
  done
fi
for file in "${files[@]}"; do
  awk -v name="$(basename "$file")" '
    function trim(text) { sub(/^[ \t\r]+/, "", text); sub(/[ \t\r]+$/, "", text); return text }
    { line = trim($0) }
    NR == 1 { sub(/^\xEF\xBB\xBF/, "", line) }
    line == "" || line ~ /^;/ || line ~ /^\[.*\]$/ { next }
    {
      at = index(line, "=")
      if (at <= 1) next
      key = trim(substr(line, 1, at - 1))
      if (key != "WindowScale" && key == trim(substr(line, at + 1))) same[++count] = key
    }
    END {
      printf "%s: %d the same as English\n", name, count
      for (i = 1; i <= count; ++i) printf "  %s\n", same[i]
    }' "$file"
done
