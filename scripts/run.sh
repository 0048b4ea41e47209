#!/usr/bin/env bash
# Installs what the project needs, builds the programs (Release, without tests and
# benchmarks) and runs the service in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${QV_BUILD_DIR:-build-run}
QV_BUILD_TYPE=Release QV_BUILD_DIR=$build_dir bash scripts/build.sh -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCHMARKS=OFF
exec "$build_dir/bin/QVCore" "$@"
