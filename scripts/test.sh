#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a plain build,
# an ASan+UBSan build, a TSan build of the threaded code and a clang build
# with the fuzz targets.
# Every flavour treats compiler warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# A file the formatter would change fails the run before anything is built.
scripts/check-format.sh
jobs=$(nproc)

# label: empty for every test but the fuzz targets, "!L" for those less the
# ones labelled L, otherwise only the tests labelled so.
run_flavour() {
  local dir=$1 label=$2; shift 2
  cmake -S . -B "$dir" -DQXA_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  if [ -z "$label" ]; then
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE 'fuzz'
  elif [ "${label#!}" != "$label" ]; then
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE "fuzz|${label#!}"
  else
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L "$label"
  fi
}

run_flavour build ""
# Slow tests (a rate cap measured in seconds) run in the plain build only.
run_flavour build-asan "!slow" -DQXA_SANITIZE=address
run_flavour build-tsan tsan -DQXA_SANITIZE=thread

# Everything again with clang, the fuzz targets included: the tests but the
# slow ones, then the fuzz targets for their bounded time.
run_flavour build-clang "!slow" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQXA_FUZZ=ON
ctest --test-dir build-clang --output-on-failure -L fuzz
