#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test. What the machine lacks
# for some tests (root, a root folder that is a mount point, eBPF) is said first and
# again after the tests, which skip for it; the run then fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
bash scripts/build.sh
lacking=$(bash scripts/check-machine.sh 2>&1) || true
[[ -z "$lacking" ]] || printf '%s\n' "$lacking" >&2
status=0
(cd "${QV_BUILD_DIR:-build}" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600) || status=$?
if [[ -n "$lacking" ]]; then
  printf '%s\n' "$lacking" "test: tests were skipped for what this machine lacks (above)" >&2
  ((status != 0)) || status=1
fi
exit "$status"
