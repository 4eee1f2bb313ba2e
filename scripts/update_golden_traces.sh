#!/usr/bin/env bash
# Rewrites the kept access traces in tests/golden/: a boot and an S3 cycle on the built-in board
# and on every board in boards/ (the S3 cycle only where the board lists calls before the lock), from
# the built tool. The shipping image and the host image must
# print the same trace; the script stops at the first board where they do not. Build first
# (cmake --build --preset default). A few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=build/default/tools/tolvane-sim
if [ ! -x "$tool" ]; then
  echo "update_golden_traces: $tool is not built (cmake --build --preset default)" >&2
  exit 2
fi
images=(host)
[ -f build/default/images/tolvane.efi ] && images=(efi host)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
rm -f tests/golden/*.trace
for board in "" boards/*.toml; do
  name=$(basename "${board:-built-in}" .toml)
  cycles=(boot s3)
  [ -n "$board" ] && grep -Eq '^before_lock = \[\]' "$board" && cycles=(boot)
  for cycle in "${cycles[@]}"; do
    args=(trace --golden)
    [ "$cycle" = s3 ] && args+=(--s3)
    [ -n "$board" ] && args+=(--board "$board")
    for image in "${images[@]}"; do
      "$tool" --colour never --image "$image" "${args[@]}" > "$scratch/$image"
    done
    if [ "${#images[@]}" = 2 ] && ! cmp -s "$scratch/efi" "$scratch/host"; then
      echo "update_golden_traces: the two images differ on $name ($cycle):" >&2
      diff "$scratch/efi" "$scratch/host" | head -20 >&2
      exit 1
    fi
    cp "$scratch/${images[0]}" "tests/golden/$name.$cycle.trace"
    echo "tests/golden/$name.$cycle.trace: $(grep -vc '^#' "tests/golden/$name.$cycle.trace") lines"
  done
done
