# The plain OVMF build dispatches the tests' platform driver and tolvane.ffs, as the build makes it,
# from its DXE volume: the driver's dependency holds it back until the platform driver has
# installed the pointer registration protocol, the last of the protocols it waits for. From the
# shell the checker finds every pointer registered at load, the three records of slot 5, the table
# closed with its terminator and locked at ready-to-lock. No SMM here,
# so no lock box request goes out. About 10 s.
FIRMWARE=ovmf
FILES=(images/uefi/dispatch-check.efi:dispatch-check.efi)
STARTUP=("fs0:" "dispatch-check.efi plain")
SUITES=(dispatch-plain)
TIMEOUT=60
. "$root/scripts/uefi-runs/lib/dispatch.bash"
QEMU_EXTRA=("${FUNCTION_29[@]}")
prepare() {
  dispatch_image "$1" "$OVMF_CODE_DEFAULT" images/uefi/platform.ffs images/tolvane.ffs
}
