# Test encoders of the 8 KB LZH methods "-lh2-" (adaptive Huffman codes for literals, lengths
# and positions) and "-lh3-" (static Huffman tables per block), written apart from the
# decoders: the trees here are numbered from the leaves up and find the node to swap with by
# scanning, where the decoder numbers from the root and keeps blocks of equal counts.
import random

from lzh_builders import Adaptive, Bits, canonical, huffman_lengths, lz_parse

SYMBOLS = 286          # literals, lengths 3-31, and an escape followed by 8 bits
ESCAPE = SYMBOLS - 1
WINDOW = 8192
POSITIONS = WINDOW // 64
REBUILD_AT = 0x8000


def length_code(length):
    """(symbol, extra bits or None) of a match length (3-287)."""
    c = length + 253
    return (ESCAPE, c - ESCAPE) if c >= ESCAPE else (c, None)


def replay(symbols):
    """The bytes a list of literals and (length, distance) matches stands for; the window
    starts filled with blanks."""
    out, window, loc = bytearray(), bytearray(b" " * WINDOW), 0
    for s in symbols:
        if isinstance(s, int):
            run = [s]
        else:
            length, dist = s
            src, run = (loc - dist) % WINDOW, []
            for i in range(length):
                b = window[(src + i) % WINDOW]
                window[(loc + i) % WINDOW] = b
                run.append(b)
        for b in run:
            window[loc] = b
            loc = (loc + 1) % WINDOW
        out += bytes(run)
    return bytes(out)


def parse(data):
    return lz_parse(data, WINDOW - 1)


def random_symbols(seed, count, match_share=0.85, short=True):
    """Literals and matches of lengths 3 to 256 (mostly short) at distances the output so
    far allows, or up to 64 into the blanks before the start."""
    rnd, out, produced = random.Random(seed), [], 0
    for _ in range(count):
        if rnd.random() < match_share:
            length = rnd.choice([3, 3, 4, 5, 6]) if short and rnd.random() < 0.9 else \
                rnd.randint(3, 256)
            dist = rnd.randint(1, min(WINDOW, max(produced, 64)))
            if rnd.random() < 0.5:
                dist = rnd.randint(1, min(WINDOW, max(1, produced), 300))
            out.append((length, dist))
            produced += length
        else:
            out.append(rnd.getrandbits(8))
            produced += 1
    return out


class GrowingTree:
    """The adaptive tree of "-lh2-" positions: one leaf at first, a leaf more for each 64
    bytes of output; nodes in count order from the lowest leaf (index 0) to the root."""

    def __init__(self):
        self.freq, self.kid, self.sym = [1], [None], [0]
        self.total = 0
        self._relink()

    def _fix(self, node):
        if self.kid[node] is None:
            self.where[self.sym[node]] = node
        else:
            self.prnt[self.kid[node]] = self.prnt[self.kid[node] + 1] = node

    def _relink(self):
        self.where = {}
        self.prnt = [None] * len(self.freq)
        for i in range(len(self.freq)):
            self._fix(i)

    def code(self, s):
        node, path = self.where[s], []
        while node != len(self.freq) - 1:
            path.append(node & 1)
            node = self.prnt[node]
        return reversed(path)

    def add_leaf(self, s):
        # the lowest leaf becomes an inner node over itself and the new leaf of count 0
        self.freq = [0, self.freq[0]] + self.freq
        self.kid = [None, None, 0] + [k + 2 if k is not None else None for k in self.kid[1:]]
        self.sym = [s, self.sym[0], None] + self.sym[1:]
        self._relink()
        self.update(s)

    def rebuild(self):
        leaves = [((f + 1) // 2, s) for f, k, s in zip(self.freq, self.kid, self.sym)
                  if k is None]
        freq = [f for f, _ in leaves]
        kid = [None] * len(leaves)
        sym = [s for _, s in leaves]
        i = 0
        while len(freq) < 2 * len(leaves) - 1:
            f = freq[i] + freq[i + 1]
            k = len(freq)
            while f < freq[k - 1]:
                k -= 1
            freq.insert(k, f)
            kid.insert(k, i)
            sym.insert(k, None)
            i += 2
        self.freq, self.kid, self.sym = freq, kid, sym
        self.total = sum(f for f, _ in leaves)
        self._relink()

    def update(self, s):
        if self.total == REBUILD_AT and len(self.freq) > 1:
            self.rebuild()
        self.total += 1
        if len(self.freq) == 1:
            return  # a lone root leaf keeps its count
        root, node = len(self.freq) - 1, self.where[s]
        while node != root:
            k = self.freq[node] + 1
            last = node
            while self.freq[last + 1] < k:
                last += 1
            if last != node:
                for a in (self.kid, self.sym):
                    a[node], a[last] = a[last], a[node]
                self._fix(node)
                self._fix(last)
            self.freq[last] = k
            node = self.prnt[last]
        self.freq[root] += 1


def lh2_encode(symbols):
    """"-lh2-": adaptive codes for literals and lengths, an adaptive code for the upper seven
    bits of each distance minus one that grows with the output, then its six lower bits."""
    chars, pos, bits = Adaptive(SYMBOLS), GrowingTree(), Bits()
    produced, growth = 0, 64
    for s in symbols:
        c, extra = (s, None) if isinstance(s, int) else length_code(s[0])
        for b in chars.code(c):
            bits.put(b, 1)
        chars.update(c)
        if extra is not None:
            bits.put(extra, 8)
        if isinstance(s, int):
            produced += 1
            continue
        while produced > growth:
            pos.add_leaf(growth // 64)
            growth = growth + 64 if growth + 64 < WINDOW else float("inf")
        p = s[1] - 1
        for b in pos.code(p >> 6):
            bits.put(b, 1)
        pos.update(p >> 6)
        bits.put(p & 63, 6)
        produced += s[0]
    return bits.done()


FIXED_POSITION_LENGTHS = ([2] + [4] * 2 + [5] * 3 + [6] * 7 + [7] * 18 + [8] * 47 + [9] * 50)


def put_single(bits, code, width, flagged):
    # three lengths of 1 announce a table of one code
    for _ in range(3):
        if flagged:
            bits.put(1, 1)
        bits.put(0 if flagged else 1, 4)
    bits.put(code, width)


def lh3_encode(symbols, block=3000, positions="own"):
    """"-lh3-": blocks of up to 65536 codes, each with its literal-and-length table (a flag
    and 4 bits + 1 per code) and either its position table (4 bits per code) or a flag
    for the fixed one. positions: "own", "fixed" or "both" (alternating)."""
    bits = Bits()
    for n, start in enumerate(range(0, len(symbols), block)):
        chunk = symbols[start:start + block]
        coded = []
        for s in chunk:
            if isinstance(s, int):
                coded.append((s, None, None))
            else:
                c, extra = length_code(s[0])
                coded.append((c, extra, s[1] - 1))
        bits.put(len(chunk) & 0xFFFF, 16)
        cfreq, pfreq = {}, {}
        for c, _, p in coded:
            cfreq[c] = cfreq.get(c, 0) + 1
            if p is not None:
                pfreq[p >> 6] = pfreq.get(p >> 6, 0) + 1
        ccodes = {}
        if len(cfreq) == 1:
            put_single(bits, next(iter(cfreq)), 9, True)
        else:
            clen = huffman_lengths(cfreq)
            for i in range(SYMBOLS):
                if clen.get(i):
                    bits.put(1, 1)
                    bits.put(clen[i] - 1, 4)
                else:
                    bits.put(0, 1)
            ccodes = canonical(clen, SYMBOLS)
        own = positions == "own" or (positions == "both" and n % 2 == 0)
        plen = huffman_lengths(pfreq) if len(pfreq) > 1 else None
        pcodes = {}
        if own and len(pfreq) == 1:
            bits.put(1, 1)
            put_single(bits, next(iter(pfreq)), 7, False)
        elif own and plen and max(plen.values()) <= 15:
            bits.put(1, 1)
            for i in range(POSITIONS):
                bits.put(plen.get(i, 0), 4)
            pcodes = canonical(plen, POSITIONS)
        else:
            bits.put(0, 1)
            pcodes = canonical(dict(enumerate(FIXED_POSITION_LENGTHS)), POSITIONS)
        for c, extra, p in coded:
            if ccodes:
                bits.put(*ccodes[c])
            if extra is not None:
                bits.put(extra, 8)
            if p is not None:
                if pcodes:
                    bits.put(*pcodes[p >> 6])
                bits.put(p & 63, 6)
    return bits.done()
