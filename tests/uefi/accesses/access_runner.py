#!/usr/bin/env python3
"""The runner of an access comparison run: it drains QEMU's log from the FIFO the run passed to
`-D`, keeping only what lies between the access probe's markers (the whole boot logs about 500 MB,
most of it the firmware's own PM timer polling), then, once QEMU has closed the log, compares it
(compare_accesses.py) with `tolvane-sim trace --golden` of tolvane.efi on the matching board, run
now, and with the board's kept trace in tests/golden/.
Prints CHECK and VERDICT lines; keeps qemu-accesses.log and sim.trace in the run's directory."""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare_accesses  # noqa: E402

ENTRY = b"addr 0x80 value 0xd1 size 1 name 'ioport80'"
RETURN = b"addr 0x80 value 0xd0 size 1 name 'ioport80'"
CHUNK = 1 << 22


def Cut(log, out):
    """Copies the lines from the entry marker's to the return marker's; reads on to the end of the log."""
    inside, done, tail = False, False, b''
    with open(log, 'rb', buffering=0) as f:
        while True:
            chunk = f.read(CHUNK)
            if not chunk:
                break
            if done:
                continue
            data = tail + chunk
            cut = data.rfind(b'\n') + 1
            data, tail = data[:cut], data[cut:]
            if not inside:
                at = data.find(ENTRY)
                if at < 0:
                    continue
                inside = True
                data = data[data.rfind(b'\n', 0, at) + 1:]
            at = data.find(RETURN)
            if at >= 0:
                out.write(data[:data.find(b'\n', at) + 1])
                done = True
            else:
                out.write(data)
    return inside, done


def Main():
    p = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    p.add_argument('--dir', required=True)
    p.add_argument('--log', required=True, help="the FIFO QEMU logs into")
    p.add_argument('--tool', required=True)
    p.add_argument('--board', required=True)
    p.add_argument('--golden', required=True, help="the board's kept trace")
    p.add_argument('--suite', required=True)
    p.add_argument('--loop')
    args = p.parse_args()
    cut = os.path.join(args.dir, 'qemu-accesses.log')
    with open(cut, 'wb') as out:
        inside, done = Cut(args.log, out)
    if not (inside and done):
        print('CHECK FAIL accesses-markers: QEMU\'s log holds %s' % ('no entry marker' if not inside else 'no return marker'))
        print('VERDICT %s FAIL checks=1 passed=0 failed=1 skipped=0' % args.suite)
        return 1
    sim = os.path.join(args.dir, 'sim.trace')
    # The tool's own choice of image: the shipping image wherever it can run, the host image in a
    # sanitized build, whose trace the kept traces show to be the same.
    with open(sim, 'w') as out:
        run = subprocess.run([args.tool, '--colour', 'never', 'trace', '--golden', '--board', args.board],
                             stdout=out, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        print('CHECK FAIL accesses-simulator: tolvane-sim trace on %s exited %d: %s' % (args.board, run.returncode,
                                                                                       run.stderr.strip()))
        print('VERDICT %s FAIL checks=1 passed=0 failed=1 skipped=0' % args.suite)
        return 1
    argv = ['--qemu', cut, '--sim', 'simulator=' + sim, '--sim', 'golden=' + args.golden, '--suite', args.suite] + (['--loop', args.loop] if args.loop else [])
    return compare_accesses.Main(argv)


if __name__ == '__main__':
    sys.exit(Main())
