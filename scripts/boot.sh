#!/usr/bin/env bash
# Sets up, builds, and boots the driver on the built-in simulated board: the shipping image
# tolvane.efi, or the host image where the firmware toolchain is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
targets=(tolvane-sim)
help=$(cmake --build --preset default --target help)
grep -qE '(^|/)tolvane-efi: ' <<<"$help" && targets+=(tolvane-efi)
cmake --build --preset default --target "${targets[@]}" >/dev/null
exec build/default/tools/tolvane-sim boot "$@"
