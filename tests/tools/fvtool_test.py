#!/usr/bin/env python3
"""fvtool on small synthetic images built here byte by byte: files made, inserted, listed and
extracted again, the images and requests it must refuse, and its command line's answers."""

import lzma
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fvtool.py")
sys.path.insert(0, os.path.dirname(TOOL))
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
            src, pe, ffs, dst = (os.path.join(d, n) for n in ("in.fd", "a.efi", "a.ffs", "out.fd"))
            write(src, image())
            write(pe, b"MZx")
            r = run("make", pe, "-o", ffs, "--guid", str(DRIVER_A), "--name", "A", "--depex", "true")
            self.assertEqual(r.returncode, 0, r.stderr)
            r = run("insert", src, dst, ffs)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(split_sections(parse_output(read(dst))[1][2])[0], (0x13, b"\x06\x08"))
            r = run("make", pe, "-o", ffs, "--guid", str(DXE_CORE), "--name", "A", "--depex", "true")
            self.assertEqual(r.returncode, 0, r.stderr)
            r = run("insert", src, dst + "2", ffs)
            self.assertEqual(r.returncode, 1)
            self.assertIn("already holds", r.stderr)
            self.assertFalse(os.path.exists(dst + "2"))


def run(*args):
    return subprocess.run([sys.executable, TOOL] + list(args), capture_output=True, text=True)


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


def depex_bytes(*items):
    """Opcode bytes, each GUID written in its place."""
    out = b""
    for item in items:
        out += item.bytes_le if isinstance(item, uuid.UUID) else bytes([item])
    return out


def driver(guid, name, pe=b"MZpe", dependency=b"\x06\x08", version=None):
    return fvtool.driver_file(guid, pe, name, dependency, 0, version)


def image_with(*dxe_files, dxe_erase=0xFF):
    """The synthetic image with files made for polarity 0 placed in its DXE volume as they lie there."""
    placed = [f[:23] + bytes([f[23] ^ dxe_erase]) + f[24:] for f in dxe_files]
    dxe = volume([ffs_file(DXE_CORE, 0x05, section(0x10, b"MZcore"), dxe_erase)] + placed, 0x1000, dxe_erase)
    return image(inner=inner_sections(dxe))


class Make(unittest.TestCase):
    def test_sections_in_order_with_their_contents(self):
        ffs = fvtool.driver_file(DRIVER_A, b"MZimage!", "Tolvane", fvtool.depex("push:%s" % PROTOCOL), 0, "1.0", 7)
        self.assertEqual(ffs[:16], DRIVER_A.bytes_le)
        self.assertEqual((ffs[18], ffs[23], ffs[17]), (0x07, 0x07, 0xAA))
        self.assertEqual(int.from_bytes(ffs[20:23], "little"), len(ffs))
        self.assertEqual(sum(ffs[:16] + ffs[18:23] + bytes([ffs[16]])) & 0xFF, 0)
        self.assertEqual(split_sections(ffs[24:]), [
            (0x13, depex_bytes(2, PROTOCOL, 8)), (0x10, b"MZimage!"), (0x15, "Tolvane\0".encode("utf-16-le")),
            (0x14, b"\x07\x00" + "1.0\0".encode("utf-16-le"))])

    def test_what_it_refuses(self):
        for name, call in [
            ("not a PE image", lambda: fvtool.driver_file(DRIVER_A, b"ELF", "x", b"\x06\x08", 0)),
            ("no name", lambda: fvtool.driver_file(DRIVER_A, b"MZ", "", b"\x06\x08", 0)),
            ("build number", lambda: fvtool.driver_file(DRIVER_A, b"MZ", "x", b"\x06\x08", 0, "1", 0x10000)),
        ]:
            with self.subTest(name), self.assertRaises(fvtool.Refused):
                call()


class Insert(unittest.TestCase):
    def test_the_state_follows_the_volumes_erase_polarity(self):
        ffs = driver(DRIVER_A, "A")
        for erase, state in ((0xFF, 0xF8), (0x00, 0x07)):
            with self.subTest(erase=erase):
                im = fvtool.Image(image_with(dxe_erase=erase))
                im.insert_file(ffs)
                again = fvtool.Image(im.build())
                f = again.dxe.files[-1]
                self.assertEqual((f["guid"], f["valid"]), (DRIVER_A, True))
                self.assertEqual(again.dxe_view()[f["offset"] + 23], state)
                self.assertEqual(bytes(again.dxe_view()[f["offset"] + 24:f["offset"] + f["size"]]), ffs[24:])

    def test_files_it_does_not_take(self):
        good = driver(DRIVER_A, "A")

        def change(offset, value, fix_checksum=True):
            b = bytearray(good)
            b[offset] = value
            if fix_checksum:
                b[16] = 0
                b[16] = -sum(b[:17] + b[18:23]) & 0xFF
            return bytes(b)

        beyond = bytearray(good)
        beyond[24:27] = len(good).to_bytes(3, "little")
        cases = [
            ("header checksum", change(16, good[16] ^ 1, False), "header checksum"),
            ("not a valid state", change(23, 0x03, False), "state"),
            ("a PEIM", change(18, 0x06), "does not belong"),
            ("aligned data", change(19, 0x08), "alignment"),
            ("bytes after the file", good + b"\0" * 16, "after the file"),
            ("a section beyond the file", beyond, "beyond its container"),
            ("too short to be a file", b"MZ", "neither"),
        ]
        for name, ffs, message in cases:
            with self.subTest(name):
                im = fvtool.Image(image())
                with self.assertRaisesRegex(fvtool.Refused, message):
                    im.insert_file(bytes(ffs))


class List(unittest.TestCase):
    def test_walks_into_the_compressed_volumes_and_decodes_each_section(self):
        dependency = fvtool.depex("push:%s+push:%s+and+not" % (PROTOCOL, DRIVER_B))
        tree = fvtool.describe_input(image_with(driver(DRIVER_A, "Alpha", b"MZ" + b"\0" * 0x40, dependency, "2.5")),
                                     "image")
        outer = tree["volumes"][0]
        self.assertEqual([f["type"] for f in outer["files"]], ["FIRMWARE_VOLUME_IMAGE"])
        lzma_section = outer["files"][0]["sections"][0]
        self.assertEqual((lzma_section["type"], lzma_section["guid"]), ("GUID_DEFINED", str(LZMA_GUID).upper()))
        pei, dxe = [s["volumes"][0] for s in lzma_section["sections"]]
        self.assertEqual([f["type"] for f in pei["files"]], ["PEIM"])
        self.assertEqual([(f["guid"], f["type"], f.get("name")) for f in dxe["files"]],
                         [(str(DXE_CORE).upper(), "DXE_CORE", None), (str(DRIVER_A).upper(), "DRIVER", "Alpha")])
        depex_section, pe, ui, version = dxe["files"][1]["sections"]
        self.assertEqual(depex_section["depex"], [["PUSH", str(PROTOCOL).upper()], ["PUSH", str(DRIVER_B).upper()],
                                                  ["AND", None], ["NOT", None], ["END", None]])
        self.assertEqual((pe["type"], pe["pe"]), ("PE32", "no PE header"))
        self.assertEqual(ui["name"], "Alpha")
        self.assertEqual((version["build"], version["version"]), (0, "2.5"))

    DEPEX_CASES = [
        # name, bytes, decoded opcodes or the refusal
        ("before alone", depex_bytes(0, PROTOCOL, 8), ["BEFORE", "END"]),
        ("after alone", depex_bytes(1, PROTOCOL, 8), ["AFTER", "END"]),
        ("true", b"\x06\x08", ["TRUE", "END"]),
        ("schedule on request first", depex_bytes(9, 2, PROTOCOL, 8), ["SOR", "PUSH", "END"]),
        ("or of two", depex_bytes(2, PROTOCOL, 2, DRIVER_A, 4, 8), ["PUSH", "PUSH", "OR", "END"]),
        ("before among others", depex_bytes(2, PROTOCOL, 0, PROTOCOL, 3, 8), "whole expression"),
        ("and of one", depex_bytes(2, PROTOCOL, 3, 8), "operands"),
        ("not of nothing", b"\x05\x08", "NOT"),
        ("two values left", depex_bytes(2, PROTOCOL, 2, PROTOCOL, 8), "END with 2"),
        ("no end", depex_bytes(2, PROTOCOL), "no END"),
        ("bytes after the end", b"\x06\x08\x06", "after END"),
        ("unknown opcode", b"\x0a\x08", "opcode"),
        ("guid cut short", b"\x02\x01\x02", "cut short"),
        ("sor later", b"\x06\x09\x08", "SOR"),
    ]

    def test_dependency_expressions(self):
        for name, data, want in self.DEPEX_CASES:
            with self.subTest(name):
                if isinstance(want, str):
                    with self.assertRaisesRegex(fvtool.Refused, want):
                        fvtool.decode_depex(data, "x")
                else:
                    self.assertEqual([op for op, _ in fvtool.decode_depex(data, "x")], want)

    def test_a_firmware_file_on_its_own_and_the_text_listing(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "a.ffs")
            write(path, driver(DRIVER_A, "Alpha", dependency=depex_bytes(0, DXE_CORE, 8), version="3"))
            r = run("list", path)
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = r.stdout.splitlines()
            self.assertEqual(lines[0], 'file %s DRIVER "Alpha" at 0x0, 0x%x bytes' %
                             (str(DRIVER_A).upper(), len(read(path))))
            self.assertEqual(lines[1:], [
                "  section DXE_DEPEX, 0x16 bytes: BEFORE %s, END" % str(DXE_CORE).upper(),
                "  section PE32, 0x8 bytes: not a PE image",
                '  section USER_INTERFACE, 0x10 bytes: "Alpha"',
                '  section VERSION, 0xa bytes: build 0, "3"'])


class Extract(unittest.TestCase):
    def test_by_guid_or_name_from_the_compressed_volume(self):
        data = image_with(driver(DRIVER_A, "Alpha", b"MZalpha"), driver(DRIVER_B, "Beta", b"MZbeta"))
        self.assertEqual(fvtool.extract(data, "x", guid=DRIVER_B), fvtool.extract(data, "x", name="Beta"))
        whole = fvtool.extract(data, "x", name="Beta")
        self.assertEqual(whole[24:], driver(DRIVER_B, "Beta", b"MZbeta")[24:])
        self.assertEqual(whole[23], 0xF8)
        self.assertEqual(fvtool.extract(data, "x", guid=DRIVER_A, section="pe32"), b"MZalpha")
        self.assertEqual(fvtool.extract(data, "x", name="Alpha", section="ui"), "Alpha\0".encode("utf-16-le"))
        # The outer file too, and a file given on its own.
        self.assertEqual(fvtool.extract(data, "x", guid=OUTER_FILE)[:16], OUTER_FILE.bytes_le)
        alone = driver(DRIVER_A, "Alpha", b"MZalpha")
        self.assertEqual(fvtool.extract(alone, "x", name="Alpha", section="pe32"), b"MZalpha")

    def test_what_it_cannot_find(self):
        data = image_with(driver(DRIVER_A, "Twin"), driver(DRIVER_B, "Twin"))
        for name, kwargs, message in [
            ("no such GUID", {"guid": PROTOCOL}, "no file"),
            ("no such name", {"name": "Nobody"}, "no file"),
            ("two of the name", {"name": "Twin"}, "2 files"),
            ("no such section", {"guid": DRIVER_A, "section": "version"}, "no version section"),
        ]:
            with self.subTest(name), self.assertRaisesRegex(fvtool.Failed, message):
                fvtool.extract(data, "x", **kwargs)


def raw_file(guid, kind, parts):
    """A file of any type with the given (section type, data) parts, made for polarity 0."""
    body = b""
    for k, data in parts:
        body = pad4(body) + section(k, data)
    return ffs_file(guid, kind, body, erase=0x00)


class SmmFiles(unittest.TestCase):
    """SMM files (type 0x0A) with their SMM dependency section (0x1C), which the SMM core dispatches."""

    def test_made_inserted_and_read_back_with_the_smm_dependency(self):
        dependency = fvtool.depex("push:%s" % PROTOCOL)
        ffs = fvtool.driver_file(DRIVER_B, b"MZsmm", "Smm", dependency, 0, "1.0", 3, kind="smm")
        self.assertEqual((ffs[18], ffs[23], ffs[17]), (0x0A, 0x07, 0xAA))
        self.assertEqual(split_sections(ffs[24:]), [
            (0x1C, depex_bytes(2, PROTOCOL, 8)), (0x10, b"MZsmm"), (0x15, "Smm\0".encode("utf-16-le")),
            (0x14, b"\x03\x00" + "1.0\0".encode("utf-16-le"))])
        im = fvtool.Image(image())
        im.insert_file(driver(DRIVER_A, "A"))
        im.insert_file(ffs)
        out = im.build()
        files = parse_output(out)
        self.assertEqual([(g, t) for g, t, _ in files], [(DXE_CORE, 5), (DRIVER_A, 7), (DRIVER_B, 0x0A)])
        self.assertEqual(files[2][2], ffs[24:])
        listed = fvtool.describe_input(out, "image")["volumes"][0]["files"][0]["sections"][0]["sections"][1]
        smm = listed["volumes"][0]["files"][2]
        self.assertEqual((smm["type"], smm["name"]), ("MM", "Smm"))
        self.assertEqual(smm["sections"][0]["type"], "MM_DEPEX")
        self.assertEqual(smm["sections"][0]["depex"], [["PUSH", str(PROTOCOL).upper()], ["END", None]])
        self.assertEqual(fvtool.extract(out, "x", guid=DRIVER_B, section="mm-depex"), dependency)
        with self.assertRaisesRegex(fvtool.Failed, "no depex section"):
            fvtool.extract(out, "x", guid=DRIVER_B, section="depex")

    def test_the_command_line_makes_an_smm_file(self):
        with tempfile.TemporaryDirectory() as d:
            pe, ffs = os.path.join(d, "a.efi"), os.path.join(d, "a.ffs")
            write(pe, b"MZx")
            r = run("make", pe, "-o", ffs, "--guid", str(DRIVER_A), "--name", "A", "--depex", "true", "--type", "smm")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(read(ffs)[18], 0x0A)
            self.assertEqual(split_sections(read(ffs)[24:])[0], (0x1C, b"\x06\x08"))
            r = run("make", pe, "-o", ffs, "--guid", str(DRIVER_A), "--name", "A", "--depex", "true", "--type", "pei")
            self.assertEqual(r.returncode, 2)
            self.assertIn("invalid choice", r.stderr)

    def test_dependency_sections_that_do_not_fit_the_file_type(self):
        true = b"\x06\x08"
        cases = [
            # name, file, the refusal (None: taken)
            ("SMM file as made", raw_file(DRIVER_A, 0x0A, [(0x1C, true), (0x10, b"MZ")]), None),
            ("driver as made", raw_file(DRIVER_A, 0x07, [(0x13, true), (0x10, b"MZ")]), None),
            ("driver without a dependency", raw_file(DRIVER_A, 0x07, [(0x10, b"MZ")]), None),
            ("combined with both", raw_file(DRIVER_A, 0x0C, [(0x13, true), (0x1C, true), (0x10, b"MZ")]), None),
            ("SMM file with a DXE dependency", raw_file(DRIVER_A, 0x0A, [(0x13, true), (0x10, b"MZ")]),
             "MM file with a DXE_DEPEX"),
            ("SMM file without a dependency", raw_file(DRIVER_A, 0x0A, [(0x10, b"MZ")]), "without an MM_DEPEX"),
            ("driver with an SMM dependency", raw_file(DRIVER_A, 0x07, [(0x1C, true), (0x10, b"MZ")]),
             "DRIVER file with a MM_DEPEX"),
            ("two SMM dependencies", raw_file(DRIVER_A, 0x0A, [(0x1C, true), (0x1C, true), (0x10, b"MZ")]),
             "2 MM_DEPEX"),
            ("a PEI dependency", raw_file(DRIVER_A, 0x0A, [(0x1B, true), (0x1C, true)]), "PEI_DEPEX"),
            ("a malformed SMM dependency", raw_file(DRIVER_A, 0x0A, [(0x1C, b"\x03\x08"), (0x10, b"MZ")]),
             "operands"),
        ]
        for name, ffs, refusal in cases:
            with self.subTest(name):
                im = fvtool.Image(image())
                if refusal is None:
                    im.insert_file(ffs)
                    self.assertEqual(im.dxe.files[-1]["guid"], DRIVER_A)
                else:
                    with self.assertRaisesRegex(fvtool.Refused, refusal):
                        im.insert_file(ffs)
                    self.assertEqual([f["guid"] for f in im.dxe.files], [DXE_CORE], "nothing written")


class CommandLine(unittest.TestCase):
    def test_help_of_every_command(self):
        for command in ("list", "insert", "extract", "make"):
            with self.subTest(command):
                r = run(command, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("usage: fvtool %s" % command, r.stdout)
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("Exit codes", r.stdout)

    def test_exit_codes_and_one_line_errors(self):
        with tempfile.TemporaryDirectory() as d:
            paths = {n: os.path.join(d, n) for n in ("in.fd", "a.ffs", "pe.efi", "junk", "out.fd", "big.ffs")}
            write(paths["in.fd"], image())
            write(paths["a.ffs"], driver(DRIVER_A, "A"))
            write(paths["big.ffs"], driver(DRIVER_B, "B", b"MZ" + os.urandom(0x1000)))
            write(paths["pe.efi"], b"MZpe")
            write(paths["junk"], b"\0" * 100)
            missing = os.path.join(d, "missing")
            unwritable = os.path.join(d, "no-such-dir", "out")
            cases = [
                # name, arguments, exit code, a word of the message
                ("listed", ["list", paths["in.fd"]], 0, None),
                ("inserted", ["insert", paths["in.fd"], paths["out.fd"], paths["a.ffs"]], 0, None),
                ("extracted", ["extract", paths["in.fd"], "--guid", str(DXE_CORE), "-o", paths["out.fd"] + ".x"], 0,
                 None),
                ("no command", [], 2, "required"),
                ("unknown command", ["frobnicate"], 2, "invalid choice"),
                ("extract names nothing", ["extract", paths["in.fd"], "-o", paths["out.fd"]], 2, "required"),
                ("unreadable input", ["list", missing], 2, "cannot read"),
                ("not an image nor a file", ["list", paths["junk"]], 2, "neither"),
                ("malformed expression", ["make", paths["pe.efi"], "-o", paths["out.fd"], "--guid", str(DRIVER_A),
                                          "--name", "A", "--depex", "push:%s+and" % PROTOCOL], 2, "misplaced"),
                ("bad GUID", ["extract", paths["in.fd"], "--guid", "xyz", "-o", paths["out.fd"]], 2, "not a GUID"),
                ("build number out of range", ["make", paths["pe.efi"], "-o", paths["out.fd"], "--guid",
                                               str(DRIVER_A), "--name", "A", "--depex", "true", "--build-number",
                                               "70000"], 2, "build-number"),
                ("no room", ["insert", paths["in.fd"], paths["out.fd"] + ".2", paths["big.ffs"]], 1, "free"),
                ("not found", ["extract", paths["in.fd"], "--name", "Nobody", "-o", paths["out.fd"]], 1, "no file"),
                ("output not writable", ["make", paths["pe.efi"], "-o", unwritable, "--guid", str(DRIVER_A),
                                         "--name", "A", "--depex", "true"], 1, "cannot write"),
            ]
            for name, args, code, word in cases:
                with self.subTest(name):
                    r = run(*args)
                    self.assertEqual(r.returncode, code, r.stderr)
                    if code:
                        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                        self.assertIn(word, r.stderr)
                        self.assertTrue(r.stderr.startswith("fvtool"), r.stderr)
            self.assertFalse(os.path.exists(paths["out.fd"] + ".2"))
            self.assertEqual(fvtool.Image(read(paths["out.fd"])).dxe.files[-1]["guid"], DRIVER_A)


if __name__ == "__main__":
    unittest.main()
