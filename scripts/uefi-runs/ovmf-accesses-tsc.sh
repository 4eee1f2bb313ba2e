# The TSC frequency table installed before the driver loads: the driver measures nothing, and its
# 32 accesses (the SPI base read, the flash window's identification) equal the simulator's on
# boards/qemu-q35-tsc.toml.
. "$root/scripts/uefi-runs/lib/accesses.bash"
STARTUP=("fs0:" "access-probe.efi tsc")
SUITES=(accesses-tsc compare-tsc)
prepare() { accesses_prepare "$1"; }
runner() { accesses_runner "$1" qemu-q35-tsc compare-tsc; }
