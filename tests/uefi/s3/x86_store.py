"""The store a watchpoint stop was made for: QEMU stops after the instruction that wrote, so the
instruction is found by decoding the bytes that end at the stop address, as one of the plain MOV
stores (88, 89, C6 /0, C7 /0 with operand-size, address-size, segment and REX prefixes), and kept
only when its memory operand, computed from the registers (which a MOV store leaves unchanged),
covers the watched address. The value is the source register or the immediate, cut to the width."""

# Register numbers as the instruction encoding uses them.
ENCODING_ORDER = ["rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"] + ["r%d" % i for i in range(8, 16)]
SEGMENT_PREFIXES = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65}
MASK = (1 << 64) - 1


class Store:
    def __init__(self, address, width, value, length):
        self.address, self.width, self.value, self.length = address, width, value, length

    def __repr__(self):
        return "Store(0x%x, %d, 0x%x)" % (self.address, self.width, self.value)


def register(regs, number, width, rex):
    """The value of register `number` (0-15) read at `width` bytes."""
    if width == 1 and not rex and 4 <= number <= 7:
        return (regs[ENCODING_ORDER[number - 4]] >> 8) & 0xFF  # ah, ch, dh, bh
    return regs[ENCODING_ORDER[number]] & ((1 << (8 * width)) - 1)


def decode(code, regs, long_mode):
    """One MOV store decoded from the start of `code`, or None."""
    i, operand16, address32, rex = 0, False, not long_mode, 0
    while i < len(code):
        b = code[i]
        if b == 0x66:
            operand16 = True
        elif b == 0x67:
            address32 = True
        elif b in SEGMENT_PREFIXES or b in (0xF2, 0xF3):
            pass
        else:
            break
        i += 1
    if long_mode and i < len(code) and 0x40 <= code[i] <= 0x4F:
        rex = code[i]
        i += 1
    if i + 2 > len(code):
        return None
    opcode, modrm = code[i], code[i + 1]
    i += 2
    if opcode not in (0x88, 0x89, 0xC6, 0xC7):
        return None
    mod, reg, rm = modrm >> 6, (modrm >> 3) & 7, modrm & 7
    if mod == 3 or (opcode in (0xC6, 0xC7) and reg != 0):
        return None
    rex_w, rex_r, rex_x, rex_b = rex & 8, (rex >> 2) & 1, (rex >> 1) & 1, rex & 1
    base = index = None
    scale = 1
    rip_relative = False
    if rm == 4:
        if i >= len(code):
            return None
        sib = code[i]
        i += 1
        scale = 1 << (sib >> 6)
        index_number = ((sib >> 3) & 7) | (rex_x << 3)
        if index_number != 4:
            index = index_number
        base_number = sib & 7
        if not (base_number == 5 and mod == 0):
            base = base_number | (rex_b << 3)
        elif mod == 0:
            mod = 2  # disp32 with no base
    elif rm == 5 and mod == 0:
        rip_relative = long_mode
        mod = 2
    else:
        base = rm | (rex_b << 3)
    displacement = 0
    if mod == 1:
        if i + 1 > len(code):
            return None
        displacement = int.from_bytes(code[i:i + 1], "little", signed=True)
        i += 1
    elif mod == 2:
        if i + 4 > len(code):
            return None
        displacement = int.from_bytes(code[i:i + 4], "little", signed=True)
        i += 4
    width = 1 if opcode in (0x88, 0xC6) else 8 if rex_w else 2 if operand16 else 4
    if opcode in (0xC6, 0xC7):
        size = 1 if width == 1 else 2 if width == 2 else 4
        if i + size > len(code):
            return None
        value = int.from_bytes(code[i:i + size], "little", signed=width == 8) & ((1 << (8 * width)) - 1)
        i += size
    else:
        value = register(regs, reg | (rex_r << 3), width, rex)
    address = displacement
    if base is not None:
        address += regs[ENCODING_ORDER[base]]
    if index is not None:
        address += regs[ENCODING_ORDER[index]] * scale
    if rip_relative:
        address += regs["rip"]  # the stop address is the end of this instruction
    address &= 0xFFFFFFFF if address32 else MASK
    return Store(address, width, value, i)


def store_before(code_before_stop, regs, watched):
    """The longest MOV store that ends exactly at the stop and covers `watched`, or None."""
    best = None
    for long_mode in (True, False):
        for start in range(len(code_before_stop)):
            piece = code_before_stop[start:]
            store = decode(piece, regs, long_mode)
            if store is None or store.length != len(piece):
                continue
            if not store.address <= watched < store.address + store.width:
                continue
            if best is None or store.length > best.length:
                best = store
        if best is not None:
            return best
    return None
