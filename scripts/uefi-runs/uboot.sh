# The probe on U-Boot's EFI loader: distro boot runs it as the removable-media boot file of the
# partitioned virtio disk. About 2 s.
FIRMWARE=uboot
FILES=(images/tolvane.efi:tolvane.efi images/uefi/probe.efi:EFI/BOOT/BOOTX64.EFI images/uefi/leftover.efi:leftover.efi)
SUITES=(probe)
TIMEOUT=30
