#!/usr/bin/env bash
# Configures and builds into ./build (or $ORVO_BUILD_DIR). Extra arguments go to the build tool;
# ORVO_CMAKE_ARGS adds cache settings (e.g. "-DORVO_WERROR=ON"), applied to an existing build too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVO_BUILD_DIR:-$root/build}
"$root/tools/setup.sh"
# shellcheck disable=SC2086
if [ ! -f "$build/build.ninja" ] || [ -n "${ORVO_CMAKE_ARGS:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${ORVO_CMAKE_ARGS:-}
fi
cmake --build "$build" -- "$@"
