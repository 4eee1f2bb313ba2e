# The coverage build (TOLVANE_COVERAGE, clang): the driver's sources in every host image carry
# clang's source-based coverage counters, and each image links its own copy of the profile runtime,
# which writes the image's counters when the image is unloaded or the process ends
# (LLVM_PROFILE_FILE names the file; scripts/coverage.sh sets it).
#
# Such an image is no longer freestanding: the runtime needs the C library and a constructor. Its
# references to memcpy and memset are renamed to routines of its own (cmake/profile_runtime_memory.cpp),
# since the image binds every name it defines to itself and would otherwise hand the runtime the
# driver's own, instrumented routines. The simulator accepts such images only in this build.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TOLVANE_COVERAGE needs clang (the coverage preset sets CMAKE_CXX_COMPILER=clang++)")
endif()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.profile-x86_64.a
                OUTPUT_VARIABLE TOLVANE_PROFILE_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${TOLVANE_PROFILE_RUNTIME}")
  message(FATAL_ERROR "clang's profile runtime libclang_rt.profile-x86_64.a was not found")
endif()
find_program(TOLVANE_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 objcopy REQUIRED)

set(TOLVANE_IMAGE_PROFILE_RUNTIME ${CMAKE_BINARY_DIR}/coverage/libtolvane_profile_runtime.a)
add_custom_command(OUTPUT ${TOLVANE_IMAGE_PROFILE_RUNTIME}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/coverage
  COMMAND ${TOLVANE_OBJCOPY} --redefine-sym memcpy=TolvaneProfileMemcpy --redefine-sym memset=TolvaneProfileMemset
          ${TOLVANE_PROFILE_RUNTIME} ${TOLVANE_IMAGE_PROFILE_RUNTIME}
  DEPENDS ${TOLVANE_PROFILE_RUNTIME}
  COMMENT "Profile runtime with its own memcpy and memset")
add_custom_target(tolvane-profile-runtime DEPENDS ${TOLVANE_IMAGE_PROFILE_RUNTIME})

# The runtime's memory routines, uninstrumented.
add_library(tolvane_profile_memory OBJECT ${CMAKE_SOURCE_DIR}/cmake/profile_runtime_memory.cpp)
target_compile_options(tolvane_profile_memory PRIVATE ${TOLVANE_DRIVER_FLAGS} -fPIC)

set(TOLVANE_COVERAGE_FLAGS -fprofile-instr-generate -fcoverage-mapping)

function(tolvane_coverage_image NAME)
  target_compile_options(${NAME} PRIVATE ${TOLVANE_COVERAGE_FLAGS})
  target_sources(${NAME} PRIVATE $<TARGET_OBJECTS:tolvane_profile_memory>)
  add_dependencies(${NAME} tolvane-profile-runtime)
  # The C library and the start files the runtime needs (its constructor, atexit), nothing else;
  # every name the image defines still bound inside it.
  target_link_options(${NAME} PRIVATE -nodefaultlibs -Wl,-Bsymbolic -Wl,-z,defs -Wl,-u,__llvm_profile_runtime)
  target_link_libraries(${NAME} PRIVATE ${TOLVANE_IMAGE_PROFILE_RUNTIME} c)
endfunction()
