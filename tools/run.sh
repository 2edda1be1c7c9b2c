#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it on its default data directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVO_BUILD_DIR:-$root/build}
"$root/tools/build.sh" orvo-server
exec "$build/orvo-server" run "$@"
