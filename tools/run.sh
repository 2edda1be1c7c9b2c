#!/usr/bin/env bash
# Installs what is missing, builds the server and the developer tool and runs the server on its
# default data directory. The build is the one tools/test.sh checks, so a test run after it
# compiles only the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVO_BUILD_DIR:-$root/build}
"$root/tools/build.sh" --checked orvo-server orvo-devtool
exec "$build/orvo-server" run "$@"
