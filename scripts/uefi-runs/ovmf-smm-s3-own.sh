# The same S3 cycle with a platform that hands the driver nothing: the driver makes its own table
# and saves it into its lock boxes (dispatched before the firmware's S3 save driver, so the saves
# are its own, as the checker shows first), but this firmware's resume path replays only the table
# it keeps itself, so nothing reaches the driver's registers before the waking vector is read.
# About 15 s.
FIRMWARE=ovmf-smm
FILES=(images/uefi/dispatch-check.efi:dispatch-check.efi images/uefi/s3-suspend.efi:s3-suspend.efi)
STARTUP=("fs0:" "dispatch-check.efi smm" "s3-suspend.efi own")
SUITES=(dispatch-smm s3-suspend s3-not-replayed)
TIMEOUT=60
. "$root/scripts/uefi-runs/lib/dispatch.bash"
prepare() {
  dispatch_image "$1" "$OVMF_SMM_CODE_DEFAULT" images/uefi/platform-before-tolvane.ffs \
    images/uefi/tolvane-before-s3-save.ffs
  s3_machine "$1"
}
runner() { s3_runner "$1" not-replayed; }
