"""The store a watchpoint stop was made for: QEMU stops after the instruction that wrote, so the
instruction is found by disassembling (with Capstone) the bytes that end at the stop address, and
kept only when it is a MOV from a register or an immediate to memory whose operand, computed from
the registers (which a MOV store leaves unchanged), covers the watched address. The value is the
source register or the immediate, cut to the width."""

try:
    import capstone
    from capstone import x86 as capstone_x86
except ImportError as e:  # pragma: no cover - a machine set up without scripts/setup.sh
    raise ImportError("the S3 runner decodes stores with Capstone: install python3-capstone "
                      "(scripts/setup.sh does) and run Debian's python3 (%s)" % e)

MASK = (1 << 64) - 1
GENERAL = ["rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"] + ["r%d" % i for i in range(8, 16)]


def register_names():
    """Every name Capstone gives a general register or a part of one: (full register, shift, bytes)."""
    names = {"rip": ("rip", 0, 8), "eip": ("rip", 0, 4)}
    for full in GENERAL[:4]:
        letter = full[1]
        names.update({full: (full, 0, 8), "e%sx" % letter: (full, 0, 4), "%sx" % letter: (full, 0, 2),
                      "%sl" % letter: (full, 0, 1), "%sh" % letter: (full, 8, 1)})
    for full in GENERAL[4:8]:
        short = full[1:]
        names.update({full: (full, 0, 8), "e" + short: (full, 0, 4), short: (full, 0, 2), short + "l": (full, 0, 1)})
    for full in GENERAL[8:]:
        names.update({full: (full, 0, 8), full + "d": (full, 0, 4), full + "w": (full, 0, 2), full + "b": (full, 0, 1)})
    return names


REGISTERS = register_names()
STORE_MNEMONICS = {"mov", "movabs"}


class Store:
    def __init__(self, address, width, value, length):
        self.address, self.width, self.value, self.length = address, width, value, length

    def __repr__(self):
        return "Store(0x%x, %d, 0x%x)" % (self.address, self.width, self.value)


def disassembler(long_mode):
    d = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64 if long_mode else capstone.CS_MODE_32)
    d.detail = True
    return d


DISASSEMBLERS = {True: disassembler(True), False: disassembler(False)}


def value_of(regs, name):
    """A register's value as the instruction reads it, or None for one the stop does not report."""
    if name not in REGISTERS:
        return None
    full, shift, width = REGISTERS[name]
    return (regs[full] >> shift) & ((1 << (8 * width)) - 1)


def decode(code, regs, stop, long_mode):
    """The one instruction that spans all of `code`, ending at `stop`, as a MOV store, or None."""
    insn = next(DISASSEMBLERS[long_mode].disasm(bytes(code), stop - len(code)), None)
    if insn is None or insn.size != len(code) or insn.mnemonic not in STORE_MNEMONICS or len(insn.operands) != 2:
        return None
    destination, source = insn.operands
    if destination.type != capstone_x86.X86_OP_MEM:
        return None
    width = destination.size
    if source.type == capstone_x86.X86_OP_IMM:
        value = source.imm
    elif source.type == capstone_x86.X86_OP_REG:
        value = value_of(regs, insn.reg_name(source.reg))
        if value is None:
            return None
    else:
        return None
    memory = destination.mem
    address, address_width = memory.disp, 8 if long_mode else 4
    for reg, scale in ((memory.base, 1), (memory.index, memory.scale)):
        if reg == 0:
            continue
        name = insn.reg_name(reg)
        if name in ("rip", "eip"):
            address += insn.address + insn.size
        else:
            part = value_of(regs, name)
            if part is None:
                return None
            address += part * scale
        address_width = min(address_width, REGISTERS[name][2])
    address &= 0xFFFFFFFF if address_width == 4 else MASK
    return Store(address, width, value & ((1 << (8 * width)) - 1), insn.size)


def store_before(code_before_stop, regs, watched):
    """The longest MOV store that ends exactly at the stop and covers `watched`, or None."""
    stop = regs["rip"]
    for long_mode in (True, False):
        best = None
        for start in range(len(code_before_stop)):
            store = decode(code_before_stop[start:], regs, stop, long_mode)
            if store is None or not store.address <= watched < store.address + store.width:
                continue
            if best is None or store.length > best.length:
                best = store
        if best is not None:
            return best
    return None
