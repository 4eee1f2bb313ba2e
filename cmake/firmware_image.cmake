# The firmware image tolvane.efi: the same driver sources, compiled by clang++ for the Microsoft x64
# target and linked by lld-link as a PE32+ EFI boot service driver with no runtime library, no
# imports and base relocations kept.

if(NOT TOLVANE_BUILD_FIRMWARE)
  return()
endif()

find_program(TOLVANE_CLANGXX NAMES clang++ clang++-14)
find_program(TOLVANE_LLD_LINK NAMES lld-link lld-link-14)
find_program(TOLVANE_LLVM_READOBJ NAMES llvm-readobj llvm-readobj-14)
if(NOT TOLVANE_CLANGXX OR NOT TOLVANE_LLD_LINK)
  message(WARNING "clang++ or lld-link not found: the firmware image is not built")
  return()
endif()

set(TOLVANE_FIRMWARE_FLAGS
  --target=x86_64-pc-windows-msvc -std=c++20 -O2 -ffreestanding -nostdlibinc -fno-builtin
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables -mno-red-zone
  # Firmware code runs with the floating-point state of whoever called it: none may be used.
  -mgeneral-regs-only
  -mno-stack-arg-probe -fno-stack-protector -Wall -Wextra -Werror -Wno-unused-parameter
  -I${CMAKE_SOURCE_DIR})

set(firmware_sources ${TOLVANE_DRIVER_SOURCES} ${CMAKE_SOURCE_DIR}/platform/hardware_firmware.cpp)
set(firmware_objects)
foreach(src IN LISTS firmware_sources)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
  string(REPLACE "/" "_" obj_name ${rel})
  set(obj ${CMAKE_BINARY_DIR}/firmware/${obj_name}.obj)
  add_custom_command(
    OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/firmware
    COMMAND ${TOLVANE_CLANGXX} ${TOLVANE_FIRMWARE_FLAGS} -MD -MF ${obj}.d -c ${src} -o ${obj}
    DEPENDS ${src}
    DEPFILE ${obj}.d
    COMMENT "Compiling ${rel} for the firmware image"
    VERBATIM)
  list(APPEND firmware_objects ${obj})
endforeach()

set(TOLVANE_FIRMWARE_IMAGE ${TOLVANE_IMAGE_DIR}/tolvane.efi)
add_custom_command(
  OUTPUT ${TOLVANE_FIRMWARE_IMAGE}
  COMMAND ${TOLVANE_LLD_LINK} /nologo /subsystem:efi_boot_service_driver /entry:ImageEntryPoint
          /nodefaultlib /machine:x64 /map:${TOLVANE_IMAGE_DIR}/tolvane.map /out:${TOLVANE_FIRMWARE_IMAGE} ${firmware_objects}
  COMMAND ${CMAKE_COMMAND} -DIMAGE=${TOLVANE_FIRMWARE_IMAGE} -P ${CMAKE_SOURCE_DIR}/cmake/print_size.cmake
  DEPENDS ${firmware_objects}
  COMMENT "Linking the firmware image tolvane.efi"
  VERBATIM)
add_custom_target(tolvane-efi ALL DEPENDS ${TOLVANE_FIRMWARE_IMAGE})
