#!/usr/bin/env python3
"""Compares what QEMU recorded of the driver's entry with `tolvane-sim trace --golden` on the board
that describes the same machine: every access's direction, space, address, width and value, in
order. Against a fresh trace of the same image it shows the board's models answer as QEMU does;
against the kept golden trace, that the driver does what it was seen to do.

QEMU's side is its log cut at the access probe's markers (`-trace 'memory_region_ops_*' -trace
'pflash_*' -d guest_errors,unimp`):
  memory_region_ops_read|write cpu N mr PTR addr 0x... value 0x... size N name 'REGION'
  Invalid read|write at addr 0x..., size N, region '(null)', reason: rejected
The region name says whose device an access reached, and whether it was I/O. The firmware's own
devices (its console, keyboard controller, local APIC, the markers' port) are set aside by name; a
region the table does not know fails the comparison rather than being guessed at. What QEMU's trace
cannot show:
  - a write nothing decodes appears only as a guest error, without its value: compared without it
    and counted as unknown;
  - a read nothing decodes returns 0 on QEMU (its rule for unassigned memory), which the guest error
    line does not repeat: compared as 0;
  - flash in read-array mode reads like ROM and is not recorded at all: the simulator's reads of a
    CFI part in read-array mode are set aside and counted;
  - RAM and the time-stamp counter are invisible on both sides (the simulator does not trace them).

A loop whose count depends on timing (the calibration's poll of the PM timer, --loop io:0x408) is
one entry on each side: both must end where the driver ends it, for the same reason, and a stuck
timer's reads must be equal one for one.
"""
import argparse
import re
import sys

# QEMU region names: the driver's devices, with the address space they decode.
DRIVER_REGIONS = {
    'pcie-mmcfg-mmio': 'memory',  # the configuration window
    'system.flash0': 'memory',    # code flash, out of read-array mode or taking a command
    'system.flash1': 'memory',    # variable store flash
    'acpi-tmr': 'io',             # ICH9's PM timer
    'io': 'io',                   # a port nothing decodes
}
# The firmware's own devices, active while the driver's entry runs.
FIRMWARE_REGIONS = {
    'serial': "the console's UART, polled by the firmware",
    'i8042-cmd': "the keyboard controller, polled by the firmware",
    'i8042-data': "the keyboard controller, polled by the firmware",
    'apic-msi': "local APIC end-of-interrupt writes of the firmware's timer interrupt",
    'ioport80': "the access probe's markers",
    'isa-debugcon': 'the debug port',
    'rtc': "the firmware's real-time clock",
    'rtc-index': "the firmware's real-time clock",
}

OPS = re.compile(r"^memory_region_ops_(read|write) cpu \d+ mr 0x[0-9a-f]+ addr (0x[0-9a-f]+) value (0x[0-9a-f]+) "
                 r"size (\d+) name '([^']*)'")
INVALID = re.compile(r"^Invalid (read|write) at addr (0x[0-9A-Fa-f]+), size (\d+), region '\(null\)', reason: rejected")
SIM = re.compile(r"^\s*\d+\s+(read|write|in)(8|16|32|64)\s+(io 0x[0-9A-F]+|0x[0-9A-F]+)\s+(0x[0-9A-F]+)\s+(.*)$")
SIM_RUN = re.compile(r"  x(\d+) to \d+ ns(?:, address ([+-])(\d+) each)?$")

# The calibration loop's exit rule: more than this many PM timer ticks since the first read, or
# this many reads in a row that show the timer unchanged.
PM_TIMER_WINDOW_TICKS = 3579
PM_TIMER_STUCK_READS = 65536


class Access:
    def __init__(self, kind, space, address, width, value, where):
        self.kind, self.space, self.address, self.width, self.value, self.where = kind, space, address, width, value, where

    def key(self, with_value=True):
        return (self.kind, self.space, self.address, self.width, self.value if with_value else None)

    def text(self):
        value = '(value unknown)' if self.value is None else '0x%0*X' % (2 * self.width, self.value)
        address = ('io 0x%04X' if self.space == 'io' else '0x%08X') % self.address
        return '%-5s%-3d %-11s %-16s %s' % (self.kind, 8 * self.width, address, value, self.where)


class Loop:
    """The reads of one polled port, one after the other."""

    def __init__(self, first):
        self.first, self.values = first, []

    def text(self):
        ending = ExitReason(self.values)
        return 'poll %s x%d (%s .. %s, %s)' % (('io 0x%04X' if self.first.space == 'io' else '0x%08X') % self.first.address,
                                             len(self.values), '0x%X' % self.values[0], '0x%X' % self.values[-1], ending)


def ExitReason(values):
    """Where the calibration loop ends on these reads: 'elapsed' or 'stuck' at the last read, or what is wrong."""
    start, previous, unchanged = values[0], values[0], 0
    for i, now in enumerate(values[1:], 1):
        last = i == len(values) - 1
        if (start + PM_TIMER_WINDOW_TICKS - now) & 0x800000:
            return 'elapsed' if last else 'the driver stops at read %d, %d more follow' % (i + 1, len(values) - i - 1)
        if now != previous:
            previous, unchanged = now, 0
        else:
            unchanged += 1
            if unchanged >= PM_TIMER_STUCK_READS:
                return 'stuck' if last else 'the driver gives up at read %d, %d more follow' % (i + 1, len(values) - i - 1)
    return 'the reads end before the driver would stop'


def ParseQemu(lines):
    accesses, firmware, unknown_regions = [], {}, set()
    for line in lines:
        m = OPS.match(line)
        if m:
            kind, address, value, size, region = m.group(1), int(m.group(2), 16), int(m.group(3), 16), int(m.group(4)), m.group(5)
            if region in FIRMWARE_REGIONS:
                firmware[region] = firmware.get(region, 0) + 1
                continue
            if region not in DRIVER_REGIONS:
                unknown_regions.add(region)
                continue
            space = DRIVER_REGIONS[region]
            kind = 'in' if space == 'io' and kind == 'read' else kind
            accesses.append(Access(kind, space, address, size, value & ((1 << (8 * size)) - 1), region))
            continue
        m = INVALID.match(line)
        if m:
            kind, address, size = m.group(1), int(m.group(2), 16), int(m.group(3))
            accesses.append(Access(kind, 'memory', address, size, 0 if kind == 'read' else None, 'nothing decodes'))
    return accesses, firmware, unknown_regions


def ParseSim(lines):
    accesses, array_reads = [], 0
    for line in lines:
        if line.startswith('#'):
            continue
        m = SIM.match(line)
        if not m:
            continue
        op, width, address, value, rest = m.group(1), int(m.group(2)) // 8, m.group(3), int(m.group(4), 16), m.group(5)
        count, stride = 1, 0
        run = SIM_RUN.search(rest)
        if run:
            count = int(run.group(1))
            stride = (1 if run.group(2) == '+' else -1) * int(run.group(3)) if run.group(3) else 0
            rest = rest[:run.start()]
        space = 'io' if address.startswith('io ') else 'memory'
        base = int(address.split()[-1], 16)
        # A CFI part in read-array mode reads like ROM: QEMU records nothing of it.
        if op == 'read' and rest.startswith('flash ') and rest.endswith(' array'):
            array_reads += count
            continue
        for i in range(count):
            accesses.append(Access(op, space, base + i * stride, width, value, rest.strip()))
    return accesses, array_reads


def Collapse(accesses, loop):
    """The reads of the polled port, one after the other, as one Loop entry."""
    if loop is None:
        return list(accesses)
    out = []
    for a in accesses:
        if a.kind in ('read', 'in') and (a.space, a.address) == loop:
            if not (out and isinstance(out[-1], Loop)):
                out.append(Loop(a))
            out[-1].values.append(a.value)
        else:
            out.append(a)
    return out


def Differs(q, s):
    """Why QEMU's entry q and the simulator's s differ, or None."""
    if isinstance(q, Loop) or isinstance(s, Loop):
        if not (isinstance(q, Loop) and isinstance(s, Loop)):
            return 'a poll on one side only'
        if q.first.key(False) != s.first.key(False):
            return 'the poll reads another register'
        eq, es = ExitReason(q.values), ExitReason(s.values)
        if eq not in ('elapsed', 'stuck'):
            return "QEMU's poll does not end as the driver ends it: " + eq
        if es not in ('elapsed', 'stuck'):
            return "the simulator's poll does not end as the driver ends it: " + es
        if eq != es:
            return 'the poll ends for another reason (QEMU: %s, simulator: %s)' % (eq, es)
        # A timer that never counts is not a matter of timing: every read is predicted.
        if eq == 'stuck' and q.values != s.values:
            return 'a stuck poll with other reads'
        return None
    if q.key(q.value is not None) != s.key(q.value is not None):
        return 'the accesses differ'
    return None


def Show(entry):
    return entry.text() if entry is not None else '(none)'


def Compare(qemu, sim, neighbours=3, out=sys.stdout):
    """0 when equal; else prints the first differing entry with its neighbours and returns 1."""
    for i in range(max(len(qemu), len(sim))):
        q = qemu[i] if i < len(qemu) else None
        s = sim[i] if i < len(sim) else None
        reason = ('QEMU shows fewer accesses' if q is None else 'the simulator predicts fewer accesses' if s is None
                  else Differs(q, s))
        if reason is None:
            continue
        print('first difference at entry %d: %s' % (i + 1, reason), file=out)
        print('  %-6s %-58s | %s' % ('entry', 'QEMU', 'simulator'), file=out)
        for j in range(max(0, i - neighbours), min(max(len(qemu), len(sim)), i + neighbours + 1)):
            qj = qemu[j] if j < len(qemu) else None
            sj = sim[j] if j < len(sim) else None
            print('%s %-6d %-58s | %s' % ('>' if j == i else ' ', j + 1, Show(qj), Show(sj)), file=out)
        return 1
    return 0


def Summary(qemu, sim_array_reads, firmware):
    accesses = sum(len(e.values) if isinstance(e, Loop) else 1 for e in qemu)
    unknown = sum(1 for e in qemu if isinstance(e, Access) and e.value is None)
    loops = [e for e in qemu if isinstance(e, Loop)]
    parts = ['%d accesses of the driver in %d entries' % (accesses, len(qemu))]
    if loops:
        parts.append('; '.join(e.text() for e in loops))
    parts.append('%d writes nothing decodes compared without their value' % unknown)
    parts.append('%d simulator reads of flash in read-array mode, which QEMU does not record' % sim_array_reads)
    parts.append('the firmware\'s own: ' + (', '.join('%d %s' % (n, r) for r, n in sorted(firmware.items())) or 'none'))
    return '; '.join(parts)


def ParseLoop(text):
    if text is None:
        return None
    space, address = text.split(':')
    return ('io' if space == 'io' else 'memory', int(address, 16))


def Main(argv):
    p = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    p.add_argument('--qemu', required=True, help="QEMU's log, cut at the markers")
    p.add_argument('--sim', required=True, action='append',
                   help='NAME=FILE: tolvane-sim trace --golden on the matching board (repeatable)')
    p.add_argument('--loop', help='a polled port compared as one entry, io:0x408')
    p.add_argument('--suite', help='print a VERDICT line for this suite')
    args = p.parse_args(argv)
    with open(args.qemu, errors='replace') as f:
        qemu, firmware, unknown_regions = ParseQemu(f)
    loop = ParseLoop(args.loop)
    q = Collapse(qemu, loop)
    checks = failed = 0
    for named in args.sim:
        name, path = named.split('=', 1) if '=' in named else ('simulator', named)
        with open(path) as f:
            sim, array_reads = ParseSim(f)
        checks += 1
        if unknown_regions:
            print('CHECK FAIL accesses-%s: regions neither the driver\'s nor the firmware\'s known ones: %s'
                  % (name, ', '.join(sorted(unknown_regions))))
            failed += 1
        elif not qemu:
            print('CHECK FAIL accesses-%s: no access of the driver between the markers' % name)
            failed += 1
        else:
            result = Compare(q, Collapse(sim, loop))
            print('CHECK %s accesses-%s: %s' % ('FAIL' if result else 'PASS', name, Summary(q, array_reads, firmware)))
            failed += result
    if args.suite:
        print('VERDICT %s %s checks=%d passed=%d failed=%d skipped=0' % (args.suite, 'FAIL' if failed else 'PASS',
                                                                        checks, checks - failed, failed))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(Main(sys.argv[1:]))
