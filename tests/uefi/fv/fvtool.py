#!/usr/bin/env python3
"""Adds DXE driver files to a copy of a firmware code image whose DXE volume sits compressed.

The image is an outer firmware volume holding one FV_IMAGE file; that file's only section is a
GUID-defined section whose data is an LZMA stream (properties byte, dictionary size, 64-bit
uncompressed size, then the stream); the stream decompresses to a run of sections, among them the
firmware volume sections of the PEI and DXE volumes. The DXE volume is the one that holds the DXE
core file. New files go into the DXE volume's free space, the volume and file checksums are redone,
the stream is recompressed and the FV_IMAGE file resized in the outer volume's free space.

Anything that does not match this shape exactly is refused with a message naming what is wrong;
nothing is written then.

  fvtool.py list IMAGE
  fvtool.py add IMAGE OUT --driver GUID,PE32,NAME,DEPEX [--driver ...]

DEPEX is a dependency expression in postfix: "true", "before:GUID", "after:GUID", or
"push:GUID" items joined by "+" with "and", "or", "not" between them, e.g.
"push:GUID1+push:GUID2+and".
"""

import argparse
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
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA
# State bits as they read with erase polarity 0; with polarity 1 the stored byte is inverted.
EFI_FILE_HEADER_CONSTRUCTION = 0x01
EFI_FILE_HEADER_VALID = 0x02
EFI_FILE_DATA_VALID = 0x04
EFI_FILE_DELETED = 0x10
EFI_FILE_HEADER_INVALID = 0x20

FV_FILETYPE_DXE_CORE = 0x05
FV_FILETYPE_DRIVER = 0x07
FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B
FV_FILETYPE_FFS_PAD = 0xF0

SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_DXE_DEPEX = 0x13
SECTION_USER_INTERFACE = 0x15
SECTION_FIRMWARE_VOLUME_IMAGE = 0x17
GUIDED_SECTION_PROCESSING_REQUIRED = 0x01

DEPEX_BEFORE, DEPEX_AFTER, DEPEX_PUSH, DEPEX_AND, DEPEX_OR, DEPEX_NOT, DEPEX_TRUE, DEPEX_FALSE, DEPEX_END = range(9)

# The stream's own header: properties byte, 32-bit dictionary size, 64-bit uncompressed size.
LZMA_HEADER_SIZE = 13
LZMA_PROPERTIES = 0x5D  # lc 3, lp 0, pb 2


class Refused(Exception):
    """The image is not one this tool understands, or the request does not fit it."""


def align(value, to):
    return (value + to - 1) & ~(to - 1)


def sum8(data):
    return sum(data) & 0xFF


def sum16(data):
    if len(data) % 2:
        raise Refused("volume header length is odd")
    return sum(struct.unpack_from("<%dH" % (len(data) // 2), data)) & 0xFFFF


# ---------------------------------------------------------------------------------------------
# Firmware volumes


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

    def state(self, stored):
        return stored ^ self.erase

    def parse_files(self, data, offset):
        """Walks the files; returns the offset where the erased free space starts."""
        erased_header = bytes([self.erase]) * FILE_HEADER_SIZE
        while offset + FILE_HEADER_SIZE <= self.length:
            header = bytes(data[offset:offset + FILE_HEADER_SIZE])
            if header == erased_header:
                break
            attributes = header[19]
            size = int.from_bytes(header[20:23], "little")
            header_size = FILE_HEADER_SIZE
            if attributes & FFS_ATTRIB_LARGE_FILE:
                size = struct.unpack_from("<Q", data, offset + FILE_HEADER_SIZE)[0]
                header_size = FILE_HEADER_SIZE2
            if size < header_size or offset + size > self.length:
                raise Refused("%s: file at 0x%x has size 0x%x beyond the volume" % (self.what, offset, size))
            check = bytearray(data[offset:offset + header_size])
            check[17] = 0
            check[23] = 0
            state = self.state(header[23])
            valid = (state & (EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID)) == (
                EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID) and not state & (EFI_FILE_DELETED |
                                                                              EFI_FILE_HEADER_INVALID)
            if valid and sum8(check) != 0:
                raise Refused("%s: file at 0x%x has a wrong header checksum" % (self.what, offset))
            self.files.append({
                "offset": offset,
                "header_size": header_size,
                "size": size,
                "guid": uuid.UUID(bytes_le=header[:16]),
                "type": header[18],
                "attributes": attributes,
                "valid": valid,
            })
            offset = align(offset + size, 8)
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
    header[23] = (EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID) ^ erase
    return bytes(header) + body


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


def driver_file(guid, pe32, name, dependency, erase):
    """A DRIVER file: dependency, PE32 and user interface sections, each 4-byte aligned."""
    if pe32[:2] != b"MZ":
        raise Refused("driver %s: not a PE image" % name)
    ui = name.encode("utf-16-le") + b"\0\0"
    body = b""
    for kind, data in ((SECTION_DXE_DEPEX, dependency), (SECTION_PE32, pe32), (SECTION_USER_INTERFACE, ui)):
        body += b"\0" * (align(len(body), 4) - len(body))
        body += section_header(kind, len(data)) + data
    return file_header(guid, FV_FILETYPE_DRIVER, 0, body, erase)


# ---------------------------------------------------------------------------------------------
# The image


class Image:
    """The outer volume, its FV_IMAGE file, the LZMA section and the DXE volume inside it."""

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
        stream = bytes(body[offset + self.data_offset:offset + size])
        if len(stream) < LZMA_HEADER_SIZE or stream[0] != LZMA_PROPERTIES:
            raise Refused("LZMA section: properties 0x%02x not lc 3, lp 0, pb 2" % (stream[0] if stream else 0))
        self.dict_size = struct.unpack_from("<I", stream, 1)[0]
        expected = struct.unpack_from("<Q", stream, 5)[0]
        try:
            self.inner = bytearray(lzma.decompress(stream, format=lzma.FORMAT_ALONE))
        except lzma.LZMAError as e:
            raise Refused("LZMA section: %s" % e)
        if len(self.inner) != expected:
            raise Refused("LZMA section: 0x%x bytes decompressed, header says 0x%x" % (len(self.inner), expected))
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

    def add_driver(self, guid, pe32, name, dependency):
        if any(f["guid"] == guid for f in self.dxe.files):
            raise Refused("DXE volume already holds a file %s" % guid)
        new = driver_file(guid, pe32, name, dependency, self.dxe.erase)
        offset = align(self.dxe.free, 8)
        if offset + len(new) > self.dxe.length:
            raise Refused("DXE volume: 0x%x bytes free, driver %s needs 0x%x" %
                          (self.dxe.length - offset, name, len(new)))
        view = self.dxe_view()
        view[offset:offset + len(new)] = new
        # The header is unchanged by a new file, but redo its checksum so any edit stays sound.
        header = bytearray(view[:self.dxe.header_length])
        header[50:52] = b"\0\0"
        view[50:52] = struct.pack("<H", (0x10000 - sum16(bytes(header))) & 0xFFFF)
        self.dxe = Volume(view, "DXE volume")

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
            raise Refused("outer volume: recompressed file of 0x%x bytes does not fit" % len(new))
        out = bytearray(self.data)
        out[start:self.outer.length] = new + bytes([self.outer.erase]) * (self.outer.length - start - len(new))
        return bytes(out)


def cmd_list(args):
    with open(args.image, "rb") as f:
        image = Image(f.read())
    print("DXE volume at 0x%x of the LZMA data, 0x%x bytes, 0x%x free" %
          (image.dxe_offset, image.dxe.length, image.dxe.length - image.dxe.free))
    for f in image.dxe.files:
        print("0x%08x %s type 0x%02x size 0x%x" % (f["offset"], str(f["guid"]).upper(), f["type"], f["size"]))


def cmd_add(args):
    with open(args.image, "rb") as f:
        image = Image(f.read())
    for given in args.driver:
        fields = given.split(",")
        if len(fields) != 4:
            raise Refused("--driver %r: expected GUID,PE32,NAME,DEPEX" % given)
        guid, path, name, expression = fields
        with open(path, "rb") as f:
            image.add_driver(parse_guid(guid), f.read(), name, depex(expression))
    out = image.build()
    with open(args.out, "wb") as f:
        f.write(out)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("list", help="the files of the DXE volume")
    p.add_argument("image")
    p.set_defaults(run=cmd_list)
    p = sub.add_parser("add", help="add driver files to the DXE volume")
    p.add_argument("image")
    p.add_argument("out")
    p.add_argument("--driver", action="append", required=True, metavar="GUID,PE32,NAME,DEPEX")
    p.set_defaults(run=cmd_add)
    args = parser.parse_args(argv)
    try:
        args.run(args)
    except Refused as e:
        print("fvtool: refused: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:
        print("fvtool: %s" % e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
