# The SMM build dispatches tolvane.efi just after the SMM IPL, whose ready-to-lock notification,
# registered first, locks SMM before the driver's runs: Communicate refuses each of the driver's
# five requests with EFI_ACCESS_DENIED and the handler never sees them; the boxes under the
# driver's GUIDs hold what the firmware's own S3 save driver saved. About 12 s.
FIRMWARE=ovmf-smm
FILES=(images/uefi/dispatch-check.efi:dispatch-check.efi)
STARTUP=("fs0:" "dispatch-check.efi late")
SUITES=(dispatch-late)
TIMEOUT=60
. "$root/scripts/uefi-runs/lib/dispatch.bash"
QEMU_EXTRA=("${FUNCTION_29[@]}")
prepare() {
  dispatch_image "$1" "$OVMF_SMM_CODE_DEFAULT" images/uefi/platform-before-tolvane.ffs \
    images/uefi/tolvane-after-smm-ipl.ffs
}
