#!/usr/bin/env bash
# Installs what the project needs, builds it and runs the service in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
QV_BUILD_TYPE=${QV_BUILD_TYPE:-Release} QV_BUILD_DIR=${QV_BUILD_DIR:-build-release} bash scripts/build.sh
exec "${QV_BUILD_DIR:-build-release}/bin/QVCore" "$@"
