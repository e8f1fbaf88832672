# Builds RAR archives for the tests: block headers (with their CRCs), stored entries, and
# small encoders of the RAR 2.0 method (LZ and audio blocks) and of the RAR 2.9 method (LZ
# blocks, filter definitions) that make valid streams from chosen symbol sequences.
import heapq
import struct
import zlib

MARKER = b"Rar!\x1a\x07\x00"

# ---- block headers ----


def block(head_type, flags, body=b"", add=b""):
    size = 7 + len(body)
    raw = struct.pack("<BHH", head_type, flags, size) + body
    crc = zlib.crc32(raw) & 0xFFFF
    return struct.pack("<H", crc) + raw + add


def main_header(flags=0):
    return block(0x73, flags, b"\x00" * 6)


def file_header(name, packed, unp_size=None, unp_ver=20, method=0x30, flags=0,
                crc=None, data_crc_of=None, host_os=2, attr=0x20, pack_size=None):
    if isinstance(name, str):
        name = name.encode("latin-1")
    if unp_size is None:
        unp_size = len(packed)
    if crc is None:
        crc = zlib.crc32(data_crc_of) & 0xFFFFFFFF if data_crc_of is not None else 0
    if pack_size is None:
        pack_size = len(packed)
    body = struct.pack("<IIBIIBBHI", pack_size, unp_size, host_os, crc, 0x2A000000,
                       unp_ver, method, len(name), attr) + name
    return block(0x74, flags | 0x8000, body, packed)


def end_block():
    return block(0x7B, 0x4000)


def archive(entries, main_flags=0, prefix=b"", end=True):
    """entries: bytes of file headers with their data, in order."""
    return prefix + MARKER + main_header(main_flags) + b"".join(entries) + (
        end_block() if end else b"")


def stored(name, data, flags=0, **kw):
    return file_header(name, data, len(data), method=0x30, flags=flags, data_crc_of=data, **kw)


# ---- bits and Huffman codes ----


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, nbits):
        for i in range(nbits - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                self.acc = self.n = 0

    def align(self):
        if self.n:
            self.put(0, 8 - self.n)

    def data(self):
        self.align()
        return bytes(self.out)


def code_lengths(freqs, size, limit=15):
    """Huffman code lengths for symbols 0..size-1 (at least two used symbols)."""
    used = [s for s in range(size) if freqs.get(s)]
    while len(used) < 2:
        extra = next(s for s in range(size) if s not in used)
        freqs[extra] = 1
        used.append(extra)
    heap = [(freqs[s], i, [s]) for i, s in enumerate(used)]
    heapq.heapify(heap)
    lengths = [0] * size
    tie = len(heap)
    while len(heap) > 1:
        f1, _, a = heapq.heappop(heap)
        f2, _, b = heapq.heappop(heap)
        for s in a + b:
            lengths[s] += 1
        tie += 1
        heapq.heappush(heap, (f1 + f2, tie, a + b))
    assert max(lengths) <= limit, "test data too skewed for the length limit"
    return lengths


def canonical(lengths):
    """symbol -> (code, length), codes assigned by length, then symbol."""
    codes = {}
    code = 0
    for length in range(1, 16):
        for s, l in enumerate(lengths):
            if l == length:
                codes[s] = (code, length)
                code += 1
        code <<= 1
    return codes


# ---- shared tables ----

LBASE = [0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96,
         112, 128, 160, 192, 224]
LBITS = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4
SDBASE = [0, 4, 8, 16, 32, 64, 128, 192]
SDBITS = [2, 2, 3, 4, 5, 6, 6, 6]


def slot_of(value, bases, bits):
    for i in range(len(bases) - 1, -1, -1):
        if bases[i] <= value < bases[i] + (1 << bits[i]):
            return i
    raise ValueError(value)


def length_symbol(table, first, base):
    """The symbol of a length (already less its minimum) in table, from symbol first on."""
    s = slot_of(base, LBASE, LBITS)
    return (table, first + s, base - LBASE[s], LBITS[s])


def far(dist):
    return (dist >= 0x2000) + (dist >= 0x40000)


def copy_out(out, length, dist):
    for _ in range(length):
        out.append(out[len(out) - dist] if dist <= len(out) else 0)


def dist20():
    base, bits = [], []
    d = 0
    for b in [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11,
              12, 12, 13, 13, 14, 14, 15, 15] + [16] * 14:
        base.append(d)
        bits.append(b)
        d += 1 << b
    return base, bits


def dist29():
    base, bits = [], []
    d = 0
    for b, count in enumerate([4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12]):
        for _ in range(count):
            base.append(d)
            bits.append(b)
            d += 1 << b
    return base, bits


D20BASE, D20BITS = dist20()
D29BASE, D29BITS = dist29()


def encode_table(w, table, old, bl_count, repeat_syms):
    """Writes the bit-length code and the table (differences to old). repeat_syms:
    (zero-run short, zero-run long) symbols."""
    items = []  # (symbol, extra value, extra bits)
    i = 0
    zshort, zlong = repeat_syms
    while i < len(table):
        if table[i] == 0 and old[i] == 0:
            run = 1
            while i + run < len(table) and table[i + run] == 0 and run < 138:
                run += 1
            if run >= 11:
                items.append((zlong, run - 11, 7))
                i += run
                continue
            if run >= 3:
                items.append((zshort, run - 3, 3))
                i += run
                continue
        items.append(((table[i] - old[i]) & 0xF, 0, 0))
        i += 1
    freqs = {}
    for s, _, _ in items:
        freqs[s] = freqs.get(s, 0) + 1
    bl = code_lengths(freqs, bl_count)
    return items, bl


# ---- RAR 2.0 ----


class Enc20:
    """Symbols of the RAR 2.0 method. ops: ('lit', byte) | ('match', length, distance) |
    ('old', n, length) n=1..4 | ('short', distance) | ('last',) | ('audio', bytes, channels)
    | ('tables',) marks a table switch in the middle."""

    def __init__(self):
        self.old_dist = [0, 0, 0, 0]
        self.ptr = 0
        self.last = (0, 0)
        self.audio = [dict(k=[0] * 5, d=[0] * 4, last_delta=0, dif=[0] * 11, count=0,
                           last_char=0) for _ in range(4)]
        self.channel_delta = 0
        self.cur = 0
        self.out = bytearray()  # the decoded bytes, for the test's expectation

    def _copy(self, length, dist):
        self.old_dist[self.ptr & 3] = dist
        self.ptr = (self.ptr + 1) & 3
        self.last = (length, dist)
        copy_out(self.out, length, dist)

    def lz_symbols(self, ops):
        syms = []  # (table, symbol, extra value, extra bits)
        for op in ops:
            kind = op[0]
            if kind == "lit":
                syms.append(("L", op[1], 0, 0))
                self.out.append(op[1])
            elif kind == "match":
                length, dist = op[1], op[2]
                syms.append(length_symbol("L", 270, length - 3 - far(dist)))
                d = slot_of(dist - 1, D20BASE, D20BITS)
                syms.append(("D", d, dist - 1 - D20BASE[d], D20BITS[d]))
                self._copy(length, dist)
            elif kind == "old":
                n, length = op[1], op[2]
                dist = self.old_dist[(self.ptr - n) & 3]
                syms.append(("L", 256 + n, 0, 0))
                syms.append(length_symbol("R", 0, length - 2 - (dist >= 0x101) - far(dist)))
                self._copy(length, dist)
            elif kind == "short":
                dist = op[1]
                s = slot_of(dist - 1, SDBASE, SDBITS)
                syms.append(("L", 261 + s, dist - 1 - SDBASE[s], SDBITS[s]))
                self._copy(2, dist)
            elif kind == "last":
                syms.append(("L", 256, 0, 0))
                self._copy(*self.last)
            else:
                raise ValueError(kind)
        return syms

    def audio_symbols(self, data, channels):
        syms = []
        for ch in data:
            v = self.audio[self.cur]
            v["count"] += 1
            d = v["d"]
            d[3], d[2] = d[2], d[1]
            d[1] = v["last_delta"] - d[0]
            d[0] = v["last_delta"]
            k = v["k"]
            pred = (8 * v["last_char"] + k[0] * d[0] + k[1] * d[1] + k[2] * d[2] + k[3] * d[3]
                    + k[4] * self.channel_delta)
            pred = (pred >> 3) & 0xFF
            delta = (pred - ch) & 0xFF
            syms.append(("A%d" % self.cur, delta, 0, 0))
            sd = (delta - 256 if delta >= 128 else delta) * 8
            cd = self.channel_delta
            cands = [sd, sd - d[0], sd + d[0], sd - d[1], sd + d[1], sd - d[2], sd + d[2],
                     sd - d[3], sd + d[3], sd - cd, sd + cd]
            for i in range(11):
                v["dif"][i] += abs(cands[i])
            diff = (ch - v["last_char"]) & 0xFF
            self.channel_delta = v["last_delta"] = diff - 256 if diff >= 128 else diff
            v["last_char"] = ch
            if v["count"] & 0x1F == 0:
                best, mind = 0, v["dif"][0]
                for i in range(1, 11):
                    if v["dif"][i] < mind:
                        mind, best = v["dif"][i], i
                v["dif"] = [0] * 11
                if best:
                    idx = (best - 1) // 2
                    if best % 2 == 1:
                        if k[idx] >= -16:
                            k[idx] -= 1
                    elif k[idx] < 16:
                        k[idx] += 1
            self.out.append(ch)
            self.cur = (self.cur + 1) % channels
        return syms


def _emit(w, syms, codes):
    for table, s, extra, nbits in syms:
        code, length = codes[table][s]
        w.put(code, length)
        if nbits:
            w.put(extra, nbits)


def rar20_stream(blocks):
    """blocks: list of ('lz', ops) or ('audio', bytes, channels), either with "keep" last to
    send the table as differences to the previous one. Returns (packed, data). Each block
    after the first starts with the table re-read code of the one before."""
    enc = Enc20()
    w = BitWriter()
    old = [0] * 1028
    prev_kind = None
    for bi, blk in enumerate(blocks):
        if blk[0] == "lz":
            syms = enc.lz_symbols(blk[1])
            sizes = {"L": 298, "D": 48, "R": 28}
        else:
            syms = enc.audio_symbols(blk[1], blk[2])
            sizes = {"A%d" % c: 257 for c in range(blk[2])}
        # the switch symbol closing the previous block is coded with the previous tables
        if prev_kind is not None:
            _emit(w, [prev_switch], prev_codes)
        freqs = {t: {} for t in sizes}
        switch = ("L", 269, 0, 0) if blk[0] == "lz" else ("A%d" % enc.cur, 256, 0, 0)
        for t, s, _, _ in syms + ([switch] if bi + 1 < len(blocks) else []):
            if t in freqs:
                freqs[t][s] = freqs[t].get(s, 0) + 1
        tables = {t: code_lengths(freqs[t], sizes[t]) for t in sizes}
        keep = blk[-1] == "keep"
        if blk[0] == "lz":
            table = tables["L"] + tables["D"] + tables["R"]
            w.put(0b01 if keep else 0, 2)  # LZ, table kept or fresh
        else:
            table = []
            for c in range(blk[2]):
                table += tables["A%d" % c]
            w.put(0b11 if keep else 0b10, 2)  # audio, table kept or fresh
            w.put(blk[2] - 1, 2)
        if not keep:
            old = [0] * 1028
        items, bl = encode_table(w, table, old, 19, (17, 18))
        old[:len(table)] = table
        for l in bl:
            w.put(l, 4)
        bl_codes = canonical(bl)
        for s, extra, nbits in items:
            code, length = bl_codes[s]
            w.put(code, length)
            if nbits:
                w.put(extra, nbits)
        codes = {t: canonical(tables[t]) for t in sizes}
        _emit(w, syms, codes)
        prev_kind, prev_switch, prev_codes = blk[0], switch, codes
    # two bytes of padding: some readers look ahead past the last symbol
    return w.data() + b"\0\0", bytes(enc.out)


# ---- RAR 2.9 ----


class Enc29:
    def __init__(self):
        self.old = [0, 0, 0, 0]
        self.last = (0, 0)
        self.out = bytearray()

    def _copy(self, length, dist):
        copy_out(self.out, length, dist)

    def symbols(self, ops):
        """ops: ('lit', b) | ('match', length, dist) | ('old', n 0..3, length) |
        ('short', dist) | ('last',) | ('filter', flags, code bytes) | ('end', new_table)."""
        syms = []
        for op in ops:
            kind = op[0]
            if kind == "lit":
                syms.append(("L", op[1], 0, 0))
                self.out.append(op[1])
            elif kind == "match":
                length, dist = op[1], op[2]
                syms.append(length_symbol("L", 271, length - 3 - far(dist)))
                d = slot_of(dist - 1, D29BASE, D29BITS)
                extra, b = dist - 1 - D29BASE[d], D29BITS[d]
                syms.append(("D", d, 0, 0))
                if d > 9:
                    if b > 4:
                        syms.append((None, None, extra >> 4, b - 4))
                    syms.append(("LD", extra & 15, 0, 0))
                elif b:
                    syms.append((None, None, extra, b))
                self.old = [dist] + self.old[:3]
                self.last = (length, dist)
                self._copy(length, dist)
            elif kind == "old":
                n, length = op[1], op[2]
                dist = self.old[n]
                del self.old[n]
                self.old.insert(0, dist)
                syms.append(("L", 259 + n, 0, 0))
                syms.append(length_symbol("R", 0, length - 2))
                self.last = (length, dist)
                self._copy(length, dist)
            elif kind == "short":
                dist = op[1]
                s = slot_of(dist - 1, SDBASE, SDBITS)
                syms.append(("L", 263 + s, dist - 1 - SDBASE[s], SDBITS[s]))
                self.old = [dist] + self.old[:3]
                self.last = (2, dist)
                self._copy(2, dist)
            elif kind == "last":
                syms.append(("L", 258, 0, 0))
                self._copy(*self.last)
            elif kind == "filter":
                flags, code = op[1], op[2]
                syms.append(("L", 257, 0, 0))
                syms.append((None, None, flags, 8))
                n = len(code)
                if n <= 6:
                    assert flags & 7 == n - 1
                elif n < 7 + 256:
                    assert flags & 7 == 6
                    syms.append((None, None, n - 7, 8))
                else:
                    assert flags & 7 == 7
                    syms.append((None, None, n, 16))
                for b in code:
                    syms.append((None, None, b, 8))
            elif kind == "end":
                syms.append(("L", 256, 0, 0))
                syms.append((None, None, 1 if op[1] else 0, 2))
            else:
                raise ValueError(kind)
        return syms


def _emit29(w, syms, codes):
    for table, s, extra, nbits in syms:
        if table is not None:
            code, length = codes[table][s]
            w.put(code, length)
        if nbits:
            w.put(extra, nbits)


def rar29_stream(ops, enc=None, tables=True, keep_old=False):
    """One LZ block (tables first unless tables=False, which reuses enc's last codes; with
    keep_old the new table is sent as differences to enc's last one). Returns (packed, the
    bytes the ops decode to, enc)."""
    enc = enc or Enc29()
    start = len(enc.out)
    syms = enc.symbols(ops)
    w = BitWriter()
    if tables:
        sizes = {"L": 299, "D": 60, "LD": 17, "R": 28}
        freqs = {t: {} for t in sizes}
        for t, s, _, _ in syms:
            if t is not None:
                freqs[t][s] = freqs[t].get(s, 0) + 1
        lens = {t: code_lengths(freqs[t], sizes[t]) for t in sizes}
        table = lens["L"] + lens["D"] + lens["LD"] + lens["R"]
        old = enc.table if keep_old else [0] * 404
        w.put(0b01 if keep_old else 0, 2)  # LZ block, table kept or fresh
        items, bl = encode_table(w, table, old, 20, (18, 19))
        i = 0
        while i < len(bl):
            run = 1
            while bl[i] == 0 and i + run < len(bl) and bl[i + run] == 0 and run < 17:
                run += 1
            if run >= 3:
                w.put(15, 4)
                w.put(run - 2, 4)
                i += run
                continue
            w.put(bl[i], 4)
            if bl[i] == 15:
                w.put(0, 4)
            i += 1
        bl_codes = canonical(bl)
        for s, extra, nbits in items:
            code, length = bl_codes[s]
            w.put(code, length)
            if nbits:
                w.put(extra, nbits)
        enc.table = table
        enc.codes = {t: canonical(lens[t]) for t in sizes}
    _emit29(w, syms, enc.codes)
    return w.data(), bytes(enc.out[start:]), enc


# ---- filter machine programs ----


def vm_number(value):
    """The variable-length number as (value, nbits) pieces."""
    if value < 16:
        return [(0b00, 2), (value, 4)]
    if value < 256:
        return [(0b01, 2), (value, 8)]
    if value < 65536:
        return [(0b10, 2), (value, 16)]
    return [(0b11, 2), (value >> 16, 16), (value & 0xFFFF, 16)]


def filter_definition(flags, number=None, start=0, length=None, init_regs=None, code=None,
                      global_data=None):
    """The bytes of one filter definition (what follows the flags byte and the length)."""
    w = BitWriter()
    if flags & 0x80:
        for v, n in vm_number(number):
            w.put(v, n)
    for v, n in vm_number(start):
        w.put(v, n)
    if flags & 0x20:
        for v, n in vm_number(length):
            w.put(v, n)
    if flags & 0x10:
        mask = 0
        for r in init_regs:
            mask |= 1 << r
        w.put(mask, 7)
        for r in sorted(init_regs):
            for v, n in vm_number(init_regs[r]):
                w.put(v, n)
    if code is not None:
        for v, n in vm_number(len(code)):
            w.put(v, n)
        for b in code:
            w.put(b, 8)
    if flags & 0x08:
        for v, n in vm_number(len(global_data)):
            w.put(v, n)
        for b in global_data:
            w.put(b, 8)
    body = w.data()
    n = len(body)
    if n <= 6:
        flags |= n - 1
    elif n < 7 + 256:
        flags |= 6
    else:
        flags |= 7
    return flags, body


def with_xor(body):
    x = 0
    for b in body:
        x ^= b
    return bytes([x]) + body


# Opcodes and operand encodings of the machine.
OP = {"mov": 0, "cmp": 1, "add": 2, "sub": 3, "jz": 4, "jnz": 5, "inc": 6, "dec": 7, "jmp": 8,
      "xor": 9, "jb": 15, "ret": 22}
BYTE_MODE = {"mov", "cmp", "add", "sub", "inc", "dec", "xor"}


def vm_program(instrs):
    """instrs: (op, operands...) with operands ('r', n), ('i', value), ('m', reg) for [reg],
    ('j', target instruction). Returns the code bytes with the XOR byte first."""
    w = BitWriter()
    w.put(0, 1)  # no static data
    for ins in instrs:
        op = ins[0]
        byte = op.endswith(".b")
        name = op[:-2] if byte else op
        code = OP[name]
        if code < 8:
            w.put(code, 4)
        else:
            w.put(code + 24, 6)
        if name in BYTE_MODE:
            w.put(1 if byte else 0, 1)
        for arg in ins[1:]:
            kind = arg[0]
            if kind == "r":
                w.put(0b1000 | arg[1], 4)
            elif kind == "m":
                w.put(0b010, 3)
                w.put(arg[1], 3)
            elif kind == "i":
                w.put(0, 2)
                if byte:
                    w.put(arg[1], 8)
                else:
                    for v, n in vm_number(arg[1]):
                        w.put(v, n)
            elif kind == "j":
                w.put(0, 2)
                for v, n in vm_number(256 + arg[1]):
                    w.put(v, n)
    return with_xor(w.data())


# Adds 1 to every byte of the block (R4 bytes at address 0).
ADD_ONE = [
    ("mov", ("r", 0), ("i", 0)),
    ("add.b", ("m", 0), ("i", 1)),
    ("inc", ("r", 0)),
    ("cmp", ("r", 0), ("r", 4)),
    ("jb", ("j", 1)),
    ("ret",),
]
