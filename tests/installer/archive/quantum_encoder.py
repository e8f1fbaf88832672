# A small Quantum encoder for the cabinet tests: greedy matches, the adaptive models and the
# 16-bit arithmetic coder, one coder run per 32 KB data block with the models and the window
# carried from block to block. Its blocks go into cab_build.cabinet folders.

POS_EXTRA = [0 if s < 2 else s // 2 - 1 for s in range(42)]
POS_BASE = [sum(1 << e for e in POS_EXTRA[:s]) for s in range(42)]
LEN_EXTRA = [0 if s < 6 or s == 26 else (s - 2) // 4 for s in range(27)]
LEN_BASE = [sum(1 << e for e in LEN_EXTRA[:s]) for s in range(27)]
BLOCK = 32768


class Model:
    def __init__(self, first, entries):
        self.n = entries
        self.left = 4
        self.sym = [first + i for i in range(entries)]
        self.cum = [entries - i for i in range(entries)] + [0]

    def update(self, idx):
        for j in range(idx + 1):
            self.cum[j] += 8
        if self.cum[0] > 3800:
            self.rescale()

    def rescale(self):
        n, cum = self.n, self.cum
        self.left -= 1
        if self.left:
            for i in range(n - 1, -1, -1):
                cum[i] >>= 1
                if cum[i] <= cum[i + 1]:
                    cum[i] = cum[i + 1] + 1
            return
        self.left = 50
        for i in range(n):
            cum[i] = (cum[i] - cum[i + 1] + 1) >> 1
        for i in range(n - 1):
            for j in range(i + 1, n):
                if cum[i] < cum[j]:
                    cum[i], cum[j] = cum[j], cum[i]
                    self.sym[i], self.sym[j] = self.sym[j], self.sym[i]
        for i in range(n - 1, -1, -1):
            cum[i] += cum[i + 1]


class Coder:
    """One block's arithmetic coder. Raw extra bits are read by the decoder between the
    coder's bits, 16 bits ahead of the coder's shift count: they are kept apart with that
    position and merged in when the block is finished."""

    def __init__(self):
        self.low, self.high, self.pending, self.shifts = 0, 0xFFFF, 0, 0
        self.bits = []
        self.raw = []

    def encode(self, model, symbol):
        idx = model.sym.index(symbol)
        rng = self.high - self.low + 1
        total = model.cum[0]
        self.high = self.low + model.cum[idx] * rng // total - 1
        self.low = self.low + model.cum[idx + 1] * rng // total
        model.update(idx)
        while True:
            if (self.low ^ self.high) & 0x8000:
                if not self.low & 0x4000 or self.high & 0x4000:
                    break
                self.pending += 1
                self.low &= 0x3FFF
                self.high |= 0x4000
            else:
                self._emit(self.high >> 15)
            self.low = (self.low << 1) & 0xFFFF
            self.high = ((self.high << 1) | 1) & 0xFFFF
            self.shifts += 1

    def _emit(self, bit):
        self.bits.append(bit)
        self.bits.extend([1 - bit] * self.pending)
        self.pending = 0

    def raw_bits(self, value, count):
        if count:
            self.raw.append((16 + self.shifts, [(value >> (count - 1 - i)) & 1
                                                for i in range(count)]))

    def finish(self):
        """The block's bytes: just the bits the decoder reads, zero-padded to a byte."""
        self.pending += 1
        self._emit(1 if self.low & 0x4000 else 0)
        need = 16 + self.shifts
        coder = self.bits[:need] + [0] * (need - len(self.bits))
        out, r = [], 0
        for i, bit in enumerate(coder):
            while r < len(self.raw) and self.raw[r][0] == i:
                out.extend(self.raw[r][1])
                r += 1
            out.append(bit)
        for _, bits in self.raw[r:]:
            out.extend(bits)
        out.extend([0] * (-len(out) % 8))
        return bytes(int("".join(map(str, out[i:i + 8])), 2) for i in range(0, len(out), 8))


def _slot(table, value):
    s = len(table) - 1
    while table[s] > value:
        s -= 1
    return s


def _common(data, a, b, limit):
    """Length of the common run of data[a:] and data[b:], at most limit."""
    lo, hi = 0, limit
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if data[a:a + mid] == data[b:b + mid]:
            lo = mid
        else:
            hi = mid - 1
    return lo


class Encoder:
    def __init__(self, window_bits):
        self.bits = window_bits
        self.window = 1 << window_bits
        slots = 2 * window_bits
        self.selector = Model(0, 7)
        self.literal = [Model(64 * k, 64) for k in range(4)]
        self.position = [Model(0, min(slots, 24)), Model(0, min(slots, 36)), Model(0, slots)]
        self.length = Model(0, 27)
        # the farthest distance each position model can code
        self.reach = [POS_BASE[m.n - 1] + (1 << POS_EXTRA[m.n - 1]) for m in self.position]
        self.heads = {}

    def _match(self, data, pos, end):
        best = (0, 0)
        for cand in reversed(self.heads.get(data[pos:pos + 3], [])[-16:]):
            dist = pos - cand
            if dist > self.window:
                break
            n = _common(data, cand, pos, min(259, end - pos))
            if n > best[0]:
                best = (n, dist)
        n, dist = best
        if n >= 5 or (n == 4 and dist <= self.reach[1]):
            return best
        if n >= 3 and dist <= self.reach[0]:
            return (3, dist)
        return (0, 0)

    def block(self, data, start, end):
        """Codes data[start:end] (the window holds everything before start)."""
        c = Coder()
        pos = start
        while pos < end:
            n, dist = self._match(data, pos, end) if end - pos >= 3 else (0, 0)
            key = data[pos:pos + 3]
            self.heads.setdefault(key, []).append(pos)
            if n == 0:
                b = data[pos]
                c.encode(self.selector, b >> 6)
                c.encode(self.literal[b >> 6], b)
                pos += 1
                continue
            if n >= 5:
                c.encode(self.selector, 6)
                s = _slot(LEN_BASE, n - 5)
                c.encode(self.length, s)
                c.raw_bits(n - 5 - LEN_BASE[s], LEN_EXTRA[s])
                model = self.position[2]
            else:
                c.encode(self.selector, n + 1)
                model = self.position[n - 3]
            s = _slot(POS_BASE, dist - 1)
            c.encode(model, s)
            c.raw_bits(dist - 1 - POS_BASE[s], POS_EXTRA[s])
            pos += n
        return c.finish()


def quantum_type(window_bits):
    """The folder's typeCompress."""
    return 2 | (4 << 4) | (window_bits << 8)


def quantum_blocks(data, window_bits, count=None):
    """Data blocks [(bytes, cbUncomp)] of one folder; with count, only the first count
    blocks are coded."""
    enc = Encoder(window_bits)
    blocks = []
    for i in range(0, len(data), BLOCK):
        if count is not None and len(blocks) == count:
            break
        end = min(len(data), i + BLOCK)
        blocks.append((enc.block(data, i, end), end - i))
    return blocks or [(b"", 0)]
