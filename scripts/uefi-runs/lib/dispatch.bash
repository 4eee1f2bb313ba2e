# Shared by the configurations in which the firmware itself dispatches tolvane.efi from its DXE
# volume: the build's firmware files of the tests' platform driver and of the driver go in, each
# placed by its own dependency expression (tests/uefi/CMakeLists.txt), and the checker runs from
# the shell.

# A function at 0:29.0 for slot 5 to program while the platform driver has moved the configuration
# window to the driver's address: its register 0x80 takes bit 0, its subsystem ID register is read
# only, so the driver's record holds QEMU's 0x11001AF4 rather than the IDs it wrote.
FUNCTION_29=(-device ich9-usb-uhci1,addr=1d.0)

# dispatch_image DIR SOURCE_CODE FILE.ffs...
# Writes DIR/code.fd, SOURCE_CODE with the firmware files the build made (relative to the build
# directory) in its DXE volume, and points CODE at it.
dispatch_image() {
  local dir=$1 source=$2
  shift 2
  local files=()
  for f in "$@"; do files+=("$build/$f"); done
  python3 "$root/tools/fvtool.py" insert "$source" "$dir/code.fd" "${files[@]}"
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

# The runner decodes the resume path's stores with Capstone, from Debian's python3-capstone: Debian's
# own interpreter sees it, whichever python3 comes first on PATH.
DEBIAN_PYTHON3=/usr/bin/python3

# s3_runner DIR EXPECT: replaces the runner's shell, so the run script's kill reaches it.
s3_runner() {
  exec "$DEBIAN_PYTHON3" "$root/tests/uefi/s3/s3_runner.py" --dir "$1" --gdb-port "$S3_GDB_PORT" --expect "$2" \
    --tool "$build/tools/tolvane-sim" --timeout $((TIMEOUT - 5))
}
