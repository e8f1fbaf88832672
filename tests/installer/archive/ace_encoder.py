# A small ACE 1.0 writer for the tests (nothing in Debian creates ACE archives): stored and
# LZ77 entries with per-block Huffman tables, plain, solid or behind a stub. Slow and simple;
# the archives it writes are checked with unace.
import heapq
import struct
import zlib

MAXWD_MAIN = 11
MAXWD_LEN = 11
MAXWD_WIDTHS = 7
MAIN_SYMBOLS = 283   # 256 literals, 4 repeated distances, 23 distance widths
LEN_SYMBOLS = 256
BLOCK_SYMBOLS = 4000


def header_crc(body):
    return (zlib.crc32(body) ^ 0xFFFFFFFF) & 0xFFFF


def header(body):
    return struct.pack("<HH", header_crc(body), len(body)) + body


def main_header(flags=0, volume=0, extra=b""):
    body = (bytes([0]) + struct.pack("<H", flags) + b"**ACE**" + bytes([10, 10, 0, volume]) +
            struct.pack("<IHHI", 0x5A210000, 0, 0, 0) + bytes([0]) + extra)
    return header(body)


def file_header(name, packed, size, data_crc, comp_type=1, dicbits=17, flags=0, attr=0x20,
                comment=b"\0" * 4):
    # unace only takes a file header with at least four bytes after the name
    body = (bytes([1]) + struct.pack("<H", flags | 1) +
            struct.pack("<IIIII", packed, size, 0x5A210000, attr, data_crc) +
            bytes([comp_type, 2]) + struct.pack("<HHH", dicbits - 10, 0, len(name)) + name +
            comment)
    return header(body)


# ---- canonical codes as the format assigns them ----

def _sortrange(freq, org, left, right):
    zl, zr = left, right
    pivot = freq[right]
    while True:
        while freq[zl] > pivot:
            zl += 1
        while freq[zr] < pivot:
            zr -= 1
        if zl <= zr:
            freq[zl], freq[zr] = freq[zr], freq[zl]
            org[zl], org[zr] = org[zr], org[zl]
            zl += 1
            zr -= 1
        if zl >= zr:
            break
    if left < zr:
        if left < zr - 1:
            _sortrange(freq, org, left, zr)
        elif freq[left] < freq[zr]:
            freq[left], freq[zr] = freq[zr], freq[left]
            org[left], org[zr] = org[zr], org[left]
    if right > zl:
        if zl < right - 1:
            _sortrange(freq, org, zl, right)
        elif freq[zl] < freq[right]:
            freq[zl], freq[right] = freq[right], freq[zl]
            org[zl], org[right] = org[right], org[zl]


def make_codes(maxwd, widths):
    """{symbol: (code, width)} in the order the decoder fills its table."""
    n = len(widths) - 1
    freq = list(widths) + [0]
    org = list(range(n + 2))
    if n:
        _sortrange(freq, org, 0, n)
    used = 0
    while freq[used]:
        used += 1
    assert used >= 2, "the writer always uses two symbols at least"
    codes, c = {}, 0
    for i in range(used - 1, -1, -1):
        step = 1 << (maxwd - freq[i])
        codes[org[i]] = (c >> (maxwd - freq[i]), freq[i])
        c += step
    assert c <= 1 << maxwd
    return codes


def huffman_widths(counts, limit):
    counts = list(counts)
    for i in (0, 1):
        if len([f for f in counts if f]) < 2 and not counts[i]:
            counts[i] = 1
    while True:
        heap = [(f, i, (i,)) for i, f in enumerate(counts) if f]
        heapq.heapify(heap)
        widths = [0] * len(counts)
        tie = len(counts)
        while len(heap) > 1:
            f1, _, s1 = heapq.heappop(heap)
            f2, _, s2 = heapq.heappop(heap)
            for s in s1 + s2:
                widths[s] += 1
            heapq.heappush(heap, (f1 + f2, tie, s1 + s2))
            tie += 1
        if max(widths) <= limit:
            return widths
        counts = [(f + 1) // 2 if f else 0 for f in counts]


class BitWriter:
    def __init__(self):
        self.acc, self.n, self.words = 0, 0, []

    def put(self, value, width):
        if width == 0:
            return
        self.acc = (self.acc << width) | value
        self.n += width
        while self.n >= 32:
            self.words.append((self.acc >> (self.n - 32)) & 0xFFFFFFFF)
            self.n -= 32
            self.acc &= (1 << self.n) - 1

    def data(self):
        words = list(self.words)
        if self.n:
            words.append((self.acc << (32 - self.n)) & 0xFFFFFFFF)
        return b"".join(struct.pack("<I", w) for w in words)


def trim(widths):
    last = max(i for i, w in enumerate(widths) if w)
    return widths[:last + 1]


def write_widths(bits, widths, maxwd):
    last = max(i for i, w in enumerate(widths) if w)
    widths = widths[:last + 1]
    nonzero = [w for w in widths if w]
    lolim = min(nonzero) - 1
    uplim = max(nonzero) - lolim + 1
    acc = [w - lolim if w else 0 for w in widths]
    deltas = [acc[0]] + [(acc[i] - acc[i - 1]) % uplim for i in range(1, len(acc))]
    symbols = []  # (width-tree symbol, run length or None)
    i = 0
    while i < len(deltas):
        run = 0
        while i + run < len(deltas) and deltas[i + run] == 0 and run < 19:
            run += 1
        if run >= 4:
            symbols.append((uplim, run))
            i += run
        else:
            symbols.append((deltas[i], None))
            i += 1
    counts = [0] * (uplim + 1)
    for s, _ in symbols:
        counts[s] += 1
    tree = huffman_widths(counts, MAXWD_WIDTHS)
    codes = make_codes(MAXWD_WIDTHS, tree)
    bits.put(last, 9)
    bits.put(lolim, 4)
    bits.put(uplim, 4)
    for w in tree:
        bits.put(w, 3)
    for s, run in symbols:
        bits.put(*codes[s])
        if run is not None:
            bits.put(run - 4, 4)
    assert maxwd >= max(widths)


def parse(history, start, end, dicsize):
    """LZ77 symbols of history[start:end] that may refer back to history[max(0, p - dic)]."""
    out = []
    old = [0, 0, 0, 0]
    oldnum = 0
    chains = {}
    for p in range(max(0, start - dicsize), start):
        chains.setdefault(history[p:p + 3], []).append(p)
    p = start
    while p < end:
        best = None  # (length, kind, value)

        def match_len(src, minlen):
            limit = min(end - p, minlen + 255)
            n = 0
            while n < limit and history[src + n] == history[p + n]:
                n += 1
            return n

        for c in range(4):
            raw = old[(oldnum - c) & 3]
            src = p - raw - 1
            if src < max(0, start - dicsize) or src < 0:
                continue
            minlen = 2 + (c > 1)
            n = match_len(src, minlen)
            if n >= minlen and (best is None or n > best[0]):
                best = (n, "rep", c)
        for src in reversed(chains.get(history[p:p + 3], [])[-24:]):
            raw = p - src - 1
            if raw >= dicsize:
                break
            minlen = 2 + (raw > 255) + (raw > 8191)
            n = match_len(src, minlen)
            if n >= minlen and (best is None or n > best[0] + 1):
                best = (n, "new", raw)
        if best is None:
            out.append((history[p], None, None))
            step = 1
        else:
            n, kind, value = best
            if kind == "rep":
                raw = old[(oldnum - value) & 3]
                for i in range(value, -1, -1):
                    old[(oldnum - i) & 3] = old[(oldnum - i + 1) & 3]
                old[oldnum] = raw
                out.append((256 + value, None, n - (2 + (value > 1))))
            else:
                oldnum = (oldnum + 1) & 3
                old[oldnum] = value
                if value < 2:
                    out.append((260 + value, None, n - 2))
                else:
                    width = value.bit_length()
                    out.append((260 + width, (value - (1 << (width - 1)), width - 1),
                                n - (2 + (value > 255) + (value > 8191))))
            step = n
        for q in range(p, p + step):
            chains.setdefault(history[q:q + 3], []).append(q)
        p += step
    return out


def compress(history, start, end, dicbits):
    return encode_symbols(parse(history, start, end, 1 << dicbits))


def encode_symbols(symbols):
    """The bit stream of (main symbol, (extra bits, width) or None, length symbol or None)."""
    bits = BitWriter()
    for b in range(0, len(symbols), BLOCK_SYMBOLS):
        block = symbols[b:b + BLOCK_SYMBOLS]
        main_counts, len_counts = [0] * MAIN_SYMBOLS, [0] * LEN_SYMBOLS
        for sym, _, length in block:
            main_counts[sym] += 1
            if length is not None:
                len_counts[length] += 1
        main_w = huffman_widths(main_counts, MAXWD_MAIN)
        len_w = huffman_widths(len_counts, MAXWD_LEN)
        write_widths(bits, main_w, MAXWD_MAIN)
        write_widths(bits, len_w, MAXWD_LEN)
        # the decoder sorts the widths up to the last one sent, which is the last non-zero
        main_c, len_c = make_codes(MAXWD_MAIN, trim(main_w)), make_codes(MAXWD_LEN, trim(len_w))
        bits.put(len(block), 15)
        for sym, extra, length in block:
            bits.put(*main_c[sym])
            if extra is not None:
                bits.put(*extra)
            if length is not None:
                bits.put(*len_c[length])
    return bits.data()


def data_crc(data):
    return zlib.crc32(data) ^ 0xFFFFFFFF


def archive(entries, solid=False, dicbits=17):
    """An ACE archive of (name bytes, data, compression type) entries; type 0 stores, 1
    compresses, anything else is written as stored data under that type. A name ending in
    "/" with no data becomes a directory entry."""
    out = main_header(0x8000 if solid else 0)
    history = b""
    for name, data, comp_type in entries:
        start = len(history)
        history += data
        is_dir = name.endswith(b"/")
        if comp_type == 1 and data:
            packed = (compress(history, start, len(history), dicbits) if solid
                      else compress(data, 0, len(data), dicbits))
        else:
            packed = data
        out += file_header(name.rstrip(b"/").replace(b"/", b"\\"), len(packed), len(data),
                           data_crc(data), comp_type if data else 0, dicbits,
                           flags=0x8000 if solid and start else 0,
                           attr=0x10 if is_dir else 0x20)
        out += packed
    return out
