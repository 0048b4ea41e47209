#!/usr/bin/env bash
# Fails when a C or C++ file of the tree differs from the project's .clang-format, and names
# each one. `bash scripts/check-format.sh --fix` formats them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [[ "${1:-}" == --fix ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
# One run over every file; clang-format names each place that differs. A clang-format that
# cannot run at all fails the check rather than passing it unseen.
report=$(clang-format --dry-run "${files[@]}" 2>&1) || {
  printf 'clang-format failed:\n%s\n' "$report" >&2
  exit 1
}
mapfile -t drifted < <(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: .*clang-format.*/\1/p' <<<"$report" | sort -u)
if ((${#drifted[@]})); then
  printf 'Not in the project'"'"'s format (bash scripts/check-format.sh --fix):\n' >&2
  printf '  %s\n' "${drifted[@]}" >&2
  exit 1
fi
echo "Every C and C++ file is in the project's format."
