#!/usr/bin/env bash
# Builds and runs the module loader benchmark: MODULES (default 200), ROUNDS (default 50) and BLOCKS (default 5).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j 4 --target loader_bench >/dev/null
"$build/bin/loader_bench" "$@"
