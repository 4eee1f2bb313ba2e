# No TSC frequency table and Q35's configuration window left at 0xB0000000: the driver's ABASE
# write reaches nothing, port 0x408 answers nothing, and the calibration reads the stuck timer
# 65,537 times, each read predicted by boards/qemu-q35-stuck.toml.
. "$root/scripts/uefi-runs/lib/accesses.bash"
STARTUP=("fs0:" "access-probe.efi")
SUITES=(accesses-stuck compare-stuck)
prepare() { accesses_prepare "$1"; }
runner() { accesses_runner "$1" qemu-q35-stuck compare-stuck io:0x408; }
