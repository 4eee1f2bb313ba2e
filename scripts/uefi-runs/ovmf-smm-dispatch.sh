# The SMM build dispatches tolvane.efi before the firmware's S3 save driver: each of the driver's
# five lock box requests at ready-to-lock is answered with EFI_SUCCESS by the real SMM lock box
# handler, and restores sent by the checker from ACPI NVS after the lock return exactly the
# driver's closed table and its address. About 12 s.
FIRMWARE=ovmf-smm
FILES=(images/uefi/dispatch-check.efi:dispatch-check.efi)
STARTUP=("fs0:" "dispatch-check.efi smm")
SUITES=(dispatch-smm)
TIMEOUT=60
. "$root/scripts/uefi-runs/lib/dispatch.bash"
QEMU_EXTRA=("${FUNCTION_29[@]}")
prepare() {
  dispatch_image "$1" "$OVMF_SMM_CODE_DEFAULT" images/uefi/platform-before-tolvane.ffs \
    images/uefi/tolvane-before-s3-save.ffs
}
