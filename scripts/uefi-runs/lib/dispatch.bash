# Shared by the configurations in which the firmware itself dispatches tolvane.efi from its DXE
# volume: the tests' platform driver goes in first, the driver follows with the dependency the
# configuration gives it, and the checker runs from the shell.

# The file GUIDs are also in tests/uefi/platform/platform_record.h.
PLATFORM_FILE=8E3B6C21-47D5-4A9F-B2E8-61C0D4F7A315
TOLVANE_FILE=C4A27E90-5B38-4F1D-9E6A-0B7D2F8C13E4
S3_SAVE_FILE=BDCE85BB-FBAA-4F4E-9264-501A2C249581
SMM_IPL_FILE=2FA2A6DA-11D5-4DC3-999A-749648B03C56
# Installed by the firmware's S3 save driver; the platform driver that hands the driver the
# firmware's state record needs it, and the driver then follows the platform driver's protocol.
S3_SAVE_STATE_PROTOCOL=E857CAF6-C046-45DC-BE3F-EE0765FBA887
PLATFORM_RECORD_PROTOCOL=5D7F0A3C-92B1-4E56-A8D4-3C61F0E2B7A9

# dispatch_image DIR SOURCE_CODE PLATFORM_IMAGE PLATFORM_DEPEX TOLVANE_DEPEX [TOLVANE_IMAGE]
# Writes DIR/code.fd and points CODE at it.
dispatch_image() {
  local dir=$1 source=$2 platform=$3 platform_depex=$4 tolvane_depex=$5 tolvane=${6:-$build/images/tolvane.efi}
  python3 "$root/tests/uefi/fv/fvtool.py" add "$source" "$dir/code.fd" \
    --driver "$PLATFORM_FILE,$build/images/uefi/$platform,TestPlatform,$platform_depex" \
    --driver "$TOLVANE_FILE,$tolvane,Tolvane,$tolvane_depex"
  CODE=$dir/code.fd
}
