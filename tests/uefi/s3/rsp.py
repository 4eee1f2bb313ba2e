"""A client of the GDB remote serial protocol, as much of it as a watchpoint runner needs:
packets with their checksums and acknowledgements, stop replies, registers, memory, watchpoints."""

import socket
import time


class RspError(Exception):
    pass


class Rsp:
    def __init__(self, host, port, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection((host, port), timeout=timeout)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def _byte(self, timeout):
        while not self.buffer:
            self.sock.settimeout(timeout)
            data = self.sock.recv(4096)
            if not data:
                raise RspError("the stub closed the connection")
            self.buffer += data
        b, self.buffer = self.buffer[:1], self.buffer[1:]
        return b

    def send(self, payload):
        data = payload.encode("latin-1")
        packet = b"$" + data + b"#" + ("%02x" % (sum(data) & 0xFF)).encode()
        for _ in range(3):
            self.sock.sendall(packet)
            ack = self._byte(10.0)
            if ack == b"+":
                return
            if ack != b"-":
                # A stop reply can arrive at any time; keep it for receive().
                self.buffer = ack + self.buffer
                return
        raise RspError("packet %r not acknowledged" % payload)

    def receive(self, timeout=10.0):
        """The next packet's payload; acknowledges it."""
        while True:
            b = self._byte(timeout)
            if b == b"$":
                break
        body = b""
        while True:
            b = self._byte(timeout)
            if b == b"#":
                break
            body += b
        checksum = self._byte(timeout) + self._byte(timeout)
        if int(checksum, 16) != sum(body) & 0xFF:
            self.sock.sendall(b"-")
            return self.receive(timeout)
        self.sock.sendall(b"+")
        return body.decode("latin-1")

    def command(self, payload, timeout=10.0):
        self.send(payload)
        return self.receive(timeout)

    def expect_ok(self, payload):
        reply = self.command(payload)
        if reply != "OK":
            raise RspError("%s: %r" % (payload, reply))

    def interrupt(self):
        self.sock.sendall(b"\x03")

    def registers(self):
        """x86-64 general registers by name (the stub's 64-bit layout)."""
        raw = bytes.fromhex(self.command("g"))
        names = ["rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp"] + ["r%d" % i for i in range(8, 16)] + ["rip"]
        regs = {n: int.from_bytes(raw[8 * i:8 * i + 8], "little") for i, n in enumerate(names)}
        regs["eflags"] = int.from_bytes(raw[136:140], "little")
        return regs

    def memory(self, address, length):
        reply = self.command("m%x,%x" % (address, length))
        if reply.startswith("E"):
            raise RspError("reading %d bytes at 0x%x: %s" % (length, address, reply))
        return bytes.fromhex(reply)

    def write_memory(self, address, data):
        self.expect_ok("M%x,%x:%s" % (address, len(data), data.hex()))

    def watch(self, kind, address, length):
        """kind 2: write, 3: read, 4: access."""
        self.expect_ok("Z%d,%x,%x" % (kind, address, length))
