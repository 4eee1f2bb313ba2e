# The driver sources and the rules that build them as a freestanding host image.

file(GLOB_RECURSE TOLVANE_DRIVER_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/base/*.cpp
  ${CMAKE_SOURCE_DIR}/core/*.cpp
  ${CMAKE_SOURCE_DIR}/services/*.cpp
  ${CMAKE_SOURCE_DIR}/s3/*.cpp
  ${CMAKE_SOURCE_DIR}/flash/*.cpp
  ${CMAKE_SOURCE_DIR}/timing/*.cpp
  ${CMAKE_SOURCE_DIR}/strings/*.cpp)

# Flags shared by both builds of the driver: freestanding C++20, no exceptions, no RTTI, no
# runtime library, no thread-safe statics, and no loop turned into a call of memcpy or memset.
set(TOLVANE_DRIVER_FLAGS
  -std=c++20 -ffreestanding -fno-builtin -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -Wall -Wextra -Werror -Wno-unused-parameter)

# tolvane_host_image(NAME [DEFINITIONS def...] [REMOVE src...] [ADD src...])
# Builds the driver as a freestanding shared object NAME.so in the image directory. A test variant
# passes compile definitions, or swaps a source (a platform hook) for one of its own.
function(tolvane_host_image NAME)
  cmake_parse_arguments(IMG "" "" "DEFINITIONS;REMOVE;ADD" ${ARGN})
  set(sources ${TOLVANE_DRIVER_SOURCES} ${CMAKE_SOURCE_DIR}/platform/hardware_host.cpp)
  foreach(src IN LISTS IMG_REMOVE)
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/${src})
  endforeach()
  foreach(src IN LISTS IMG_ADD)
    list(APPEND sources ${CMAKE_SOURCE_DIR}/${src})
  endforeach()
  add_library(${NAME} SHARED ${sources})
  set_target_properties(${NAME} PROPERTIES
    PREFIX "" OUTPUT_NAME ${NAME}
    LIBRARY_OUTPUT_DIRECTORY ${TOLVANE_IMAGE_DIR}
    CXX_VISIBILITY_PRESET default
    TOLVANE_DRIVER_IMAGE ON)
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${NAME} PRIVATE TOLVANE_HOST_IMAGE=1 ${IMG_DEFINITIONS})
  target_compile_options(${NAME} PRIVATE ${TOLVANE_DRIVER_FLAGS} -fPIC -fno-plt)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Unique symbols would tie every load to the first one and keep it from being unloaded.
    target_compile_options(${NAME} PRIVATE -fno-tree-loop-distribute-patterns -fno-gnu-unique)
  endif()
  if(TOLVANE_COVERAGE)
    tolvane_coverage_image(${NAME})
  else()
    # No undefined symbols, no runtime library, and every symbol bound inside the image.
    target_link_options(${NAME} PRIVATE -nostdlib -Wl,-z,defs -Wl,-Bsymbolic -Wl,--build-id=none)
  endif()
endfunction()
