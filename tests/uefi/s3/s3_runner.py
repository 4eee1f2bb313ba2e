#!/usr/bin/env python3
"""The other side of a real S3 cycle on QEMU: waits until the test application in the guest says
where the waking vector, its stub and its go flag are, stops the machine through the gdbstub, sets
write watchpoints on the driver's registers and a read watchpoint on the waking vector, lets the
application suspend, wakes the machine through QMP and records every write the resume path makes
to the driver's registers until the firmware reads the waking vector.

  --expect replayed      the driver's records must come back in order with their values, and the
                         simulator's replay of the same records must give the same writes
  --expect not-replayed  no write may reach the driver's registers before the waking vector is read

When the guest also had the tests' SMM driver append a record from inside SMM after the lock (the
line "S3 SMM APPEND ... kept 0|1" of smm-check.efi), its register is watched as well: resume must
write it, after the driver's records, exactly when the lock box handler kept the record.

Prints one CHECK line per check and a VERDICT line (suite s3-replayed or s3-not-replayed)."""

import argparse
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rsp import Rsp, RspError  # noqa: E402
from x86_store import store_before  # noqa: E402

# The driver's records for slot 5 on 8086:0F34 at 0:29.0, in order: the subsystem ID lock
# register opened, the IDs, the lock register put back.
LOCK_REGISTER = 0xE00E8080
IDS_REGISTER = 0xE00E802C
RECORDS = [(LOCK_REGISTER, 2), (IDS_REGISTER, 4), (LOCK_REGISTER, 2)]


class Checks:
    def __init__(self, suite):
        self.suite, self.passed, self.failed = suite, 0, 0

    def check(self, ok, name, detail):
        self.passed += bool(ok)
        self.failed += not ok
        print("CHECK %s %s: %s" % ("PASS" if ok else "FAIL", name, detail), flush=True)
        return ok

    def verdict(self):
        ok = self.failed == 0 and self.passed > 0
        print("VERDICT %s %s checks=%d passed=%d failed=%d skipped=0" %
              (self.suite, "PASS" if ok else "FAIL", self.passed + self.failed, self.passed, self.failed), flush=True)
        return ok


class Qmp:
    def __init__(self, path, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.file = self.sock.makefile("rw")
        self.file.readline()  # greeting
        self.execute("qmp_capabilities")

    def execute(self, command):
        self.file.write(json.dumps({"execute": command}) + "\n")
        self.file.flush()
        while True:
            reply = json.loads(self.file.readline())
            if "event" not in reply:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (command, reply["error"]))
                return reply["return"]

    def status(self):
        return self.execute("query-status")["status"]


def wait_for_ready(log, deadline):
    """The application's lines once it says READY, or None when it failed or time ran out."""
    while time.monotonic() < deadline:
        try:
            with open(log, errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        if re.search(r"^VERDICT s3-suspend FAIL", text, re.M) or "S3 NO RUNNER" in text:
            return None, text
        ready = re.search(r"^S3 READY vector 0x([0-9A-F]+) stub 0x([0-9A-F]+) flag 0x([0-9A-F]+)", text, re.M)
        if ready:
            return ready, text
        time.sleep(0.2)
    return None, ""


def records_of(text):
    """The driver's records as the application read them from the table: (address, width, value, bytes)."""
    out = []
    for m in re.finditer(r"^S3 RECORD \d+ width (\d+) address 0x([0-9A-F]+) value 0x([0-9A-F]+) bytes ([0-9A-F]+)$",
                         text, re.M):
        out.append((int(m.group(2), 16), int(m.group(1)), int(m.group(3), 16), bytes.fromhex(m.group(4))))
    return out


def smm_append_of(text):
    """The record appended from inside SMM after the lock, as smm-check.efi reported it:
    (address, width, value, kept), or None when the run made none."""
    m = re.search(r"^S3 SMM APPEND width (\d+) address 0x([0-9A-F]+) value 0x([0-9A-F]+) status 0x([0-9A-F]+) "
                  r"kept ([01])$", text, re.M)
    if m is None:
        return None
    return int(m.group(2), 16), int(m.group(1)), int(m.group(3), 16), m.group(5) == "1"


def simulator_replay(tool, records):
    """The writes the simulator's resume makes when it replays a table of exactly these records."""
    body = b"".join(r[3] for r in records)
    total = 13 + len(body) + 3
    table = bytes([0xAA, 0x00, 0x0D, 0, 0]) + total.to_bytes(4, "little") + bytes(4) + body + bytes([0xFF, 0x00, 0x03])
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        f.write(table)
        path = f.name
    try:
        r = subprocess.run([tool, "bootscript", "--json", path], capture_output=True, text=True, timeout=30)
    finally:
        os.unlink(path)
    document = json.loads(r.stdout)
    return [(int(w["address"], 16), w["width"], int(w["value"], 16)) for w in document["replay"]]


def simulator_s3(tool):
    """The writes of `tolvane-sim s3` on its built-in board, whose registers answer where this
    machine's window reads 0: the same addresses and widths in the same order, other values. The
    host image, which prints the same replay and also runs in a sanitized build. Without the SMM
    instance's calls after lock, which this firmware's run does not make."""
    board = subprocess.run([tool, "board", "default"], capture_output=True, text=True, timeout=60, check=True).stdout
    board = re.sub(r"(?m)^after_lock = \[.*\]$", "after_lock = []", board)
    r = subprocess.run([tool, "--image", "host", "s3", "--json", "--board", "-"], input=board, capture_output=True,
                       text=True, timeout=60)
    document = json.loads(r.stdout)
    return [(int(w["address"], 16), w["width"], int(w["value"], 16)) for w in document["resume"]["writes"]]


def describe(writes):
    return ", ".join("%s bytes at 0x%X = %s" % (w, a, "?" if v is None else "0x%X" % v) for a, w, v in writes)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--dir", required=True, help="the run directory: debug.log and qmp.sock")
    p.add_argument("--gdb-port", type=int, required=True)
    p.add_argument("--expect", choices=("replayed", "not-replayed"), required=True)
    p.add_argument("--tool", help="tolvane-sim, for the simulator's replay of the same records")
    p.add_argument("--timeout", type=float, default=50.0)
    args = p.parse_args(argv)
    checks = Checks("s3-" + args.expect)
    deadline = time.monotonic() + args.timeout

    ready, text = wait_for_ready(os.path.join(args.dir, "debug.log"), deadline)
    if not checks.check(ready is not None, "guest-ready", "the application reported its waking vector and stub"):
        return 0 if checks.verdict() else 1
    vector, stub, flag = (int(g, 16) for g in ready.groups())
    records = records_of(text)
    table = [(a, w, v) for a, w, v, _ in records]
    append = smm_append_of(text)
    expected = RECORDS + ([(append[0], append[1])] if append and append[3] else [])
    checks.check([(a, w) for a, w, _ in table] == expected, "table-records",
                 "the driver's records in the table: %s" % ", ".join("%d bytes at 0x%X = 0x%X" % (w, a, v)
                                                                      for a, w, v in table))

    qmp = Qmp(os.path.join(args.dir, "qmp.sock"), 10)
    gdb = Rsp("127.0.0.1", args.gdb_port)
    gdb.interrupt()
    gdb.receive()
    watched = sorted({(a, w) for a, w in RECORDS} | {(a, w) for a, w, _ in table} |
                     ({(append[0], append[1])} if append else set()))
    for address, width in watched:
        gdb.watch(2, address, width)
    gdb.watch(3, vector, 4)
    gdb.write_memory(flag, (1).to_bytes(4, "little"))
    gdb.send("c")

    # Until the machine sleeps nothing should touch the driver's registers; a stop is noted and let go.
    early = []
    while qmp.status() != "suspended":
        if time.monotonic() > deadline:
            checks.check(False, "suspended", "the machine did not reach S3")
            return 0 if checks.verdict() else 1
        try:
            early.append(gdb.receive(timeout=0.1))
            gdb.send("c")
        except socket.timeout:
            pass
    checks.check(not early, "quiet-until-suspend", "%d stops between the go flag and the suspend" % len(early))
    woke_at = time.monotonic()
    qmp.execute("system_wakeup")

    writes, vector_read = [], None
    while time.monotonic() < deadline:
        try:
            reply = gdb.receive(timeout=max(0.1, deadline - time.monotonic()))
        except socket.timeout:
            break
        kind = re.search(r"(rwatch|awatch|watch):([0-9a-fA-F]+);", reply)
        if kind is None:
            checks.check(False, "stop", "unexpected stop %r" % reply)
            break
        address = int(kind.group(2), 16)
        regs = gdb.registers()
        if kind.group(1) != "watch":
            vector_read = (address, regs["rip"])
            break
        code = gdb.memory(regs["rip"] - 15, 15)
        store = store_before(code, regs, address)
        writes.append((address, store, regs["rip"]))
        print("NOTE write at 0x%X from 0x%X: %s" % (address, regs["rip"],
                                                    "%d bytes, value 0x%X" % (store.width, store.value) if store
                                                    else "instruction %s not decoded" % code.hex()), flush=True)
        gdb.send("c")
    took = time.monotonic() - woke_at
    checks.check(vector_read is not None, "waking-vector-read",
                 "the firmware read the waking vector at 0x%X %.1f s after the wake" % (vector, took)
                 if vector_read else "no read of the waking vector before the time-out")

    observed = [(s.address, s.width, s.value) if s else (a, 0, None) for a, s, _ in writes]
    if append:
        address, width, value, kept = append
        at_append = [w for w in observed if w[0] == address]
        checks.check(at_append == ([(address, width, value)] if kept else []),
                     "smm-append-replayed" if kept else "smm-append-not-replayed",
                     "the handler %s the record appended from SMM after the lock; resume wrote 0x%X %d times%s" %
                     ("kept" if kept else "did not keep", address, len(at_append),
                      ": " + describe(at_append) if at_append else ""))
        # The built-in board of the simulator's cycle has no SMM append among its calls.
        dxe_observed = [w for w in observed if w[0] != address]
    else:
        dxe_observed = observed
    if args.expect == "replayed":
        checks.check(observed == table, "replayed-in-order",
                     "%d writes before the vector was read: %s" % (len(observed), describe(observed)))
        if args.tool:
            for name, run in (("simulator-replay", lambda: simulator_replay(args.tool, records)),
                              ("simulator-s3", lambda: simulator_s3(args.tool))):
                try:
                    simulated = run()
                    detail = describe(simulated)
                except (OSError, ValueError, KeyError, subprocess.SubprocessError) as e:
                    simulated, detail = None, "failed: %s" % e
                if name == "simulator-replay":
                    ok = simulated == observed
                    detail = "its replay of the same records: " + detail
                else:
                    ok = simulated is not None and [(a, w) for a, w, _ in simulated] == [(a, w) for a, w, _ in dxe_observed]
                    detail = "tolvane-sim s3 on its built-in board replays: " + detail
                checks.check(ok, name, detail)
    else:
        checks.check(not observed, "not-replayed",
                     "%d writes to the driver's registers before the vector was read" % len(observed))

    # Let the firmware jump to the stub, which says WOKE on the debug port.
    if vector_read is not None:
        try:
            for address, width in watched:
                gdb.expect_ok("z2,%x,%x" % (address, width))
            gdb.expect_ok("z3,%x,4" % vector)
            gdb.send("c")
        except RspError:
            pass
        woke = False
        while time.monotonic() < deadline and not woke:
            with open(os.path.join(args.dir, "debug.log"), errors="replace") as f:
                woke = "WOKE" in f.read()
            time.sleep(0.1)
        checks.check(woke, "stub-ran", "the firmware entered the application's stub at 0x%X" % stub)
    gdb.close()
    return 0 if checks.verdict() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
