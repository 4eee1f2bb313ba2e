# The firmware image tolvane.efi: the same driver sources, compiled by clang++ for the Microsoft x64
# target and linked by lld-link as a PE32+ EFI boot service driver with no runtime library, no
# imports and base relocations kept.

if(NOT TOLVANE_BUILD_FIRMWARE)
  return()
endif()

find_program(TOLVANE_CLANGXX NAMES clang++ clang++-14)
find_program(TOLVANE_LLD_LINK NAMES lld-link lld-link-14)
find_program(TOLVANE_LLVM_NM NAMES llvm-nm llvm-nm-14)
find_package(Python3 COMPONENTS Interpreter)
if(NOT TOLVANE_CLANGXX OR NOT TOLVANE_LLD_LINK OR NOT TOLVANE_LLVM_NM OR NOT Python3_FOUND)
  message(WARNING "clang++, lld-link, llvm-nm or python3 not found: the firmware image is not built")
  return()
endif()

# What ships is flash: the image is built for size whatever the build type. Every function and
# every datum gets its own section, so that the linker drops what nothing references and folds
# identical code.
set(TOLVANE_FIRMWARE_FLAGS
  --target=x86_64-pc-windows-msvc -std=c++20 -Oz -ffunction-sections -fdata-sections
  -ffreestanding -nostdlibinc -fno-builtin
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables -mno-red-zone
  # Firmware code runs with the floating-point state of whoever called it: none may be used.
  -mgeneral-regs-only
  -mno-stack-arg-probe -fno-stack-protector -Wall -Wextra -Werror -Wno-unused-parameter
  -I${CMAKE_SOURCE_DIR})

# Unreferenced sections dropped, identical code folded. Folded functions keep every name in the
# map, at one address. Sections stay 4 KiB aligned (the linker's default for x64), so memory
# protection can give code, read-only data and data their own attributes.
set(TOLVANE_FIRMWARE_LINK_FLAGS /nologo /nodefaultlib /machine:x64 /opt:ref /opt:icf)
# Every image is linked through link_image.py: the code laid out without padding between objects,
# and after the link the headers moved up behind the DOS header, over the DOS program the linker
# puts there, so that they take one 512-byte block of the file instead of two.
set(TOLVANE_LINK ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/link_image.py ${TOLVANE_LLD_LINK} ${TOLVANE_LLVM_NM}
  ${TOLVANE_FIRMWARE_LINK_FLAGS})
set(TOLVANE_LINK_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/link_image.py ${CMAKE_SOURCE_DIR}/cmake/compact_pe_headers.py)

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
    COMMAND ${TOLVANE_LINK} /subsystem:${subsystem} /entry:${IMG_ENTRY} /out:${image} ${objects}
    DEPENDS ${objects} ${TOLVANE_LINK_SCRIPTS}
    COMMENT "Linking the UEFI image ${NAME}.efi"
    VERBATIM)
  add_custom_target(uefi-${NAME} ALL DEPENDS ${image})
endfunction()

set(firmware_sources ${TOLVANE_DRIVER_SOURCES} ${CMAKE_SOURCE_DIR}/platform/hardware_firmware.cpp)
tolvane_firmware_objects(firmware_objects ${CMAKE_BINARY_DIR}/firmware ${firmware_sources})

# Routines of base/ that no driver code calls: the product image drops them like any unreferenced
# code; the test images keep them, so the tests can call them in both builds.
set(TOLVANE_FIRMWARE_KEEP /include:AsciiSize /include:MemoryFill /include:PoolAllocateCopy /include:memset
  /include:LoadLe64 /include:StoreLe64 /include:LoadLe24)

# tolvane.map lists every symbol with its address (the simulator's loader reads it);
# tolvane.lldmap lists every input section with its object and size (the size report reads it).
set(TOLVANE_FIRMWARE_IMAGE ${TOLVANE_IMAGE_DIR}/tolvane.efi)
set(TOLVANE_SIZE_REPORT ${TOLVANE_IMAGE_DIR}/tolvane.size.txt)
add_custom_command(
  OUTPUT ${TOLVANE_FIRMWARE_IMAGE} ${TOLVANE_IMAGE_DIR}/tolvane.map ${TOLVANE_IMAGE_DIR}/tolvane.lldmap
         ${TOLVANE_SIZE_REPORT}
  COMMAND ${TOLVANE_LINK} /subsystem:efi_boot_service_driver /entry:ImageEntryPoint
          /map:${TOLVANE_IMAGE_DIR}/tolvane.map /lldmap:${TOLVANE_IMAGE_DIR}/tolvane.lldmap
          /out:${TOLVANE_FIRMWARE_IMAGE} ${firmware_objects}
  COMMAND ${CMAKE_COMMAND} -DIMAGE=${TOLVANE_FIRMWARE_IMAGE} -DMAP=${TOLVANE_IMAGE_DIR}/tolvane.lldmap
          -DREPORT=${TOLVANE_SIZE_REPORT} -P ${CMAKE_SOURCE_DIR}/cmake/print_size.cmake
  DEPENDS ${firmware_objects} ${CMAKE_SOURCE_DIR}/cmake/print_size.cmake ${TOLVANE_LINK_SCRIPTS}
  COMMENT "Linking the firmware image tolvane.efi"
  VERBATIM)
add_custom_target(tolvane-efi ALL DEPENDS ${TOLVANE_FIRMWARE_IMAGE})
# The whole size report: sections, code against constant data and padding, each object's share.
add_custom_target(size-report
  COMMAND ${CMAKE_COMMAND} -E cat ${TOLVANE_SIZE_REPORT}
  DEPENDS ${TOLVANE_FIRMWARE_IMAGE}
  VERBATIM)

# tolvane_firmware_variant(NAME [DEFINITIONS def...] [REMOVE src...] [ADD src...])
# The firmware image built as a test variant, tolvane-NAME.efi with its map file beside it: a
# compile definition, or a platform hook source swapped for one of the test's. Without definitions
# the product's objects are reused and only the added sources are compiled.
function(tolvane_firmware_variant NAME)
  cmake_parse_arguments(VAR "" "" "DEFINITIONS;REMOVE;ADD" ${ARGN})
  set(object_dir ${CMAKE_BINARY_DIR}/firmware-${NAME})
  if(VAR_DEFINITIONS)
    foreach(def IN LISTS VAR_DEFINITIONS)
      list(APPEND TOLVANE_FIRMWARE_FLAGS -D${def})
    endforeach()
    set(sources ${firmware_sources})
    foreach(src IN LISTS VAR_REMOVE)
      list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/${src})
    endforeach()
    tolvane_firmware_objects(objects ${object_dir} ${sources} ${VAR_ADD})
  else()
    set(objects ${firmware_objects})
    foreach(src IN LISTS VAR_REMOVE)
      string(REPLACE "/" "_" obj_name ${src})
      list(REMOVE_ITEM objects ${CMAKE_BINARY_DIR}/firmware/${obj_name}.obj)
    endforeach()
    tolvane_firmware_objects(added ${object_dir} ${VAR_ADD})
    list(APPEND objects ${added})
  endif()
  set(image ${TOLVANE_IMAGE_DIR}/tolvane-${NAME}.efi)
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${TOLVANE_LINK} /subsystem:efi_boot_service_driver /entry:ImageEntryPoint ${TOLVANE_FIRMWARE_KEEP}
            /map:${TOLVANE_IMAGE_DIR}/tolvane-${NAME}.map /out:${image} ${objects}
    DEPENDS ${objects} ${TOLVANE_LINK_SCRIPTS}
    COMMENT "Linking the firmware image variant tolvane-${NAME}.efi"
    VERBATIM)
  add_custom_target(tolvane-efi-${NAME} DEPENDS ${image})
endfunction()
