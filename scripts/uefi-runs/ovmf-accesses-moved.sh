# No TSC frequency table, the configuration window moved to 0xE0000000 for the entry: the driver's
# ABASE write moves ICH9's ACPI block to 0x400 and the PM timer counts; the poll, whose count
# depends on timing, compares as one entry that ends where the driver ends it
# (boards/qemu-q35-moved.toml).
. "$root/scripts/uefi-runs/lib/accesses.bash"
STARTUP=("fs0:" "access-probe.efi moved")
SUITES=(accesses-moved compare-moved)
prepare() { accesses_prepare "$1"; }
runner() { accesses_runner "$1" qemu-q35-moved compare-moved io:0x408; }
