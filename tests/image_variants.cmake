# One line per variant: tolvane_test_image(NAME [DEFINITIONS ...] [REMOVE src...] [ADD src...]).
# Each is built as a host image and, when the firmware image is built, as a firmware image; a test
# loads the one of the run's image with sim::ImagePath("NAME").
set(TOLVANE_TEST_IMAGES "")
macro(tolvane_test_image NAME)
  tolvane_host_image(tolvane-host-${NAME} ${ARGN})
  list(APPEND TOLVANE_TEST_IMAGES tolvane-host-${NAME})
  if(TARGET tolvane-efi)
    tolvane_firmware_variant(${NAME} ${ARGN})
    list(APPEND TOLVANE_TEST_IMAGES tolvane-efi-${NAME})
  endif()
endmacro()

# The product image with the base routines that no driver code calls kept (the primitives' tests).
tolvane_test_image(library)
tolvane_test_image(min-revision DEFINITIONS TOLVANE_MINIMUM_SYSTEM_TABLE_REVISION=0x0002001E)
tolvane_test_image(services-region-hook REMOVE services/flash_region_hook.cpp ADD tests/services/flash_region_hook_variant.cpp)
tolvane_test_image(flash-no-generic REMOVE flash/hook_default.cpp ADD tests/flash/hook_variants.cpp DEFINITIONS TOLVANE_FLASH_TEST_HOOK=1)
tolvane_test_image(flash-hook-success REMOVE flash/hook_default.cpp ADD tests/flash/hook_variants.cpp DEFINITIONS TOLVANE_FLASH_TEST_HOOK=2)
tolvane_test_image(flash-count-zero REMOVE flash/hook_default.cpp ADD tests/flash/hook_variants.cpp DEFINITIONS TOLVANE_FLASH_TEST_HOOK=3)
tolvane_test_image(flash-leading-nulls REMOVE flash/hook_default.cpp ADD tests/flash/hook_variants.cpp DEFINITIONS TOLVANE_FLASH_TEST_HOOK=4)
tolvane_test_image(flash-repeats REMOVE flash/hook_default.cpp ADD tests/flash/hook_variants.cpp DEFINITIONS TOLVANE_FLASH_TEST_HOOK=5)
tolvane_test_image(flash-shrinking REMOVE flash/hook_default.cpp ADD tests/flash/hook_variants.cpp DEFINITIONS TOLVANE_FLASH_TEST_HOOK=6)
tolvane_test_image(flash-null-list REMOVE flash/hook_default.cpp ADD tests/flash/hook_variants.cpp DEFINITIONS TOLVANE_FLASH_TEST_HOOK=7)
tolvane_test_image(skip-spi-mode DEFINITIONS TOLVANE_SKIP_SPI_MODE_RESTORE=1)
tolvane_test_image(version-table-top DEFINITIONS TOLVANE_VERSION_TABLE_ADDRESS=0xFFFFFFC0u)

# Firmware images only: the hardware facade's backend itself swapped for one of another form.
if(TARGET tolvane-efi)
  foreach(forms IN ITEMS 1 2 3)
    tolvane_firmware_variant(facade-forms-${forms} REMOVE platform/hardware_firmware.cpp
      ADD tests/sim/facade_forms_variant.cpp DEFINITIONS TOLVANE_FACADE_FORMS=${forms})
    list(APPEND TOLVANE_TEST_IMAGES tolvane-efi-facade-forms-${forms})
  endforeach()
endif()
