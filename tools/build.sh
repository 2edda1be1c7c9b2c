#!/usr/bin/env bash
# Configures and builds into ./build (or $ORVO_BUILD_DIR). Extra arguments go to the build tool;
# ORVO_CMAKE_ARGS adds cache settings (e.g. "-DORVO_WERROR=ON"), applied to an existing build too
# (configuring again only when they changed).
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
# Configuring takes seconds even when nothing changed, so it runs only for a new build folder or
# when the settings differ from the ones the folder was last configured with (the stamp); Ninja
# reruns CMake by itself when a CMakeLists.txt changes.
settings="-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${ORVO_CMAKE_ARGS:-}"
stamp=$build/.orvo-configured-with
if [ ! -f "$build/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$settings" ]; then
  rm -f "$stamp"
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$build" $settings
  printf '%s\n' "$settings" >"$stamp"
fi
cmake --build "$build" -- "$@"
