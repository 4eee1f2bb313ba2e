# The probe loaded from the UEFI shell of the plain OVMF build: it loads tolvane.efi with
# LoadImage/StartImage and checks it through the firmware. About 10 s.
#
# A configuration sets: FIRMWARE (ovmf, ovmf-smm or uboot); CODE (a firmware image other than the
# installed one, optional); FILES ("SOURCE:DEST" for the drive, SOURCE relative to the build
# directory); STARTUP (shell lines of startup.nsh, OVMF only; "reset -s" is appended); SUITES (the
# verdict lines that must each say PASS); TIMEOUT in seconds; QEMU_EXTRA (more QEMU arguments). It
# may define prepare DIR, run before the drive is laid out, to build what it needs in DIR.
FIRMWARE=ovmf
FILES=(images/tolvane.efi:tolvane.efi images/uefi/probe.efi:probe.efi images/uefi/leftover.efi:leftover.efi)
STARTUP=("fs0:" "probe.efi")
SUITES=(probe)
TIMEOUT=60
# An Ethernet controller at 0:25.0 and an AHCI controller at 0:19.0, where the driver's slots 9 and 1
# look; the probe moves the configuration window to the driver's address for those calls.
QEMU_EXTRA=(-device e1000e,bus=pcie.0,addr=0x19,romfile= -device ich9-ahci,bus=pcie.0,addr=0x13)

# The driver reads its version data table at 0xFFC42000, which on this machine lies 0x42000 bytes
# into the variable store flash, in space the firmware leaves erased. A table written there makes
# the driver set identity strings 11 and 12 in every language of list B; the code-base text is
# longer than the driver's 31 characters, so string 13 keeps what the package gave it.
prepare() {
  local vars=$1/vars.fd table=$1/version-table.bin
  cp "$OVMF_VARS_TEMPLATE" "$vars"
  {
    head -c 14 /dev/zero
    printf '1.23.4567\0' && head -c 15 /dev/zero    # offset 14, firmware version
    printf 'Tolvane probe board\0' && head -c 6 /dev/zero  # offset 39, product
    printf 'code base text of forty characters long.\0'  # offset 65, code-base version
  } > "$table"
  dd if="$table" of="$vars" bs=1 seek=$((0x42000)) conv=notrunc status=none
}
