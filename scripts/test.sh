#!/usr/bin/env bash
# Sets up, builds everything (host images, firmware image, simulator, tests) and runs the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default
cmake --build --preset default
ctest --preset default
