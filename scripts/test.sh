#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
bash scripts/build.sh
cd "${QV_BUILD_DIR:-build}"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
