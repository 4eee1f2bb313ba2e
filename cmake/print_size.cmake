file(SIZE ${IMAGE} size)
math(EXPR kib "(${size} + 1023) / 1024")
message(STATUS "tolvane.efi: ${size} bytes (${kib} KiB)")
