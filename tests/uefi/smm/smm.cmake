# The tests' SMM driver, linked from the boot script component's own sources, its firmware file (an
# SMM file the SMM core dispatches once tolvane.efi has installed its chipset services protocol, so
# the shared record exists at its entry), and the shell application that asks it through
# Communicate. Included by tests/uefi/CMakeLists.txt.
set(TOLVANE_BOOT_SCRIPT_COMPONENT_SOURCES
  base/firmware_tables.cpp base/guid_ascii.cpp base/memory.cpp base/pool.cpp base/protocol_lookup.cpp
  base/protocol_notification.cpp base/configuration_table.cpp
  s3/boot_script_lock.cpp s3/boot_script_smm.cpp s3/boot_script_table.cpp s3/lock_box.cpp
  services/pcd_access.cpp)
tolvane_uefi_image(smm-boot-script SUBSYSTEM driver
  SOURCES tests/uefi/smm/smm_driver.cpp ${TOLVANE_BOOT_SCRIPT_COMPONENT_SOURCES})
set(chipset_services_protocol_guid 14AFC99E-E23E-11E1-A234-D0DF9A35C106)
set(smm_driver_file_guid 6F1A2C3D-4B5E-4D70-8192-A3B4C5D6E7F8)
tolvane_firmware_file(smm-boot-script IMAGE ${TOLVANE_UEFI_IMAGE_DIR}/smm-boot-script.efi
  IMAGE_TARGET uefi-smm-boot-script GUID ${smm_driver_file_guid} UI TestSmmBootScript
  DEPEX push:${chipset_services_protocol_guid} TYPE smm OUTPUT_DIR ${TOLVANE_UEFI_IMAGE_DIR}
  TARGET uefi-smm-boot-script-ffs)
tolvane_uefi_test_image(smm-check SUBSYSTEM application
  SOURCES tests/uefi/smm/smm_check.cpp tests/uefi/platform/driver_image.cpp)
# The callout watch, dispatched once the SMM access protocol gives it the SMRAM map.
set(smm_access2_protocol_guid C2702B74-800C-4131-8746-8FB5B89CE4AC)
tolvane_uefi_test_image(callout-watch SUBSYSTEM driver SOURCES tests/uefi/smm/callout_watch.cpp)
tolvane_firmware_file(callout-watch IMAGE ${TOLVANE_UEFI_IMAGE_DIR}/callout-watch.efi IMAGE_TARGET uefi-callout-watch
  GUID C07B3E15-8A2F-4C64-B1D9-5E3F7A2C6D48 UI TestCalloutWatch DEPEX push:${smm_access2_protocol_guid}
  OUTPUT_DIR ${TOLVANE_UEFI_IMAGE_DIR} TARGET uefi-callout-watch-ffs)
