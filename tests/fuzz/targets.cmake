# What the fuzz targets are made of, for the fuzz build (tests/fuzz/CMakeLists.txt) and for the
# suite that replays their kept inputs (tests/CMakeLists.txt): one target.cpp per folder, the
# shared entry code, and the driver sources that a target compiles into itself (the driver name
# lookup, a pure function that then runs instrumented).
file(GLOB TOLVANE_FUZZ_TARGET_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*/target.cpp)
set(TOLVANE_FUZZ_COMMON_SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_target.cpp
    ${CMAKE_SOURCE_DIR}/core/driver_name.cpp ${CMAKE_SOURCE_DIR}/base/guid_ascii.cpp)
