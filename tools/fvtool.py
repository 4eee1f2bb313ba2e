#!/usr/bin/env python3
"""Firmware volumes and firmware files: list them, put a firmware file into the DXE volume of a copy
of a firmware code image, take one out, make a DRIVER or an SMM file from a PE32 image.

  fvtool.py list [--json] INPUT
  fvtool.py insert IMAGE OUT FILE.ffs [FILE.ffs ...]
  fvtool.py extract INPUT (--guid GUID | --name NAME) [--section KIND] -o OUT
  fvtool.py make PE32 -o OUT --guid GUID --name NAME --depex EXPR [--type driver|smm] [--version TEXT]
                 [--build-number N]

INPUT is a firmware image (firmware volumes one after another) or one firmware file. `list` walks
every volume, file and section, into firmware volume image sections and LZMA-compressed GUID-defined
sections, and decodes user interface, version and dependency sections. `insert` handles one layout:
an outer volume holding one firmware volume image file whose only section is an LZMA GUID-defined
section, which decompresses to sections among which exactly one firmware volume holds a DXE core;
the files go into that volume's free space, the checksums are redone and the stream recompressed.
Anything else is refused, naming what is wrong, and nothing is written.

EXPR, a dependency expression in postfix: "true", "before:GUID", "after:GUID", or "push:GUID" items
joined by "+" with "and", "or", "not" between them, e.g. "push:GUID1+push:GUID2+and".

Exit codes: 0 done; 1 the request cannot be carried out (no room, a file of that GUID already in
the volume, no such file to extract, the output cannot be written); 2 bad usage or bad input (the
command line, an unreadable input, a layout the tool refuses, a malformed expression).
"""

import argparse
import json
import lzma
import struct
import sys
import uuid

FFS2_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FFS3_GUID = uuid.UUID("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A")
LZMA_SECTION_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")

FV_SIGNATURE = b"_FVH"
FV_HEADER_SIZE = 56  # up to the block map
FVB2_ERASE_POLARITY = 0x00000800

FILE_HEADER_SIZE = 24
FILE_HEADER_SIZE2 = 32
FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_DATA_ALIGNMENT = 0x38
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA
# State bits as they read with erase polarity 0; with polarity 1 the stored byte is inverted.
EFI_FILE_HEADER_CONSTRUCTION = 0x01
EFI_FILE_HEADER_VALID = 0x02
EFI_FILE_DATA_VALID = 0x04
EFI_FILE_DELETED = 0x10
EFI_FILE_HEADER_INVALID = 0x20
VALID_FILE_STATE = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID

FV_FILETYPE_RAW = 0x01
FV_FILETYPE_DXE_CORE = 0x05
FV_FILETYPE_DRIVER = 0x07
FV_FILETYPE_SMM = 0x0A
FV_FILETYPE_COMBINED_SMM_DXE = 0x0C
FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B
FV_FILETYPE_FFS_PAD = 0xF0
FILE_TYPES = {
    0x01: "RAW", 0x02: "FREEFORM", 0x03: "SECURITY_CORE", 0x04: "PEI_CORE", 0x05: "DXE_CORE", 0x06: "PEIM",
    0x07: "DRIVER", 0x08: "COMBINED_PEIM_DRIVER", 0x09: "APPLICATION", 0x0A: "MM", 0x0B: "FIRMWARE_VOLUME_IMAGE",
    0x0C: "COMBINED_MM_DXE", 0x0D: "MM_CORE", 0x0E: "MM_STANDALONE", 0x0F: "MM_CORE_STANDALONE", 0xF0: "FFS_PAD",
}
# What a DXE volume may take from this tool: files its dispatchers or drivers read, not PEI phase ones.
INSERTABLE_TYPES = {0x01, 0x02, 0x07, 0x09, 0x0A, 0x0C}

SECTION_COMPRESSION = 0x01
SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_TE = 0x12
SECTION_DXE_DEPEX = 0x13
SECTION_VERSION = 0x14
SECTION_USER_INTERFACE = 0x15
SECTION_FIRMWARE_VOLUME_IMAGE = 0x17
SECTION_RAW = 0x19
SECTION_PEI_DEPEX = 0x1B
SECTION_MM_DEPEX = 0x1C
SECTION_TYPES = {
    0x01: "COMPRESSION", 0x02: "GUID_DEFINED", 0x03: "DISPOSABLE", 0x10: "PE32", 0x11: "PIC", 0x12: "TE",
    0x13: "DXE_DEPEX", 0x14: "VERSION", 0x15: "USER_INTERFACE", 0x16: "COMPATIBILITY16",
    0x17: "FIRMWARE_VOLUME_IMAGE", 0x18: "FREEFORM_SUBTYPE_GUID", 0x19: "RAW", 0x1B: "PEI_DEPEX", 0x1C: "MM_DEPEX",
}
GUIDED_SECTION_PROCESSING_REQUIRED = 0x01

DEPEX_BEFORE, DEPEX_AFTER, DEPEX_PUSH, DEPEX_AND, DEPEX_OR, DEPEX_NOT, DEPEX_TRUE, DEPEX_FALSE, DEPEX_END = range(9)
DEPEX_SOR = 0x09
DEPEX_NAMES = ["BEFORE", "AFTER", "PUSH", "AND", "OR", "NOT", "TRUE", "FALSE", "END", "SOR"]

# GUIDs a listing names, besides printing them: the protocols this project's driver depends on and
# the firmware files a platform orders it against.
KNOWN_GUIDS = {
    uuid.UUID("13A3F0F6-264A-3EF0-F2E0-DEC512342F34"): "PCD protocol",
    uuid.UUID("EF9FC172-A1B2-4693-B327-6D32FC416042"): "HII database protocol",
    uuid.UUID("0FD96974-23AA-4CDC-B9CB-98D17750322A"): "HII string protocol",
    uuid.UUID("1C2E4602-E3BA-4B07-E3B8-3555A51C613A"): "pointer registration protocol",
    uuid.UUID("BDCE85BB-FBAA-4F4E-9264-501A2C249581"): "S3 save driver file",
    uuid.UUID("2FA2A6DA-11D5-4DC3-999A-749648B03C56"): "SMM IPL file",
    LZMA_SECTION_GUID: "LZMA",
}

# The stream's own header: properties byte, 32-bit dictionary size, 64-bit uncompressed size.
LZMA_HEADER_SIZE = 13
LZMA_PROPERTIES = 0x5D  # lc 3, lp 0, pb 2

# The dependency section each file type the tool makes or inserts is dispatched by: the DXE core
# reads a DRIVER's DXE dependency, the SMM core an SMM file's SMM dependency; a combined file has both.
DEPENDENCY_SECTIONS = {
    FV_FILETYPE_DRIVER: {SECTION_DXE_DEPEX},
    FV_FILETYPE_SMM: {SECTION_MM_DEPEX},
    FV_FILETYPE_COMBINED_SMM_DXE: {SECTION_DXE_DEPEX, SECTION_MM_DEPEX},
}
# `make --type`: the file type and its dependency section.
MAKE_TYPES = {"driver": (FV_FILETYPE_DRIVER, SECTION_DXE_DEPEX), "smm": (FV_FILETYPE_SMM, SECTION_MM_DEPEX)}

SECTION_KINDS = {"pe32": SECTION_PE32, "te": SECTION_TE, "depex": SECTION_DXE_DEPEX, "mm-depex": SECTION_MM_DEPEX,
                 "ui": SECTION_USER_INTERFACE, "version": SECTION_VERSION, "raw": SECTION_RAW}


class Refused(Exception):
    """Bad input: a layout this tool does not take, or a malformed request (exit code 2)."""
    exit_code = 2


class Failed(Refused):
    """A valid request that cannot be carried out on this input (exit code 1)."""
    exit_code = 1


def align(value, to):
    return (value + to - 1) & ~(to - 1)


def sum8(data):
    return sum(data) & 0xFF


def sum16(data):
    if len(data) % 2:
        raise Refused("volume header length is odd")
    return sum(struct.unpack_from("<%dH" % (len(data) // 2), data)) & 0xFFFF


def guid_text(guid):
    return str(guid).upper()


def known(guid):
    name = KNOWN_GUIDS.get(guid)
    return guid_text(guid) + (" (%s)" % name if name else "")


# ---------------------------------------------------------------------------------------------
# Firmware volumes and files


def file_state_valid(state):
    return (state & (EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID)) == (
        EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID) and not state & (EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID)


def parse_file_header(data, offset, limit, erase, what):
    """One file's header at `offset`, checked: a dict with its fields. `limit` bounds its size."""
    header = bytes(data[offset:offset + FILE_HEADER_SIZE])
    if len(header) < FILE_HEADER_SIZE:
        raise Refused("%s: truncated file header at 0x%x" % (what, offset))
    attributes = header[19]
    size = int.from_bytes(header[20:23], "little")
    header_size = FILE_HEADER_SIZE
    if attributes & FFS_ATTRIB_LARGE_FILE:
        if offset + FILE_HEADER_SIZE2 > limit:
            raise Refused("%s: truncated large file header at 0x%x" % (what, offset))
        size = struct.unpack_from("<Q", data, offset + FILE_HEADER_SIZE)[0]
        header_size = FILE_HEADER_SIZE2
    if size < header_size or offset + size > limit:
        raise Refused("%s: file at 0x%x has size 0x%x beyond the volume" % (what, offset, size))
    state = header[23] ^ erase
    valid = file_state_valid(state)
    check = bytearray(data[offset:offset + header_size])
    check[17] = 0
    check[23] = 0
    if valid and sum8(check) != 0:
        raise Refused("%s: file at 0x%x has a wrong header checksum" % (what, offset))
    body = data[offset + header_size:offset + size]
    if valid and attributes & FFS_ATTRIB_CHECKSUM and sum8(bytes(body)) + header[17] & 0xFF:
        raise Refused("%s: file at 0x%x has a wrong data checksum" % (what, offset))
    if valid and not attributes & FFS_ATTRIB_CHECKSUM and header[17] != FFS_FIXED_CHECKSUM:
        raise Refused("%s: file at 0x%x: data checksum 0x%02x without the checksum attribute" %
                      (what, offset, header[17]))
    return {
        "offset": offset,
        "header_size": header_size,
        "size": size,
        "guid": uuid.UUID(bytes_le=header[:16]),
        "type": header[18],
        "attributes": attributes,
        "valid": valid,
    }


class Volume:
    """A parsed firmware volume: header fields, files (offset, header size, size) and free space."""

    def __init__(self, data, what):
        self.what = what
        if len(data) < FV_HEADER_SIZE + 8:
            raise Refused("%s: too short for a firmware volume header" % what)
        if data[40:44] != FV_SIGNATURE:
            raise Refused("%s: no firmware volume signature" % what)
        self.fs_guid = uuid.UUID(bytes_le=bytes(data[16:32]))
        if self.fs_guid not in (FFS2_GUID, FFS3_GUID):
            raise Refused("%s: file system %s is not a firmware file system" % (what, self.fs_guid))
        (self.length, _, self.attributes, self.header_length, _, self.ext_offset, _,
         self.revision) = struct.unpack_from("<QIIHHHBB", data, 32)
        if self.revision != 2:
            raise Refused("%s: volume header revision %d" % (what, self.revision))
        if self.length > len(data) or self.header_length > self.length or self.header_length < FV_HEADER_SIZE + 8:
            raise Refused("%s: volume length 0x%x or header length %d out of range" %
                          (what, self.length, self.header_length))
        if sum16(bytes(data[:self.header_length])) != 0:
            raise Refused("%s: volume header checksum is wrong" % what)
        self.check_block_map(data)
        self.erase = 0xFF if self.attributes & FVB2_ERASE_POLARITY else 0x00
        start = self.header_length
        if self.ext_offset:
            if self.ext_offset + 20 > self.length:
                raise Refused("%s: extended header outside the volume" % what)
            ext_size = struct.unpack_from("<I", data, self.ext_offset + 16)[0]
            start = self.ext_offset + ext_size
        self.files = []
        self.free = self.parse_files(data, align(start, 8))

    def check_block_map(self, data):
        covered, offset = 0, FV_HEADER_SIZE
        while True:
            if offset + 8 > self.header_length:
                raise Refused("%s: block map not terminated within the header" % self.what)
            blocks, size = struct.unpack_from("<II", data, offset)
            offset += 8
            if blocks == 0 and size == 0:
                break
            covered += blocks * size
        if covered != self.length:
            raise Refused("%s: block map covers 0x%x of 0x%x bytes" % (self.what, covered, self.length))

    def parse_files(self, data, offset):
        """Walks the files; returns the offset where the erased free space starts."""
        erased_header = bytes([self.erase]) * FILE_HEADER_SIZE
        while offset + FILE_HEADER_SIZE <= self.length:
            if bytes(data[offset:offset + FILE_HEADER_SIZE]) == erased_header:
                break
            f = parse_file_header(data, offset, self.length, self.erase, self.what)
            self.files.append(f)
            offset = align(offset + f["size"], 8)
        free = min(offset, self.length)
        if any(b != self.erase for b in data[free:self.length]):
            raise Refused("%s: space after the last file at 0x%x is not erased" % (self.what, free))
        return free

    def file_data(self, data, f):
        return data[f["offset"] + f["header_size"]:f["offset"] + f["size"]]


def sections(data, what):
    """The sections of a file's data (or of a decompressed stream): (offset, header size, size, type)."""
    out, offset = [], 0
    while offset < len(data):
        if offset + 4 > len(data):
            raise Refused("%s: truncated section header at 0x%x" % (what, offset))
        size = int.from_bytes(data[offset:offset + 3], "little")
        kind = data[offset + 3]
        header_size = 4
        if size == 0xFFFFFF:
            if offset + 8 > len(data):
                raise Refused("%s: truncated section header at 0x%x" % (what, offset))
            size = struct.unpack_from("<I", data, offset + 4)[0]
            header_size = 8
        if size < header_size or offset + size > len(data):
            raise Refused("%s: section at 0x%x has size 0x%x beyond its container" % (what, offset, size))
        out.append((offset, header_size, size, kind))
        offset = align(offset + size, 4)
    return out


def section_header(kind, body_length):
    size = 4 + body_length
    if size >= 0xFFFFFF:
        raise Refused("section of 0x%x bytes needs an extended size" % size)
    return size.to_bytes(3, "little") + bytes([kind])


def file_header(guid, kind, attributes, body, erase):
    """A complete file: header with both checksums and the state of a valid file, then body."""
    size = FILE_HEADER_SIZE + len(body)
    if size > 0xFFFFFF:
        raise Refused("file of 0x%x bytes needs a large file header" % size)
    header = bytearray(guid.bytes_le + b"\0\0" + bytes([kind, attributes]) + size.to_bytes(3, "little") + b"\0")
    header[16] = (0x100 - sum8(header)) & 0xFF
    header[17] = (0x100 - sum8(body)) & 0xFF if attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM
    header[23] = VALID_FILE_STATE ^ erase
    return bytes(header) + body


def lzma_unpack(stream, what):
    """An LZMA GUID-defined section's data: (dictionary size, decompressed bytes)."""
    if len(stream) < LZMA_HEADER_SIZE or stream[0] != LZMA_PROPERTIES:
        raise Refused("%s: properties 0x%02x not lc 3, lp 0, pb 2" % (what, stream[0] if stream else 0))
    dict_size = struct.unpack_from("<I", stream, 1)[0]
    expected = struct.unpack_from("<Q", stream, 5)[0]
    try:
        data = lzma.decompress(bytes(stream), format=lzma.FORMAT_ALONE)
    except lzma.LZMAError as e:
        raise Refused("%s: %s" % (what, e))
    if len(data) != expected:
        raise Refused("%s: 0x%x bytes decompressed, header says 0x%x" % (what, len(data), expected))
    return dict_size, data


# ---------------------------------------------------------------------------------------------
# Dependency expressions


def parse_guid(text):
    try:
        return uuid.UUID(text)
    except ValueError:
        raise Refused("%r is not a GUID" % text)


def depex(expression):
    """Postfix expression text to dependency expression bytes, ended with END."""
    items = expression.split("+")
    if items == ["true"]:
        return bytes([DEPEX_TRUE, DEPEX_END])
    if len(items) == 1 and items[0].split(":")[0] in ("before", "after"):
        op, _, guid = items[0].partition(":")
        return bytes([DEPEX_BEFORE if op == "before" else DEPEX_AFTER]) + parse_guid(guid).bytes_le + bytes(
            [DEPEX_END])
    out, depth = bytearray(), 0
    for item in items:
        op, _, guid = item.partition(":")
        if op == "push":
            out += bytes([DEPEX_PUSH]) + parse_guid(guid).bytes_le
            depth += 1
        elif op in ("and", "or") and depth >= 2:
            out.append(DEPEX_AND if op == "and" else DEPEX_OR)
            depth -= 1
        elif op == "not" and depth >= 1:
            out.append(DEPEX_NOT)
        elif op in ("true", "false"):
            out.append(DEPEX_TRUE if op == "true" else DEPEX_FALSE)
            depth += 1
        else:
            raise Refused("dependency expression %r: %r misplaced or unknown" % (expression, item))
    if depth != 1:
        raise Refused("dependency expression %r leaves %d values" % (expression, depth))
    out.append(DEPEX_END)
    return bytes(out)


def decode_depex(data, what):
    """Dependency expression bytes to a list of (opcode name, GUID or None), checked as the
    dispatcher evaluates them: BEFORE and AFTER alone, every operator with its operands, one value
    left at END, nothing after END."""
    out, offset, depth = [], 0, 0
    while True:
        if offset >= len(data):
            raise Refused("%s: dependency expression has no END" % what)
        op = data[offset]
        offset += 1
        if op > DEPEX_SOR:
            raise Refused("%s: dependency opcode 0x%02x at %d" % (what, op, offset - 1))
        guid = None
        if op in (DEPEX_BEFORE, DEPEX_AFTER, DEPEX_PUSH):
            if offset + 16 > len(data):
                raise Refused("%s: dependency GUID cut short at %d" % (what, offset))
            guid = uuid.UUID(bytes_le=bytes(data[offset:offset + 16]))
            offset += 16
        out.append((DEPEX_NAMES[op], guid))
        if op in (DEPEX_BEFORE, DEPEX_AFTER):
            if offset - 17 != 0 or offset >= len(data) or data[offset] != DEPEX_END:
                raise Refused("%s: %s must be the whole expression" % (what, DEPEX_NAMES[op]))
            depth = 1
        elif op in (DEPEX_PUSH, DEPEX_TRUE, DEPEX_FALSE):
            depth += 1
        elif op in (DEPEX_AND, DEPEX_OR):
            if depth < 2:
                raise Refused("%s: %s with %d operands" % (what, DEPEX_NAMES[op], depth))
            depth -= 1
        elif op == DEPEX_NOT and depth < 1:
            raise Refused("%s: NOT with no operand" % what)
        elif op == DEPEX_SOR and offset != 1:
            raise Refused("%s: SOR not at the start" % what)
        elif op == DEPEX_END:
            if depth != 1:
                raise Refused("%s: END with %d values" % (what, depth))
            if any(data[offset:]):
                raise Refused("%s: bytes after END" % what)
            return out


# ---------------------------------------------------------------------------------------------
# Listing: a tree of volumes, files and sections


def pe_summary(data):
    """Machine and subsystem of a PE32 or PE32+ image, from its headers."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return {"pe": "not a PE image"}
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if pe + 24 + 70 > len(data) or data[pe:pe + 4] != b"PE\0\0":
        return {"pe": "no PE header"}
    machine = struct.unpack_from("<H", data, pe + 4)[0]
    magic, = struct.unpack_from("<H", data, pe + 24)
    subsystem, = struct.unpack_from("<H", data, pe + 24 + 68)
    return {"machine": "0x%04x" % machine, "format": "PE32+" if magic == 0x20B else "PE32", "subsystem": subsystem}


def ucs2_string(body, what):
    if len(body) % 2 or len(body) < 2 or body[-2:] != b"\0\0":
        raise Refused("%s: string not a null-terminated UCS-2 string" % what)
    try:
        return bytes(body[:-2]).decode("utf-16-le")
    except UnicodeDecodeError:
        raise Refused("%s: string not UCS-2" % what)


def describe_section(data, offset, header_size, size, kind, what):
    body = data[offset + header_size:offset + size]
    node = {"type": SECTION_TYPES.get(kind, "0x%02x" % kind), "offset": offset, "size": size}
    where = "%s, section at 0x%x" % (what, offset)
    if kind == SECTION_USER_INTERFACE:
        node["name"] = ucs2_string(body, where)
    elif kind == SECTION_VERSION:
        if len(body) < 2:
            raise Refused("%s: version section without a build number" % where)
        node["build"] = struct.unpack_from("<H", body)[0]
        node["version"] = ucs2_string(body[2:], where)
    elif kind in (SECTION_DXE_DEPEX, SECTION_PEI_DEPEX, SECTION_MM_DEPEX):
        node["depex"] = [[op, guid_text(g) if g else None] for op, g in decode_depex(body, where)]
    elif kind in (SECTION_PE32, SECTION_TE):
        node.update(pe_summary(body) if kind == SECTION_PE32 else {})
    elif kind == SECTION_FIRMWARE_VOLUME_IMAGE:
        node["volumes"] = [describe_volume(body, 0, where)]
    elif kind == SECTION_COMPRESSION and len(body) >= 5:
        node["uncompressed"], node["compression"] = struct.unpack_from("<IB", body)
        if node["compression"] == 0:
            node["sections"] = describe_sections(body[5:], where)
    elif kind == SECTION_GUID_DEFINED and len(body) >= 20:
        guid = uuid.UUID(bytes_le=bytes(body[:16]))
        data_offset, attributes = struct.unpack_from("<HH", body, 16)
        node["guid"] = guid_text(guid)
        if guid == LZMA_SECTION_GUID and data_offset >= header_size + 20:
            _, inner = lzma_unpack(data[offset + data_offset:offset + size], where)
            node["uncompressed"] = len(inner)
            node["sections"] = describe_sections(inner, where + " decompressed")
    return node


def describe_sections(data, what):
    return [describe_section(data, o, h, s, k, what) for o, h, s, k in sections(data, what)]


def describe_file(data, f, what):
    node = {"guid": guid_text(f["guid"]), "type": FILE_TYPES.get(f["type"], "0x%02x" % f["type"]),
            "offset": f["offset"], "size": f["size"], "valid": f["valid"]}
    if f["valid"] and f["type"] not in (FV_FILETYPE_RAW, FV_FILETYPE_FFS_PAD):
        body = data[f["offset"] + f["header_size"]:f["offset"] + f["size"]]
        node["sections"] = describe_sections(body, "%s, file %s" % (what, node["guid"]))
        names = [s["name"] for s in node["sections"] if "name" in s]
        if names:
            node["name"] = names[0]
    return node


def describe_volume(data, offset, what):
    view = memoryview(data)[offset:]
    volume = Volume(view, "%s, volume at 0x%x" % (what, offset))
    return {"offset": offset, "size": volume.length, "file_system": "FFS3" if volume.fs_guid == FFS3_GUID else "FFS2",
            "erase_polarity": 1 if volume.erase else 0, "free": volume.length - volume.free,
            "files": [describe_file(view, f, volume.what) for f in volume.files]}


def is_volume(data):
    return len(data) >= 44 and data[40:44] == FV_SIGNATURE


def standalone_file(data, what):
    """A firmware file on its own, as `make` writes it: a valid state for either erase polarity,
    the whole input one file (padding to 8 bytes allowed)."""
    if len(data) < FILE_HEADER_SIZE:
        raise Refused("%s: neither a firmware volume nor a firmware file" % what)
    erase = 0xFF if data[23] & 0x80 else 0x00
    size = int.from_bytes(data[20:23], "little")
    if not data[19] & FFS_ATTRIB_LARGE_FILE and not FILE_HEADER_SIZE <= size <= len(data):
        raise Refused("%s: neither a firmware volume nor a firmware file (file size 0x%x, 0x%x bytes given)" %
                      (what, size, len(data)))
    f = parse_file_header(data, 0, len(data), erase, what)
    if not f["valid"]:
        raise Refused("%s: firmware file state 0x%02x is not a valid file's" % (what, data[23]))
    if align(f["size"], 8) < len(data):
        raise Refused("%s: 0x%x bytes after the file of 0x%x bytes" % (what, len(data) - f["size"], f["size"]))
    return f


def describe_input(data, what):
    if not is_volume(data):
        f = standalone_file(data, what)
        return {"files": [describe_file(data, f, what)]}
    volumes, offset = [], 0
    while offset < len(data):
        if not is_volume(data[offset:]):
            raise Refused("%s: 0x%x bytes at 0x%x are not a firmware volume" % (what, len(data) - offset, offset))
        volumes.append(describe_volume(data, offset, what))
        offset += volumes[-1]["size"]
    return {"volumes": volumes}


def print_tree(node, depth=0):
    pad = "  " * depth
    for v in node.get("volumes", []):
        print("%svolume at 0x%x: 0x%x bytes, %s, erase polarity %d, 0x%x free, %d files" %
              (pad, v["offset"], v["size"], v["file_system"], v["erase_polarity"], v["free"], len(v["files"])))
        print_tree(v, depth + 1)
    for f in node.get("files", []):
        print("%sfile %s %s%s at 0x%x, 0x%x bytes%s" % (pad, f["guid"], f["type"],
                                                          ' "%s"' % f["name"] if "name" in f else "", f["offset"],
                                                          f["size"], "" if f["valid"] else ", not a valid file"))
        print_tree(f, depth + 1)
    for s in node.get("sections", []):
        detail = ""
        if "name" in s:
            detail = ': "%s"' % s["name"]
        elif "version" in s:
            detail = ': build %d, "%s"' % (s["build"], s["version"])
        elif "depex" in s:
            detail = ": " + ", ".join(op if g is None else "%s %s" % (op, known(uuid.UUID(g))) for op, g in s["depex"])
        elif "subsystem" in s:
            detail = ": %s, machine %s, subsystem %d" % (s["format"], s["machine"], s["subsystem"])
        elif "pe" in s:
            detail = ": " + s["pe"]
        elif "guid" in s:
            detail = ": %s" % known(uuid.UUID(s["guid"]))
            if "uncompressed" in s:
                detail += ", 0x%x bytes decompressed" % s["uncompressed"]
        print("%ssection %s, 0x%x bytes%s" % (pad, s["type"], s["size"], detail))
        print_tree(s, depth + 1)


# ---------------------------------------------------------------------------------------------
# Making a DRIVER file


def driver_file(guid, pe32, name, dependency, erase, version=None, build_number=0, kind="driver"):
    """A DRIVER file (kind "driver") or an SMM file ("smm"): its type's dependency section, PE32,
    user interface and (given a version) version sections, in that order, each 4-byte aligned."""
    if kind not in MAKE_TYPES:
        raise Refused("file type %r: expected one of %s" % (kind, ", ".join(sorted(MAKE_TYPES))))
    file_type, dependency_section = MAKE_TYPES[kind]
    if pe32[:2] != b"MZ":
        raise Refused("driver %s: not a PE image" % name)
    if not name:
        raise Refused("a driver file needs a name")
    ui = name.encode("utf-16-le") + b"\0\0"
    parts = [(dependency_section, dependency), (SECTION_PE32, pe32), (SECTION_USER_INTERFACE, ui)]
    if version is not None:
        if not 0 <= build_number <= 0xFFFF:
            raise Refused("build number %d out of 0..65535" % build_number)
        parts.append((SECTION_VERSION, struct.pack("<H", build_number) + version.encode("utf-16-le") + b"\0\0"))
    body = b""
    for kind, data in parts:
        body += b"\0" * (align(len(body), 4) - len(body))
        body += section_header(kind, len(data)) + data
    return file_header(guid, file_type, 0, body, erase)


def check_dependency_sections(f, secs, body, what):
    """A file whose dependency sections are not its type's would be held back for ever or dispatched
    by the wrong core: a DRIVER with only an SMM dependency, an SMM file with a DXE one, two of one kind."""
    allowed = DEPENDENCY_SECTIONS.get(f["type"])
    if allowed is None:
        return
    type_name = FILE_TYPES[f["type"]]
    kinds = [k for _, _, _, k in secs if k in (SECTION_DXE_DEPEX, SECTION_PEI_DEPEX, SECTION_MM_DEPEX)]
    for k in kinds:
        if k not in allowed:
            raise Refused("%s: a %s file with a %s section" % (what, type_name, SECTION_TYPES[k]))
        if kinds.count(k) > 1:
            raise Refused("%s: %d %s sections" % (what, kinds.count(k), SECTION_TYPES[k]))
    for o, h, s, k in secs:
        if k in kinds:
            decode_depex(body[o + h:o + s], what)
    if f["type"] == FV_FILETYPE_SMM and SECTION_MM_DEPEX not in kinds:
        raise Refused("%s: an MM file without an MM_DEPEX section" % what)


# ---------------------------------------------------------------------------------------------
# The image insert changes


class Image:
    """The outer volume, its FV_IMAGE file, the LZMA section and the DXE volume inside it. Volumes
    that follow the outer one in the image (a reset vector volume) are kept as they are."""

    def __init__(self, data):
        self.data = bytearray(data)
        self.outer = Volume(self.data, "outer volume")
        images = [f for f in self.outer.files if f["type"] == FV_FILETYPE_FIRMWARE_VOLUME_IMAGE and f["valid"]]
        others = [f for f in self.outer.files if f not in images and f["type"] != FV_FILETYPE_FFS_PAD]
        if len(images) != 1 or others:
            raise Refused("outer volume: expected one firmware volume image file and nothing else, found %d files" %
                          len(self.outer.files))
        self.file = images[0]
        if self.file is not self.outer.files[-1]:
            raise Refused("outer volume: the firmware volume image file is not the last file")
        if self.file["header_size"] != FILE_HEADER_SIZE:
            raise Refused("outer volume: large firmware volume image file")
        body = self.outer.file_data(self.data, self.file)
        secs = sections(body, "firmware volume image file")
        if len(secs) != 1 or secs[0][3] != SECTION_GUID_DEFINED or secs[0][1] != 4:
            raise Refused("firmware volume image file: expected one GUID-defined section")
        offset, _, size, _ = secs[0]
        guid = uuid.UUID(bytes_le=bytes(body[offset + 4:offset + 20]))
        self.data_offset, self.guided_attributes = struct.unpack_from("<HH", body, offset + 20)
        if guid != LZMA_SECTION_GUID:
            raise Refused("firmware volume image file: section GUID %s is not the LZMA section" % guid)
        if not self.guided_attributes & GUIDED_SECTION_PROCESSING_REQUIRED or self.data_offset < 24 or \
                self.data_offset > size:
            raise Refused("LZMA section: attributes 0x%x, data offset %d" % (self.guided_attributes, self.data_offset))
        self.section_prefix = bytes(body[offset + 4:offset + self.data_offset])
        self.dict_size, inner = lzma_unpack(body[offset + self.data_offset:offset + size], "LZMA section")
        self.inner = bytearray(inner)
        self.find_dxe_volume()

    def find_dxe_volume(self):
        found = []
        for offset, header_size, size, kind in sections(self.inner, "LZMA section data"):
            if kind != SECTION_FIRMWARE_VOLUME_IMAGE:
                continue
            start = offset + header_size
            volume = Volume(memoryview(self.inner)[start:offset + size], "volume at 0x%x of the LZMA data" % start)
            if volume.length != size - header_size:
                raise Refused("volume at 0x%x: length 0x%x, section holds 0x%x" % (start, volume.length,
                                                                                   size - header_size))
            if any(f["type"] == FV_FILETYPE_DXE_CORE for f in volume.files):
                found.append((start, volume))
        if len(found) != 1:
            raise Refused("LZMA section data: %d volumes hold a DXE core, expected one" % len(found))
        self.dxe_offset, self.dxe = found[0]

    def dxe_view(self):
        return memoryview(self.inner)[self.dxe_offset:self.dxe_offset + self.dxe.length]

    def insert_file(self, ffs, what="firmware file"):
        """A firmware file as `make` writes it, put into the DXE volume's free space with the state
        of a valid file for that volume's erase polarity."""
        f = standalone_file(ffs, what)
        if f["header_size"] != FILE_HEADER_SIZE:
            raise Refused("%s: large files are not handled" % what)
        if f["type"] not in INSERTABLE_TYPES:
            raise Refused("%s: file type %s does not belong in a DXE volume" %
                          (what, FILE_TYPES.get(f["type"], "0x%02x" % f["type"])))
        if f["attributes"] & FFS_ATTRIB_DATA_ALIGNMENT:
            raise Refused("%s: asks for a data alignment above 8 bytes" % what)
        check_dependency_sections(f, sections(ffs[FILE_HEADER_SIZE:f["size"]], what), ffs[FILE_HEADER_SIZE:f["size"]],
                                  what)
        if any(g["guid"] == f["guid"] for g in self.dxe.files):
            raise Failed("DXE volume already holds a file %s" % guid_text(f["guid"]))
        new = bytearray(ffs[:f["size"]])
        new[23] = VALID_FILE_STATE ^ self.dxe.erase
        offset = align(self.dxe.free, 8)
        if offset + len(new) > self.dxe.length:
            raise Failed("DXE volume: 0x%x bytes free, %s needs 0x%x" % (self.dxe.length - offset, what, len(new)))
        view = self.dxe_view()
        view[offset:offset + len(new)] = new
        # The header is unchanged by a new file, but redo its checksum so any edit stays sound.
        header = bytearray(view[:self.dxe.header_length])
        header[50:52] = b"\0\0"
        view[50:52] = struct.pack("<H", (0x10000 - sum16(bytes(header))) & 0xFFFF)
        self.dxe = Volume(view, "DXE volume")

    def add_driver(self, guid, pe32, name, dependency):
        self.insert_file(driver_file(guid, pe32, name, dependency, 0), "driver %s" % name)

    def build(self):
        """The whole image with the DXE volume recompressed into the FV_IMAGE file."""
        filters = [{"id": lzma.FILTER_LZMA1, "dict_size": self.dict_size, "lc": 3, "lp": 0, "pb": 2}]
        stream = bytearray(lzma.compress(bytes(self.inner), format=lzma.FORMAT_ALONE, filters=filters))
        # The encoder writes "size unknown"; the firmware's decoder sizes its output from this field.
        stream[5:13] = struct.pack("<Q", len(self.inner))
        guided = self.section_prefix + bytes(stream)
        body = section_header(SECTION_GUID_DEFINED, len(guided)) + guided
        header = bytes(self.data[self.file["offset"]:self.file["offset"] + FILE_HEADER_SIZE])
        new = file_header(uuid.UUID(bytes_le=header[:16]), header[18], header[19], body, self.outer.erase)
        start = self.file["offset"]
        if start + len(new) > self.outer.length:
            raise Failed("outer volume: recompressed file of 0x%x bytes does not fit" % len(new))
        out = bytearray(self.data)
        out[start:self.outer.length] = new + bytes([self.outer.erase]) * (self.outer.length - start - len(new))
        return bytes(out)


# ---------------------------------------------------------------------------------------------
# Extracting


def all_files(data, what):
    """Every file of the input, into nested volumes: (file dict, the bytes it lies in)."""
    out = []

    def walk_volume(buf, offset):
        view = memoryview(buf)[offset:]
        volume = Volume(view, "%s, volume at 0x%x" % (what, offset))
        for f in volume.files:
            walk_file(view, f)
        return volume.length

    def walk_file(buf, f):
        out.append((f, buf))
        if f["valid"] and f["type"] not in (FV_FILETYPE_RAW, FV_FILETYPE_FFS_PAD):
            walk_sections(buf[f["offset"] + f["header_size"]:f["offset"] + f["size"]])

    def walk_sections(buf):
        for o, h, s, k in sections(buf, what):
            if k == SECTION_FIRMWARE_VOLUME_IMAGE:
                walk_volume(bytes(buf[o + h:o + s]), 0)
            elif k == SECTION_GUID_DEFINED and s >= h + 20:
                if uuid.UUID(bytes_le=bytes(buf[o + h:o + h + 16])) == LZMA_SECTION_GUID:
                    data_offset = struct.unpack_from("<H", buf, o + h + 16)[0]
                    walk_sections(lzma_unpack(buf[o + data_offset:o + s], what)[1])

    if is_volume(data):
        offset = 0
        while offset < len(data) and is_volume(data[offset:]):
            offset += walk_volume(data, offset)
    else:
        walk_file(data, standalone_file(data, what))
    return out


def file_name(f, buf):
    if not f["valid"] or f["type"] in (FV_FILETYPE_RAW, FV_FILETYPE_FFS_PAD):
        return None
    body = buf[f["offset"] + f["header_size"]:f["offset"] + f["size"]]
    for o, h, s, k in sections(body, "file"):
        if k == SECTION_USER_INTERFACE:
            return ucs2_string(body[o + h:o + s], "file %s" % guid_text(f["guid"]))
    return None


def extract(data, what, guid=None, name=None, section=None):
    """The bytes of the one file named by GUID or user interface name, or of its first section of
    the given kind (the section's data, without its header)."""
    matches = [(f, buf) for f, buf in all_files(data, what)
               if (guid is not None and f["guid"] == guid) or (name is not None and file_name(f, buf) == name)]
    wanted = guid_text(guid) if guid is not None else '"%s"' % name
    if not matches:
        raise Failed("no file %s in %s" % (wanted, what))
    if len(matches) > 1:
        raise Failed("%d files %s in %s" % (len(matches), wanted, what))
    f, buf = matches[0]
    raw = bytes(buf[f["offset"]:f["offset"] + f["size"]])
    if section is None:
        return raw
    body = raw[f["header_size"]:]
    for o, h, s, k in sections(body, "file %s" % wanted):
        if k == SECTION_KINDS[section]:
            return body[o + h:o + s]
    raise Failed("file %s has no %s section" % (wanted, section))


# ---------------------------------------------------------------------------------------------
# The command line


def read_input(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise Refused("cannot read %s: %s" % (path, e.strerror or e))


def write_output(path, data):
    try:
        with open(path, "wb") as f:
            f.write(data)
    except OSError as e:
        raise Failed("cannot write %s: %s" % (path, e.strerror or e))


def cmd_list(args):
    tree = describe_input(read_input(args.input), args.input)
    if args.json:
        json.dump(tree, sys.stdout, indent=1)
        print()
    else:
        print_tree(tree)


def cmd_insert(args):
    image = Image(read_input(args.image))
    for path in args.files:
        image.insert_file(read_input(path), path)
    write_output(args.out, image.build())


def cmd_extract(args):
    guid = parse_guid(args.guid) if args.guid else None
    write_output(args.output, extract(read_input(args.input), args.input, guid, args.name, args.section))


def cmd_make(args):
    if not 0 <= args.build_number <= 0xFFFF:
        raise Refused("--build-number %d out of 0..65535" % args.build_number)
    ffs = driver_file(parse_guid(args.guid), read_input(args.pe32), args.name, depex(args.depex), 0, args.version,
                      args.build_number, args.type)
    write_output(args.output, ffs)


class Parser(argparse.ArgumentParser):
    """Usage errors in one line, exit code 2."""

    def error(self, message):
        print("%s: %s (try --help)" % (self.prog, message), file=sys.stderr)
        sys.exit(2)


def main(argv):
    parser = Parser(prog="fvtool", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True, parser_class=Parser)
    p = sub.add_parser("list", help="the volumes, files and sections of an image or a firmware file",
                       description="Every volume, file and section of INPUT (a firmware image or one firmware "
                                   "file), into firmware volume image and LZMA sections; names, versions and "
                                   "dependency expressions decoded.")
    p.add_argument("input", metavar="INPUT")
    p.add_argument("--json", action="store_true", help="one JSON document instead of the indented listing")
    p.set_defaults(run=cmd_list)
    p = sub.add_parser("insert", help="firmware files into the DXE volume of a copy of an image",
                       description="Writes OUT: IMAGE with each FILE.ffs added to its DXE volume, in the order "
                                   "given. IMAGE itself is never written.")
    p.add_argument("image", metavar="IMAGE")
    p.add_argument("out", metavar="OUT")
    p.add_argument("files", metavar="FILE.ffs", nargs="+")
    p.set_defaults(run=cmd_insert)
    p = sub.add_parser("extract", help="one file, or one of its sections, by GUID or name",
                       description="Writes the one file of INPUT whose GUID or user interface name is given, "
                                   "as it lies there, or with --section the data of its first section of "
                                   "that kind.")
    p.add_argument("input", metavar="INPUT")
    which = p.add_mutually_exclusive_group(required=True)
    which.add_argument("--guid", help="the file's GUID")
    which.add_argument("--name", help="the file's user interface name")
    p.add_argument("--section", choices=sorted(SECTION_KINDS), help="only this section's data")
    p.add_argument("-o", "--output", required=True, metavar="OUT")
    p.set_defaults(run=cmd_extract)
    p = sub.add_parser("make", help="a DRIVER or SMM firmware file from a PE32 image",
                       description="Writes a DRIVER firmware file (or with --type smm an SMM file, type 0x0A, "
                                   "which the SMM core dispatches): a dependency section of the file's type "
                                   "(DXE, or SMM for an SMM file) holding EXPR, a PE32 section with the image's "
                                   "bytes, a user interface section and, with --version, a version section. The "
                                   "file's state is a valid file's for erase polarity 0; insert sets it for the "
                                   "volume it goes into.")
    p.add_argument("pe32", metavar="PE32")
    p.add_argument("-o", "--output", required=True, metavar="OUT")
    p.add_argument("--guid", required=True, help="the file's GUID")
    p.add_argument("--name", required=True, help="the user interface name")
    p.add_argument("--depex", required=True, metavar="EXPR", help="the dependency expression (see fvtool --help)")
    p.add_argument("--version", help="the version section's text")
    p.add_argument("--build-number", type=int, default=0, help="the version section's build number (0)")
    p.add_argument("--type", choices=sorted(MAKE_TYPES), default="driver", help="the file type (driver)")
    p.set_defaults(run=cmd_make)
    args = parser.parse_args(argv)
    try:
        args.run(args)
    except Refused as e:
        print("fvtool %s: %s" % (args.command, e), file=sys.stderr)
        return e.exit_code
    except BrokenPipeError:
        return 141
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
