# The plain OVMF build dispatches the tests' platform driver and tolvane.efi from its DXE volume,
# the driver just before the firmware's S3 save driver; from the shell the checker finds the three
# records of slot 5, the table closed with its terminator and locked at ready-to-lock. No SMM here,
# so no lock box request goes out. About 10 s.
FIRMWARE=ovmf
FILES=(images/uefi/dispatch-check.efi:dispatch-check.efi)
STARTUP=("fs0:" "dispatch-check.efi plain")
SUITES=(dispatch-plain)
TIMEOUT=60
. "$root/scripts/uefi-runs/lib/dispatch.bash"
QEMU_EXTRA=("${FUNCTION_29[@]}")
prepare() {
  dispatch_image "$1" "$OVMF_CODE_DEFAULT" platform.efi "before:$TOLVANE_FILE" "before:$S3_SAVE_FILE"
}
