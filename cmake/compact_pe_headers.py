#!/usr/bin/env python3
"""Moves a PE32+ image's headers directly behind its 64-byte DOS header.

The linker puts a DOS program ("cannot be run in DOS mode") between the DOS header and the PE
signature, which makes the x64 headers of a four-section image 544 bytes: with 512-byte file
alignment they take two blocks of the file. No UEFI loader runs the DOS program; a loader reads
the DOS header's signature and the PE header's offset (e_lfanew) only. Without the program the
headers are 488 bytes and fit one block, and every section's data moves down by one block.

Only file offsets change: the section's addresses in memory, the relocations and the map file
stay as the linker wrote them. The image is refused (exit 1, nothing written) when it holds
anything else that is addressed by file offset (a COFF symbol table, line numbers, relocations in
sections, a debug directory, a certificate table) or a checksum, since those would have to move
too.

  compact_pe_headers.py IMAGE      (rewrites IMAGE in place)
"""
import struct
import sys

DOS_HEADER_SIZE = 64
SECTION_HEADER_SIZE = 40


def fail(image, why):
    sys.exit(f"compact_pe_headers: {image}: {why}")


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def compact(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())

    if data[:2] != b"MZ" or len(data) < DOS_HEADER_SIZE:
        fail(path, "no DOS header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        fail(path, "no PE signature")
    coff = pe + 4
    sections, symbols, optional_size = (struct.unpack_from("<H", data, coff + 2)[0],
                                        struct.unpack_from("<I", data, coff + 8)[0],
                                        struct.unpack_from("<H", data, coff + 16)[0])
    optional = coff + 20
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        fail(path, "not a PE32+ image")
    file_alignment = struct.unpack_from("<I", data, optional + 36)[0]
    headers_size = struct.unpack_from("<I", data, optional + 60)[0]
    checksum = struct.unpack_from("<I", data, optional + 64)[0]
    directories = struct.unpack_from("<I", data, optional + 108)[0]
    debug_size = struct.unpack_from("<I", data, optional + 112 + 6 * 8 + 4)[0] if directories > 6 else 0
    certificate_size = struct.unpack_from("<I", data, optional + 112 + 4 * 8 + 4)[0] if directories > 4 else 0
    if symbols or checksum or debug_size or certificate_size:
        fail(path, "it holds data addressed by file offset or a checksum")

    table = optional + optional_size
    headers_end = table + SECTION_HEADER_SIZE * sections
    new_pe = DOS_HEADER_SIZE
    new_headers_size = align_up(new_pe + headers_end - pe, file_alignment)
    if pe <= new_pe or new_headers_size >= headers_size:
        return  # nothing to gain
    shift = headers_size - new_headers_size

    for i in range(sections):
        at = table + SECTION_HEADER_SIZE * i
        raw_size, raw_pointer, relocations, line_numbers = struct.unpack_from("<IIII", data, at + 16)
        if relocations or line_numbers:
            fail(path, "a section carries relocations or line numbers")
        if raw_size and raw_pointer < headers_size:
            fail(path, "a section's data lies inside the headers")
        if raw_size:
            struct.pack_into("<I", data, at + 20, raw_pointer - shift)

    out = bytearray(data[:DOS_HEADER_SIZE])
    struct.pack_into("<H", out, 0x02, DOS_HEADER_SIZE)  # bytes on the DOS image's last page: the header alone
    struct.pack_into("<I", out, 0x3C, new_pe)
    out += data[pe:headers_end]
    struct.pack_into("<I", out, new_pe + 4 + 20 + 60, new_headers_size)
    out += bytes(new_headers_size - len(out))
    out += data[headers_size:]
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    compact(sys.argv[1])
