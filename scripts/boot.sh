#!/usr/bin/env bash
# Sets up, builds, and boots the driver on the built-in simulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tolvane-sim >/dev/null
exec build/default/tools/tolvane-sim boot "$@"
