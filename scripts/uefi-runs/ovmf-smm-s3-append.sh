# The shared-record S3 cycle of ovmf-smm-s3 with the tests' SMM driver dispatched too: the boot
# script component's SMM instance, linked into an SMM file the SMM core dispatches once tolvane.efi
# has installed its protocol. smm-check.efi has it append, from inside SMM after the lock, one
# record for a register none of the driver's three records writes (0xE00E8090), and says whether
# the lock box handler kept it; the application then suspends, and the runner's watchpoints show
# whether resume wrote that register. On this firmware the component takes nothing over (the
# firmware's own lock leaves its record unlocked), the append is refused with
# EFI_OUT_OF_RESOURCES, and resume writes the driver's three records and nothing at 0xE00E8090.
# The callout watch counts boot services called from the SMM driver's image after the lock. About
# 15 s.
FIRMWARE=ovmf-smm
FILES=(images/uefi/smm-check.efi:smm-check.efi images/uefi/s3-suspend.efi:s3-suspend.efi)
STARTUP=("fs0:" "smm-check.efi shared ignore" "s3-suspend.efi shared smm")
SUITES=(smm-shared-append s3-suspend s3-replayed)
TIMEOUT=60
. "$root/scripts/uefi-runs/lib/dispatch.bash"
prepare() {
  dispatch_image "$1" "$OVMF_SMM_CODE_DEFAULT" images/uefi/callout-watch.ffs images/uefi/platform-shared.ffs \
    images/tolvane.ffs images/uefi/smm-boot-script.ffs
  s3_machine "$1"
}
runner() { s3_runner "$1" replayed; }
