# The firmware image tolvane.efi: the same driver sources, compiled by clang++ for the Microsoft x64
# target and linked by lld-link as a PE32+ EFI boot service driver with no runtime library, no
# imports and base relocations kept.

if(NOT TOLVANE_BUILD_FIRMWARE)
  return()
endif()

find_program(TOLVANE_CLANGXX NAMES clang++ clang++-14)
find_program(TOLVANE_LLD_LINK NAMES lld-link lld-link-14)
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

# tolvane_firmware_objects(OUT_VAR OBJECT_DIR src...)
# Compiles each source with the firmware flags into OBJECT_DIR and returns the object files.
function(tolvane_firmware_objects OUT_VAR OBJECT_DIR)
  set(objects)
  foreach(src IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_SOURCE_DIR}/${src})
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" obj_name ${rel})
    set(obj ${OBJECT_DIR}/${obj_name}.obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${OBJECT_DIR}
      COMMAND ${TOLVANE_CLANGXX} ${TOLVANE_FIRMWARE_FLAGS} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "Compiling ${rel} for the firmware"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(${OUT_VAR} ${objects} PARENT_SCOPE)
endfunction()

# tolvane_uefi_image(NAME SUBSYSTEM <application|driver> [ENTRY symbol] SOURCES src...)
# Builds NAME.efi into TOLVANE_UEFI_IMAGE_DIR with exactly the rules of tolvane.efi (same compiler
# flags, no runtime library, no imports, base relocations kept), as a UEFI application or a boot
# service driver; the target is uefi-NAME. The entry symbol defaults to EfiEntry.
set(TOLVANE_UEFI_IMAGE_DIR ${TOLVANE_IMAGE_DIR}/uefi)
function(tolvane_uefi_image NAME)
  cmake_parse_arguments(IMG "" "SUBSYSTEM;ENTRY" "SOURCES" ${ARGN})
  if(IMG_SUBSYSTEM STREQUAL "application")
    set(subsystem efi_application)
  elseif(IMG_SUBSYSTEM STREQUAL "driver")
    set(subsystem efi_boot_service_driver)
  else()
    message(FATAL_ERROR "tolvane_uefi_image(${NAME}): SUBSYSTEM must be application or driver")
  endif()
  if(NOT IMG_ENTRY)
    set(IMG_ENTRY EfiEntry)
  endif()
  tolvane_firmware_objects(objects ${CMAKE_BINARY_DIR}/uefi/${NAME} ${IMG_SOURCES})
  set(image ${TOLVANE_UEFI_IMAGE_DIR}/${NAME}.efi)
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TOLVANE_UEFI_IMAGE_DIR}
    COMMAND ${TOLVANE_LLD_LINK} /nologo /subsystem:${subsystem} /entry:${IMG_ENTRY} /nodefaultlib
            /machine:x64 /out:${image} ${objects}
    DEPENDS ${objects}
    COMMENT "Linking the UEFI image ${NAME}.efi"
    VERBATIM)
  add_custom_target(uefi-${NAME} ALL DEPENDS ${image})
endfunction()

set(firmware_sources ${TOLVANE_DRIVER_SOURCES} ${CMAKE_SOURCE_DIR}/platform/hardware_firmware.cpp)
tolvane_firmware_objects(firmware_objects ${CMAKE_BINARY_DIR}/firmware ${firmware_sources})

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
