#!/usr/bin/env python3
"""fvtool on a small synthetic image built here byte by byte: a round trip that adds drivers, and
the images it must refuse."""

import lzma
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fvtool  # noqa: E402

FFS2 = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
LZMA_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
DXE_CORE = uuid.UUID("11111111-2222-3333-4444-555555555555")
OUTER_FILE = uuid.UUID("9E21FD93-9C72-4C15-8C4B-E77F1DB2D792")
DRIVER_A = uuid.UUID("AAAAAAAA-0000-4000-8000-000000000001")
DRIVER_B = uuid.UUID("BBBBBBBB-0000-4000-8000-000000000002")
PROTOCOL = uuid.UUID("CCCCCCCC-0000-4000-8000-000000000003")


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def section(kind, body):
    return (4 + len(body)).to_bytes(3, "little") + bytes([kind]) + body


def ffs_file(guid, kind, body, erase=0xFF):
    header = bytearray(guid.bytes_le + b"\0\xAA" + bytes([kind, 0]) + (24 + len(body)).to_bytes(3, "little") + b"\0")
    header[16] = -sum(header[:16] + header[18:23]) & 0xFF
    header[23] = 0x07 ^ erase
    return bytes(header) + body


def volume(files, length, erase=0xFF):
    """A volume header of revision 2 with a block map of 0x100-byte blocks, then the files."""
    attributes = 0x800 if erase == 0xFF else 0
    header = bytearray(b"\0" * 16 + FFS2.bytes_le + struct.pack("<QIIHHHBB", length, 0x4856465F, attributes, 72, 0,
                                                               0, 0, 2))
    header += struct.pack("<IIII", length // 0x100, 0x100, 0, 0)
    header[50:52] = struct.pack("<H", -sum(struct.unpack("<36H", header)) & 0xFFFF)
    body = bytes(header)
    for f in files:
        body += bytes([erase]) * (-len(body) % 8) + f
    return body + bytes([erase]) * (length - len(body))


def lzma_stream(data):
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16, "lc": 3, "lp": 0, "pb": 2}]
    stream = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE, filters=filters))
    stream[5:13] = struct.pack("<Q", len(data))
    return bytes(stream)


def inner_sections(dxe_volume):
    pei = volume([ffs_file(uuid.uuid4(), 0x06, section(0x10, b"MZpeim"))], 0x200)
    return pad4(section(0x17, pei)) + section(0x17, dxe_volume)


def image(inner=None, guid=LZMA_GUID, outer_length=0x4000, stream=None):
    if inner is None:
        inner = inner_sections(volume([ffs_file(DXE_CORE, 0x05, section(0x10, b"MZcore"))], 0x1000))
    if stream is None:
        stream = lzma_stream(inner)
    guided = section(0x02, guid.bytes_le + struct.pack("<HH", 24, 1) + stream)
    return volume([ffs_file(OUTER_FILE, 0x0B, guided)], outer_length)


def parse_output(data):
    """Independently of the tool: the DXE volume of an image built by it, and its files."""
    outer_length = struct.unpack_from("<Q", data, 32)[0]
    assert sum(struct.unpack_from("<36H", data)) & 0xFFFF == 0
    f = data[72:]
    size = int.from_bytes(f[20:23], "little")
    assert sum(f[:16] + f[18:23] + bytes([f[16]])) & 0xFF == 0, "outer file header checksum"
    assert f[17] == 0xAA and f[23] == 0xF8
    assert all(b == 0xFF for b in data[72 + size + (-size % 8):outer_length])
    sec = f[24:size]
    assert int.from_bytes(sec[:3], "little") == len(sec) and sec[3] == 2
    assert uuid.UUID(bytes_le=bytes(sec[4:20])) == LZMA_GUID
    stream = sec[24:]
    inner = lzma.decompress(stream, format=lzma.FORMAT_ALONE)
    assert struct.unpack_from("<Q", stream, 5)[0] == len(inner), "uncompressed size in the stream header"
    first = int.from_bytes(inner[:3], "little")
    dxe = inner[(first + 3) & ~3:][4:]
    assert sum(struct.unpack_from("<36H", dxe)) & 0xFFFF == 0, "DXE volume header checksum"
    files, p = [], 72
    while p < len(dxe) and dxe[p:p + 24] != b"\xff" * 24:
        h = dxe[p:p + 24]
        n = int.from_bytes(h[20:23], "little")
        assert sum(h[:16] + h[18:23] + bytes([h[16]])) & 0xFF == 0, "file header checksum"
        assert h[17] == 0xAA and h[23] == 0xF8
        files.append((uuid.UUID(bytes_le=bytes(h[:16])), h[18], dxe[p + 24:p + n]))
        p = (p + n + 7) & ~7
    return files


def split_sections(body):
    out, p = [], 0
    while p < len(body):
        n = int.from_bytes(body[p:p + 3], "little")
        out.append((body[p + 3], body[p + 4:p + n]))
        p = (p + n + 3) & ~3
    return out


class RoundTrip(unittest.TestCase):
    def test_adds_drivers_after_the_existing_files_with_their_sections(self):
        im = fvtool.Image(image())
        im.add_driver(DRIVER_A, b"MZdriver-a", "First", fvtool.depex("before:" + str(DXE_CORE)))
        im.add_driver(DRIVER_B, b"MZdriver-bb", "Second", fvtool.depex("push:%s+push:%s+and" % (PROTOCOL, DRIVER_A)))
        out = im.build()
        self.assertEqual(len(out), 0x4000)
        files = parse_output(out)
        self.assertEqual([(g, t) for g, t, _ in files], [(DXE_CORE, 5), (DRIVER_A, 7), (DRIVER_B, 7)])
        a = split_sections(files[1][2])
        self.assertEqual(a, [(0x13, bytes([0x00]) + DXE_CORE.bytes_le + bytes([0x08])),
                             (0x10, b"MZdriver-a"), (0x15, "First\0".encode("utf-16-le"))])
        b = split_sections(files[2][2])
        self.assertEqual(b[0], (0x13, b"\x02" + PROTOCOL.bytes_le + b"\x02" + DRIVER_A.bytes_le + b"\x03\x08"))
        self.assertEqual(b[1], (0x10, b"MZdriver-bb"))
        # The tool reads its own output back as the same image with the files in it.
        again = fvtool.Image(out)
        self.assertEqual([f["guid"] for f in again.dxe.files], [DXE_CORE, DRIVER_A, DRIVER_B])

    def test_command_line_writes_the_image(self):
        with tempfile.TemporaryDirectory() as d:
            src, pe, dst = (os.path.join(d, n) for n in ("in.fd", "a.efi", "out.fd"))
            write(src, image())
            write(pe, b"MZx")
            tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fvtool.py")
            r = subprocess.run([sys.executable, tool, "add", src, dst, "--driver", "%s,%s,A,true" % (DRIVER_A, pe)],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(split_sections(parse_output(read(dst))[1][2])[0], (0x13, b"\x06\x08"))
            r = subprocess.run([sys.executable, tool, "add", src, dst + "2", "--driver", "%s,%s,A,true" %
                                (DXE_CORE, pe)], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertIn("refused", r.stderr)
            self.assertFalse(os.path.exists(dst + "2"))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def corrupt(data, offset, value):
    b = bytearray(data)
    b[offset] = value
    return bytes(b)


class Refusals(unittest.TestCase):
    CASES = [
        ("no signature", lambda: corrupt(image(), 40, 0), "signature"),
        ("outer header checksum", lambda: corrupt(image(), 44, 0x01), "checksum"),
        ("not the LZMA section", lambda: image(guid=uuid.uuid4()), "not the LZMA"),
        ("broken stream", lambda: image(stream=lzma_stream(b"x" * 64)[:20] + b"\0" * 8), "LZMA"),
        ("no DXE core", lambda: image(inner=inner_sections(volume([], 0x1000))), "DXE core"),
        ("free space not erased", lambda: image(inner=inner_sections(
            volume([ffs_file(DXE_CORE, 0x05, section(0x10, b"MZcore"))], 0x1000)[:0xF00] + b"\0" * 0x100)),
         "not erased"),
        ("file beyond its volume", lambda: image(inner=inner_sections(
            volume([ffs_file(DXE_CORE, 0x05, section(0x10, b"MZcore" + b"\0" * 0x1000))[:0x100]], 0x1000))),
         "beyond"),
    ]

    def test_images_it_does_not_understand(self):
        for name, make, message in self.CASES:
            with self.subTest(name):
                with self.assertRaisesRegex(fvtool.Refused, message):
                    fvtool.Image(make())

    def test_requests_that_do_not_fit(self):
        im = fvtool.Image(image())
        with self.assertRaisesRegex(fvtool.Refused, "already holds"):
            im.add_driver(DXE_CORE, b"MZ", "dup", fvtool.depex("true"))
        with self.assertRaisesRegex(fvtool.Refused, "free"):
            im.add_driver(DRIVER_A, b"MZ" + b"\0" * 0x1000, "big", fvtool.depex("true"))
        with self.assertRaisesRegex(fvtool.Refused, "not a PE"):
            im.add_driver(DRIVER_A, b"ELF", "elf", fvtool.depex("true"))
        for bad in ("push:%s+and" % PROTOCOL, "push:%s+push:%s" % (PROTOCOL, PROTOCOL), "jump:1", "before:xyz"):
            with self.subTest(bad), self.assertRaises(fvtool.Refused):
                fvtool.depex(bad)
        # A recompressed stream that no longer fits the outer volume.
        small = fvtool.Image(image(outer_length=0x400))
        small.add_driver(DRIVER_A, b"MZ" + os.urandom(0x300), "noise", fvtool.depex("true"))
        with self.assertRaisesRegex(fvtool.Refused, "does not fit"):
            small.build()


if __name__ == "__main__":
    unittest.main()
