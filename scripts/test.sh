#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a plain build,
# an ASan+UBSan build, a TSan build of the threaded code and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

run_flavour() {
  local dir=$1 label=$2; shift 2
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  if [ -n "$label" ]; then
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L "$label"
  else
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE 'fuzz'
  fi
}

run_flavour build ""
run_flavour build-asan "" -DQXA_SANITIZE=address
run_flavour build-tsan tsan -DQXA_SANITIZE=thread

cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQXA_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_targets
ctest --test-dir build-fuzz --output-on-failure -L fuzz
