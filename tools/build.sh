#!/usr/bin/env bash
# Configures and builds into ./build (or $ORVO_BUILD_DIR). Extra arguments go to the build tool;
# ORVO_CMAKE_ARGS adds cache settings (e.g. "-DORVO_WERROR=ON"), applied to an existing build too.
# With --checked first, the build takes the settings the tests are checked with (warnings as
# errors, benchmarks built, sources compiled in merged batches): tools/run.sh and tools/test.sh both use them, so testing after
# running compiles only what the run did not need.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVO_BUILD_DIR:-$root/build}
if [ "${1:-}" = --checked ]; then
  shift
  ORVO_CMAKE_ARGS="-DORVO_WERROR=ON -DORVO_BUILD_BENCH=ON -DORVO_UNITY=ON ${ORVO_CMAKE_ARGS:-}"
fi
"$root/tools/setup.sh"
# shellcheck disable=SC2086
if [ ! -f "$build/build.ninja" ] || [ -n "${ORVO_CMAKE_ARGS:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${ORVO_CMAKE_ARGS:-}
fi
cmake --build "$build" -- "$@"
