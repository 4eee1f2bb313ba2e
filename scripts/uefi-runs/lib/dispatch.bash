# Shared by the configurations in which the firmware itself dispatches tolvane.efi from its DXE
# volume: the tests' platform driver goes in first, the driver follows with the dependency the
# configuration gives it, and the checker runs from the shell.

# The file GUIDs are also in tests/uefi/platform/platform_record.h.
PLATFORM_FILE=8E3B6C21-47D5-4A9F-B2E8-61C0D4F7A315
TOLVANE_FILE=C4A27E90-5B38-4F1D-9E6A-0B7D2F8C13E4
S3_SAVE_FILE=BDCE85BB-FBAA-4F4E-9264-501A2C249581
SMM_IPL_FILE=2FA2A6DA-11D5-4DC3-999A-749648B03C56
# Installed by the firmware's S3 save driver; the platform driver that hands the driver the
# firmware's state record needs it, and the driver then follows the platform driver's protocol.
S3_SAVE_STATE_PROTOCOL=E857CAF6-C046-45DC-BE3F-EE0765FBA887
PLATFORM_RECORD_PROTOCOL=5D7F0A3C-92B1-4E56-A8D4-3C61F0E2B7A9

# A function at 0:29.0 for slot 5 to program while the platform driver has moved the configuration
# window to the driver's address: its register 0x80 takes bit 0, its subsystem ID register is read
# only, so the driver's record holds QEMU's 0x11001AF4 rather than the IDs it wrote.
FUNCTION_29=(-device ich9-usb-uhci1,addr=1d.0)

# dispatch_image DIR SOURCE_CODE PLATFORM_IMAGE PLATFORM_DEPEX TOLVANE_DEPEX [TOLVANE_IMAGE]
# Writes DIR/code.fd and points CODE at it.
dispatch_image() {
  local dir=$1 source=$2 platform=$3 platform_depex=$4 tolvane_depex=$5 tolvane=${6:-$build/images/tolvane.efi}
  local fvtool=$root/tools/fvtool.py
  python3 "$fvtool" make "$build/images/uefi/$platform" -o "$dir/platform.ffs" --guid "$PLATFORM_FILE" \
    --name TestPlatform --depex "$platform_depex"
  python3 "$fvtool" make "$tolvane" -o "$dir/tolvane.ffs" --guid "$TOLVANE_FILE" --name Tolvane --depex "$tolvane_depex"
  python3 "$fvtool" insert "$source" "$dir/code.fd" "$dir/platform.ffs" "$dir/tolvane.ffs"
  CODE=$dir/code.fd
}

# The S3 cycle: QEMU with S3 enabled, its QMP socket in DIR and its gdbstub on a free loopback port,
# and the runner that wakes the machine and watches the resume path's writes.
s3_machine() {
  local dir=$1
  S3_GDB_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  QEMU_EXTRA=("${FUNCTION_29[@]}" -global ICH9-LPC.disable_s3=0 -qmp "unix:$dir/qmp.sock,server=on,wait=off"
              -gdb "tcp:127.0.0.1:$S3_GDB_PORT")
}

# s3_runner DIR EXPECT: replaces the runner's shell, so the run script's kill reaches it.
s3_runner() {
  exec python3 "$root/tests/uefi/s3/s3_runner.py" --dir "$1" --gdb-port "$S3_GDB_PORT" --expect "$2" \
    --tool "$build/tools/tolvane-sim" --timeout $((TIMEOUT - 5))
}
