#!/usr/bin/env bash
# Installs what is missing, builds everything (warnings as errors, benchmarks built but not run)
# and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVO_BUILD_DIR:-$root/build}
ORVO_CMAKE_ARGS="-DORVO_WERROR=ON -DORVO_BUILD_BENCH=ON ${ORVO_CMAKE_ARGS:-}" "$root/tools/build.sh"
cd "$build"
ctest -j"$(nproc)" --output-on-failure --timeout 600
