#!/usr/bin/env bash
# Installs what is missing, builds everything (warnings as errors, benchmarks built but not run),
# compiles each source of the merged batches once more on its own, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVO_BUILD_DIR:-$root/build}
"$root/tools/build.sh" --checked
"$root/tools/check-alone" "$build"
cd "$build"
ctest -j"$(nproc)" --output-on-failure --timeout 600
