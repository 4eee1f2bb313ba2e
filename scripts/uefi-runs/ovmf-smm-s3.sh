# A real S3 cycle on the SMM build. The platform driver, dispatched once the firmware's S3 save
# state protocol exists, hands the driver the firmware's own boot script state record as token
# 0x30000; tolvane.ffs, as the build makes it, follows the pointer registration protocol the
# platform driver installs last, so the driver appends its three records for slot 5 to the table the firmware's resume
# path replays. The application points the waking vector at its stub and suspends; the runner
# wakes the machine and, through write watchpoints, sees the three records replayed in order with
# their values before the firmware reads the waking vector, as the simulator's replay of the same
# records writes them. About 15 s.
FIRMWARE=ovmf-smm
FILES=(images/uefi/s3-suspend.efi:s3-suspend.efi)
STARTUP=("fs0:" "s3-suspend.efi shared")
SUITES=(s3-suspend s3-replayed)
TIMEOUT=60
. "$root/scripts/uefi-runs/lib/dispatch.bash"
prepare() {
  dispatch_image "$1" "$OVMF_SMM_CODE_DEFAULT" images/uefi/platform-shared.ffs images/tolvane.ffs
  s3_machine "$1"
}
runner() { s3_runner "$1" replayed; }
