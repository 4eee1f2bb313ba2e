# The SMM build dispatches the tests' platform driver, tolvane.efi before the firmware's S3 save
# driver (its lock boxes are its own) and the tests' SMM driver, an SMM file that links the boot
# script component and that the SMM core dispatches once tolvane.efi has installed its protocol.
# The component's SMM instance keeps its SMRAM copy, asks the script address box at SMM
# ready-to-lock through SmiManage with the request in SMRAM, and appends from inside SMM when the
# shell application asks it through Communicate (message in ACPI NVS). This firmware's handler
# leaves a request in SMRAM unanswered, so nothing is taken over and both appends are refused with
# EFI_OUT_OF_RESOURCES; the boxes restored afterwards equal the table byte for byte. The tests'
# callout watch, in the boot services table before any of them, counts boot services called from
# SMRAM once DXE SMM ready-to-lock is installed: none. About 12 s.
FIRMWARE=ovmf-smm
FILES=(images/uefi/smm-check.efi:smm-check.efi)
STARTUP=("fs0:" "smm-check.efi ignore")
SUITES=(smm-takeover)
TIMEOUT=60
. "$root/scripts/uefi-runs/lib/dispatch.bash"
QEMU_EXTRA=("${FUNCTION_29[@]}")
prepare() {
  dispatch_image "$1" "$OVMF_SMM_CODE_DEFAULT" images/uefi/callout-watch.ffs images/uefi/platform-before-tolvane.ffs \
    images/uefi/tolvane-before-s3-save.ffs images/uefi/smm-boot-script.ffs
}
