#!/usr/bin/env python3
"""The store decoder on instruction bytes as they end at a watchpoint stop."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from x86_store import store_before  # noqa: E402

REGS = {"rax": 0x1111222233334444, "rbx": 0x2000, "rcx": 0xE00E8080, "rdx": 0xA5A5_0000_BEEF_1234, "rsp": 0x7000,
        "rbp": 0x8010, "rsi": 0xE00E802C, "rdi": 0x10, "rip": 0x5000}
for n in range(8, 16):
    REGS["r%d" % n] = 0x100 * n


class StoreBefore(unittest.TestCase):
    CASES = [
        # name, bytes ending at the stop, watched address, (address, width, value) or None
        ("16-bit from a register, as the resume path writes the lock register",
         "89c04883c428c383c8ffc389d0668911", 0xE00E8080, (0xE00E8080, 2, 0x1234)),
        ("32-bit from a register, the IDs register", "4883c4105bc389d08911", 0xE00E8080, (0xE00E8080, 4, 0xBEEF1234)),
        ("64-bit through base and scaled index", "90488904cb", 0x2000 + 0xE00E8080 * 8,
         (0x2000 + 0xE00E8080 * 8, 8, 0x1111222233334444)),
        ("immediate with an 8-bit displacement", "c74608efbeadde", 0xE00E802C + 8, (0xE00E8034, 4, 0xDEADBEEF)),
        ("high byte register without REX", "8865f0", 0x8000, (0x8000, 1, 0x44)),
        ("REX.R source register", "4c8911", 0xE00E8080, (0xE00E8080, 8, 0xA00)),
        ("rip-relative byte immediate", "c605f0ffffff7f", 0x5000 - 0x10, (0x4FF0, 1, 0x7F)),
        ("a watched byte inside the stored word", "668911", 0xE00E8081, (0xE00E8080, 2, 0x1234)),
        ("to a 64-bit absolute address", "a380800ee000000000", 0xE00E8080, (0xE00E8080, 4, 0x33334444)),
        ("32-bit address size wraps below zero", "67c747e000000080", 0xFFFFFFF0, (0xFFFFFFF0, 4, 0x80000000)),
        ("a load is not a store", "8b11", 0xE00E8080, None),
        ("a store elsewhere", "668911", 0xE00E8090, None),
        ("register to register", "89d0", 0xE00E8080, None),
    ]

    def test_cases(self):
        for name, code, watched, want in self.CASES:
            with self.subTest(name):
                store = store_before(bytes.fromhex(code), REGS, watched)
                got = None if store is None else (store.address, store.width, store.value)
                self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main()
