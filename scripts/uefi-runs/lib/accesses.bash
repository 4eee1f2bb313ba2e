# Shared by the access comparison runs: the access probe starts tolvane.efi from the shell between
# two markers, QEMU traces every access a device model sees into a FIFO, and the runner keeps what
# lies between the markers and compares it with `tolvane-sim trace` on the board that describes the
# same machine (boards/qemu-q35-*.toml). About 10 s each: the whole boot is traced.
FIRMWARE=ovmf
FILES=(images/tolvane.efi:tolvane.efi images/uefi/access-probe.efi:access-probe.efi)
TIMEOUT=60

# accesses_prepare DIR: the variable store copy with the version data table the boards give, and
# QEMU's trace events into DIR/qemu-log.fifo.
accesses_prepare() {
  local dir=$1 table=$1/version-table.bin
  cp "$OVMF_VARS_TEMPLATE" "$dir/vars.fd"
  {
    head -c 14 /dev/zero
    printf '1.23.4567\0' && head -c 15 /dev/zero
    printf 'Tolvane probe board\0' && head -c 6 /dev/zero
    printf 'code base text of forty characters long.\0'
  } > "$table"
  dd if="$table" of="$dir/vars.fd" bs=1 seek=$((0x42000)) conv=notrunc status=none
  mkfifo "$dir/qemu-log.fifo"
  QEMU_EXTRA+=(-trace 'memory_region_ops_*' -trace 'pflash_*' -d guest_errors,unimp -D "$dir/qemu-log.fifo")
}

# accesses_runner DIR BOARD SUITE [LOOP]: replaces the runner's shell, so the run script's kill reaches it.
accesses_runner() {
  exec python3 "$root/tests/uefi/accesses/access_runner.py" --dir "$1" --log "$1/qemu-log.fifo" \
    --tool "$build/tools/tolvane-sim" --board "$root/boards/$2.toml" --golden "$root/tests/golden/$2.boot.trace" \
    --suite "$3" ${4:+--loop "$4"}
}
