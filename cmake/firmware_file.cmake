# tolvane.ffs: tolvane.efi as a PI firmware file of type DRIVER, ready for a platform's DXE volume.
# Sections, in this order: the DXE dependency expression, PE32 (the very bytes of tolvane.efi), user
# interface "Tolvane", version (the project's version and TOLVANE_BUILD_NUMBER).

if(NOT TARGET tolvane-efi)
  return()
endif()

# The file GUID is the project's own: a platform's BEFORE or AFTER names the driver by it.
set(TOLVANE_FILE_GUID C4A27E90-5B38-4F1D-9E6A-0B7D2F8C13E4)

# What the driver looks up at load and cannot do its work without when it is absent then:
#  - the PCD protocol: the boot script initialiser reads the shared state record's token (and sets
#    it) at load; without it the driver cannot find or publish the table;
#  - the HII database and HII string protocols: LocateHiiProtocols takes them once, and the string
#    package lists and identity strings are registered at load or never;
#  - the pointer registration protocol: the flash code hands it its pointers at load; a protocol
#    that arrives later gets only the driver's own variable.
# The protocols it also locates but must not wait for: SMM base 2 (absent outside SMM builds),
# SMM communication (taken at the lock, absent on platforms without SMM), DXE SMM ready-to-lock (its
# notification is the point of the lock), PCI I/O and platform settings (looked up per call).
set(TOLVANE_LOAD_PROTOCOLS
  13A3F0F6-264A-3EF0-F2E0-DEC512342F34  # PCD protocol
  EF9FC172-A1B2-4693-B327-6D32FC416042  # HII database protocol
  0FD96974-23AA-4CDC-B9CB-98D17750322A  # HII string protocol
  1C2E4602-E3BA-4B07-E3B8-3555A51C613A) # pointer registration protocol

set(TOLVANE_FFS_DEPENDENCY PROTOCOLS CACHE STRING
  "Dependency expression of tolvane.ffs: PROTOCOLS (every protocol the driver needs at load, ANDed), \
BEFORE:<file GUID> (dispatched just before that file), or TRUE")
set(TOLVANE_BUILD_NUMBER 0 CACHE STRING "Build number of tolvane.ffs's version section (0 to 65535)")

set(TOLVANE_FVTOOL ${CMAKE_SOURCE_DIR}/tools/fvtool.py)

# A GUID as text: 8-4-4-4-12 hexadecimal digits.
set(hex "[0-9A-Fa-f]")
string(REPEAT ${hex} 4 hex4)
string(REPEAT ${hex} 8 hex8)
string(REPEAT ${hex} 12 hex12)
set(guid_pattern "${hex8}-${hex4}-${hex4}-${hex4}-${hex12}")

# tolvane_dependency_expression(OUT_VAR CHOICE): a TOLVANE_FFS_DEPENDENCY choice as the volume
# tool's expression; anything else stops the configuration, naming the choices.
function(tolvane_dependency_expression OUT_VAR CHOICE)
  string(TOUPPER "${CHOICE}" choice)
  if(choice STREQUAL "PROTOCOLS")
    set(items)
    foreach(guid IN LISTS TOLVANE_LOAD_PROTOCOLS)
      list(APPEND items push:${guid})
    endforeach()
    list(LENGTH TOLVANE_LOAD_PROTOCOLS count)
    math(EXPR ands "${count} - 1")
    foreach(i RANGE 1 ${ands})
      list(APPEND items and)
    endforeach()
    list(JOIN items "+" expression)
  elseif(choice STREQUAL "TRUE")
    set(expression true)
  elseif(choice MATCHES "^BEFORE:(${guid_pattern})$")
    set(expression before:${CMAKE_MATCH_1})
  else()
    message(FATAL_ERROR "TOLVANE_FFS_DEPENDENCY is '${CHOICE}': expected PROTOCOLS, BEFORE:<file GUID> or TRUE")
  endif()
  set(${OUT_VAR} ${expression} PARENT_SCOPE)
endfunction()

if(NOT TOLVANE_BUILD_NUMBER MATCHES "^[0-9]+$" OR TOLVANE_BUILD_NUMBER GREATER 65535)
  message(FATAL_ERROR "TOLVANE_BUILD_NUMBER is '${TOLVANE_BUILD_NUMBER}': expected 0 to 65535")
endif()

# tolvane_firmware_file(NAME IMAGE file.efi IMAGE_TARGET target GUID guid UI name DEPEX expression
#                       [TYPE driver|smm] [OUTPUT_DIR dir] [TARGET target])
# NAME.ffs (in TOLVANE_IMAGE_DIR and target NAME-ffs unless given) made from the PE32 image by the
# volume tool's make command: a DRIVER file, or with TYPE smm an SMM file with an SMM dependency.
function(tolvane_firmware_file NAME)
  cmake_parse_arguments(FF "" "IMAGE;IMAGE_TARGET;GUID;UI;DEPEX;TYPE;OUTPUT_DIR;TARGET" "" ${ARGN})
  if(NOT FF_TYPE)
    set(FF_TYPE driver)
  endif()
  if(NOT FF_OUTPUT_DIR)
    set(FF_OUTPUT_DIR ${TOLVANE_IMAGE_DIR})
  endif()
  if(NOT FF_TARGET)
    set(FF_TARGET ${NAME}-ffs)
  endif()
  set(ffs ${FF_OUTPUT_DIR}/${NAME}.ffs)
  add_custom_command(
    OUTPUT ${ffs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FF_OUTPUT_DIR}
    COMMAND ${Python3_EXECUTABLE} ${TOLVANE_FVTOOL} make ${FF_IMAGE} -o ${ffs} --guid ${FF_GUID} --name ${FF_UI}
            --depex ${FF_DEPEX} --type ${FF_TYPE} --version ${PROJECT_VERSION} --build-number ${TOLVANE_BUILD_NUMBER}
    DEPENDS ${FF_IMAGE} ${FF_IMAGE_TARGET} ${TOLVANE_FVTOOL}
    COMMENT "Making the firmware file ${NAME}.ffs"
    VERBATIM)
  add_custom_target(${FF_TARGET} ALL DEPENDS ${ffs})
endfunction()

tolvane_dependency_expression(TOLVANE_FFS_DEPEX "${TOLVANE_FFS_DEPENDENCY}")
tolvane_firmware_file(tolvane IMAGE ${TOLVANE_FIRMWARE_IMAGE} IMAGE_TARGET tolvane-efi GUID ${TOLVANE_FILE_GUID}
  UI Tolvane DEPEX ${TOLVANE_FFS_DEPEX})
