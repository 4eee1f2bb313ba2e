#!/usr/bin/env python3
"""tolvane.ffs as the build made it, read back by the volume tool's list and extract: a DRIVER file
of the project's GUID whose PE32 section is tolvane.efi byte for byte, named "Tolvane", with the
project's version, and the dependency expression the build was configured for, decoded.

  tolvane_ffs_test.py FFS EFI GUIDS_HEADER FILE_GUID DEPENDENCY VERSION BUILD_NUMBER
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fvtool.py")
FFS, EFI, GUIDS_HEADER, FILE_GUID, DEPENDENCY, VERSION, BUILD_NUMBER = sys.argv[1:8]

# The protocols the default dependency waits for, by their names in the driver's declarations.
LOAD_PROTOCOLS = ["gEfiPcdProtocolGuid", "gEfiHiiDatabaseProtocolGuid", "gEfiHiiStringProtocolGuid",
                  "gPointerRegistrationProtocolGuid"]


def declared_guids():
    with open(GUIDS_HEADER) as f:
        text = f.read()
    return {name: guid for name, guid in re.findall(r'(g\w+Guid)\s*=\s*MakeGuid\("([0-9A-F-]{36})"\)', text)}


def expected_depex():
    choice = DEPENDENCY.upper()
    if choice == "PROTOCOLS":
        guids = declared_guids()
        return [["PUSH", guids[n]] for n in LOAD_PROTOCOLS] + [["AND", None]] * (len(LOAD_PROTOCOLS) - 1) + \
            [["END", None]]
    if choice == "TRUE":
        return [["TRUE", None], ["END", None]]
    op, _, guid = choice.partition(":")
    assert op == "BEFORE", choice
    return [["BEFORE", guid], ["END", None]]


def tool(*args):
    r = subprocess.run([sys.executable, TOOL] + list(args), capture_output=True)
    if r.returncode != 0:
        raise AssertionError("fvtool %s: exit %d: %s" % (args[0], r.returncode, r.stderr.decode()))
    return r.stdout


class TolvaneFfs(unittest.TestCase):
    def test_every_section_decoded(self):
        tree = json.loads(tool("list", "--json", FFS))
        (f,) = tree["files"]
        self.assertEqual((f["guid"], f["type"], f["valid"], f["name"]), (FILE_GUID.upper(), "DRIVER", True, "Tolvane"))
        self.assertEqual([s["type"] for s in f["sections"]], ["DXE_DEPEX", "PE32", "USER_INTERFACE", "VERSION"])
        depex, pe, ui, version = f["sections"]
        self.assertEqual(depex["depex"], expected_depex())
        self.assertEqual((pe["format"], pe["machine"], pe["subsystem"]), ("PE32+", "0x8664", 11))
        self.assertEqual(pe["size"], 4 + os.path.getsize(EFI))
        self.assertEqual(ui["name"], "Tolvane")
        self.assertEqual((version["version"], version["build"]), (VERSION, int(BUILD_NUMBER)))

    def test_the_pe32_section_is_the_image(self):
        with open(EFI, "rb") as f:
            image = f.read()
        with tempfile.TemporaryDirectory() as d:
            for how in (["--name", "Tolvane"], ["--guid", FILE_GUID]):
                with self.subTest(how[0]):
                    out = os.path.join(d, "pe32")
                    tool("extract", FFS, *how, "--section", "pe32", "-o", out)
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), image)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
