# The probe loaded from the UEFI shell of the SMM build (secure flash, SMM on): as on the plain
# build, with the SMM base 2 and communication protocols present and SMM locked before the shell.
. "$root/scripts/uefi-runs/ovmf-shell.sh"
FIRMWARE=ovmf-smm
