#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent in the foreground on
# the bundled sample application.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)"
exec build/bin/qx_agent "$@"
