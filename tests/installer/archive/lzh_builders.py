# Writers of LZH headers and of the LZH family's compressed streams for the tests: level 0,
# 1 and 2 headers, the adaptive "-lh1-", a static-Huffman block encoder ("-lh4-", "-lh5-" and
# ZOO method 2), the LArc methods "-lzs-" and "-lz5-", and ZOO archives with stored, LZW and
# block entries.
import heapq
import struct


def crc16(data, crc=0):
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def header_sum(data):
    return sum(b if b < 128 else b - 256 for b in data) & 0xFF


def lzh_entry(name, packed, size, method=b"-lh5-", level=0, crc=0, dirname=None, os_id=b"M",
              mode=None, bad_sum=False, base_len=None):
    """One header with the CRC-16 crc, followed by its packed data. A level-0 header has a
    CRC and, with a mode, UNIX data; base_len 20 leaves the CRC out."""
    if level == 0:
        body = method + struct.pack("<IIIBB", len(packed), size, 0, 0x20, 0)
        body += bytes([len(name)]) + name
        if base_len != 20:
            body += struct.pack("<H", crc)
        if base_len is None and mode is not None:
            body += b"U" + struct.pack("<BIHHH", 0, 0, mode, 0, 0)
        head = bytes([len(body), (header_sum(body) + (1 if bad_sum else 0)) & 0xFF]) + body
        return head + packed
    exts = b""
    if dirname is not None:
        exts += ext(2, dirname)
    if mode is not None:
        exts += ext(0x50, struct.pack("<H", mode))
    if level == 1:
        body = method + struct.pack("<IIIBB", len(packed) + len(exts), size, 0, 0x20, 1)
        body += bytes([len(name)]) + name + struct.pack("<H", crc) + os_id
        body += struct.pack("<H", exts_first_size(exts))
        head = bytes([len(body), (header_sum(body) + (1 if bad_sum else 0)) & 0xFF]) + body
        return head + exts_chain(exts) + packed
    exts = ext(1, name) + exts
    total = 26 + len(exts)
    head = struct.pack("<H", total) + method + struct.pack("<IIIBB", len(packed), size, 0, 0, 2)
    head += struct.pack("<H", crc) + os_id + struct.pack("<H", exts_first_size(exts))
    return head + exts_chain(exts) + packed


def lzh_unix_link(name, target, level):
    """A symbolic link as LHa for UNIX stores it: an empty "-lhd-" entry with the link's mode
    and the name "name|target"; from level 1 on, the text up to its last '/' goes into the
    directory extension (0xFF for '/') and the rest is the file name."""
    full = name + b"|" + target
    dirname = None
    if level > 0 and b"/" in full:
        cut = full.rindex(b"/") + 1
        full, dirname = full[cut:], full[:cut].replace(b"/", b"\xff")
    return lzh_entry(full, b"", 0, method=b"-lhd-", level=level, dirname=dirname, os_id=b"U",
                     mode=0o120777)


def ext(kind, data):
    # an extended header: its size counts the type, the data and the next size field
    return struct.pack("<H", len(data) + 3) + bytes([kind]) + data


def exts_first_size(exts):
    return struct.unpack("<H", exts[:2])[0] if exts else 0


def exts_chain(exts):
    # each header's own size moves to the end of the one before: drop the first size field
    return exts[2:] + (struct.pack("<H", 0) if exts else b"")


# ---- bit writer, most significant bit first ----

class Bits:
    def __init__(self):
        self.out, self.acc, self.n = bytearray(), 0, 0

    def put(self, value, width):
        for i in range(width - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                self.acc, self.n = 0, 0

    def done(self):
        if self.n:
            self.out.append(self.acc << (8 - self.n))
            self.acc, self.n = 0, 0
        return bytes(self.out)


def huffman_lengths(freq):
    """Code lengths of a Huffman code over the symbols with non-zero frequency (two or more)."""
    heap = [(f, i, [s]) for i, (s, f) in enumerate(freq.items()) if f]
    heapq.heapify(heap)
    lengths = {s: 0 for s, _ in freq.items()}
    order = len(heap)
    while len(heap) > 1:
        f1, _, a = heapq.heappop(heap)
        f2, _, b = heapq.heappop(heap)
        for s in a + b:
            lengths[s] += 1
        heapq.heappush(heap, (f1 + f2, order, a + b))
        order += 1
    assert max(lengths.values()) <= 16
    return lengths


def canonical(lengths, n):
    """Codes by length then symbol, as the decoder's table builder assigns them."""
    codes, code = {}, 0
    for length in range(1, 17):
        for s in range(n):
            if lengths.get(s, 0) == length:
                codes[s] = (code, length)
                code += 1
        code <<= 1
    return codes


def lz_parse(data, window, max_len=256, min_len=3):
    """Greedy matches: a list of literals (int) and (length, distance) pairs."""
    out, i, index = [], 0, {}
    while i < len(data):
        best_len, best_dist = 0, 0
        key = data[i:i + 3]
        for j in reversed(index.get(key, [])[-32:]):
            if i - j > window:
                break
            k = 0
            while k < max_len and i + k < len(data) and data[j + k] == data[i + k]:
                k += 1
            if k > best_len:
                best_len, best_dist = k, i - j
        if best_len >= min_len:
            for k in range(best_len):
                index.setdefault(data[i + k:i + k + 3], []).append(i + k)
            out.append((best_len, best_dist))
            i += best_len
        else:
            index.setdefault(key, []).append(i)
            out.append(data[i])
            i += 1
    return out


def put_pt_lengths(bits, lengths, n_symbols, nbit, special):
    used = [s for s in range(n_symbols) if lengths.get(s, 0)]
    if len(used) < 2:
        bits.put(0, nbit)
        bits.put(used[0] if used else 0, nbit)
        return
    n = max(used) + 1
    bits.put(n, nbit)
    i = 0
    while i < n:
        length = lengths.get(i, 0)
        if length < 7:
            bits.put(length, 3)
        else:
            bits.put(7, 3)
            bits.put((1 << (length - 7)) - 1, length - 7)
            bits.put(0, 1)
        i += 1
        if i == special:
            bits.put(0, 2)


def encode_block(bits, symbols, np, pbit):
    """One block of literals and (length, distance) matches."""
    cfreq, pfreq, coded = {}, {}, []
    for s in symbols:
        if isinstance(s, int):
            c, p = s, None
        else:
            length, dist = s
            c, p = length - 3 + 256, dist - 1
        cfreq[c] = cfreq.get(c, 0) + 1
        if p is not None:
            j = p.bit_length()
            pfreq[j] = pfreq.get(j, 0) + 1
        coded.append((c, p))
    bits.put(len(symbols), 16)
    clen = huffman_lengths(cfreq) if len(cfreq) > 1 else {}
    if not clen:
        # a single literal-or-length code is sent as itself and read with no bits
        put_pt_lengths(bits, {}, 19, 5, 3)
        bits.put(0, 9)
        bits.put(next(iter(cfreq)), 9)
    else:
        # the code lengths, coded in turn: each zero as code 0, each length L as L + 2
        n_c = max(clen) + 1
        tsyms = [clen[s] + 2 if clen.get(s) else 0 for s in range(n_c)]
        tfreq = {}
        for t in tsyms:
            tfreq[t] = tfreq.get(t, 0) + 1
        tlen = huffman_lengths(tfreq) if len(tfreq) > 1 else {}
        put_pt_lengths(bits, tlen or {tsyms[0]: 1}, 19, 5, 3)
        bits.put(n_c, 9)
        tcodes = canonical(tlen, 19)
        for t in tsyms:
            if tlen:
                bits.put(*tcodes[t])
    if len(pfreq) < 2:
        plen = {}
        put_pt_lengths(bits, {next(iter(pfreq)): 1} if pfreq else {}, np, pbit, -1)
    else:
        plen = huffman_lengths(pfreq)
        put_pt_lengths(bits, plen, np, pbit, -1)
    ccodes = canonical(clen, 510) if clen else {}
    pcodes = canonical(plen, np) if plen else {}
    for c, p in coded:
        if ccodes:
            bits.put(*ccodes[c])
        if p is not None:
            j = p.bit_length()
            if pcodes:
                bits.put(*pcodes[j])
            if j > 1:
                bits.put(p - (1 << (j - 1)), j - 1)


def lh_encode(data, dicbits=13, block=4000, end_block=False):
    """A static-Huffman stream ("-lh5-" with 13 dictionary bits, "-lh4-" with 12)."""
    symbols = lz_parse(data, (1 << dicbits) - 1)
    bits = Bits()
    for i in range(0, len(symbols), block):
        encode_block(bits, symbols[i:i + block], dicbits + 1, 4)
    if end_block:
        bits.put(0, 16)
    return bits.done()


class Adaptive:
    """The adaptive Huffman tree of "-lh1-": n leaves, counts kept in order, rebuilt from
    halved counts when the root's count reaches 0x8000."""

    def __init__(self, n=314):
        self.n, self.t = n, 2 * n - 1
        t, root = self.t, self.t - 1
        self.freq, self.prnt, self.son = [0] * (t + 1), [0] * (t + n), [0] * t
        for i in range(n):
            self.freq[i], self.son[i], self.prnt[i + t] = 1, i + t, i
        i = 0
        for j in range(n, root + 1):
            self.freq[j] = self.freq[i] + self.freq[i + 1]
            self.son[j] = i
            self.prnt[i] = self.prnt[i + 1] = j
            i += 2
        self.freq[t], self.prnt[root] = 0xFFFF, 0

    def rebuild(self):
        t, freq, son, prnt = self.t, self.freq, self.son, self.prnt
        j = 0
        for i in range(t):
            if son[i] >= t:
                freq[j], son[j] = (freq[i] + 1) // 2, son[i]
                j += 1
        i = 0
        for j in range(self.n, t):
            f = freq[i] + freq[i + 1]
            k = j
            while f < freq[k - 1]:
                k -= 1
            freq[k + 1:j + 1], son[k + 1:j + 1] = freq[k:j], son[k:j]
            freq[k], son[k] = f, i
            i += 2
        for i in range(t):
            k = son[i]
            if k >= t:
                prnt[k] = i
            else:
                prnt[k] = prnt[k + 1] = i

    def update(self, c):
        t, freq, son, prnt = self.t, self.freq, self.son, self.prnt
        if freq[t - 1] == 0x8000:
            self.rebuild()
        c = prnt[c + t]
        while True:
            freq[c] += 1
            k = freq[c]
            if k > freq[c + 1]:
                l = c + 1
                while k > freq[l + 1]:
                    l += 1
                freq[c], freq[l] = freq[l], k
                i = son[c]
                prnt[i] = l
                if i < t:
                    prnt[i + 1] = l
                j = son[l]
                son[l] = i
                prnt[j] = c
                if j < t:
                    prnt[j + 1] = c
                son[c] = j
                c = l
            c = prnt[c]
            if c == 0:
                break

    def code(self, c):
        """The bits of symbol c, root first: a node at an odd position is a 1."""
        path, node = [], self.prnt[c + self.t]
        path.append(node & 1)
        while True:
            node = self.prnt[node]
            if node == self.t - 1:
                break
            path.append(node & 1)
        return reversed(path)


LH1_POSITION_LENGTHS = [3] * 1 + [4] * 3 + [5] * 8 + [6] * 12 + [7] * 24 + [8] * 16


def lh1_encode(data):
    """"-lh1-": adaptive codes for literals and lengths (3-60), fixed codes for the upper six
    bits of a position, then its lower six bits."""
    tree, bits = Adaptive(), Bits()
    pcodes = canonical(dict(enumerate(LH1_POSITION_LENGTHS)), 64)
    for s in lz_parse(data, 4095, max_len=60):
        c = s if isinstance(s, int) else s[0] - 3 + 256
        for b in tree.code(c):
            bits.put(b, 1)
        tree.update(c)
        if not isinstance(s, int):
            p = s[1] - 1
            bits.put(*pcodes[p >> 6])
            bits.put(p & 63, 6)
    return bits.done()


def larc_encode(data, lz5, symbols=None):
    """LArc: "-lzs-" sends a flag bit, then a byte or an 11-bit position and a 4-bit length
    (2-17); "-lz5-" sends eight flags in a byte (1: literal), then a byte, or a 12-bit
    position and a 4-bit length (3-18) in two bytes. Positions are absolute in the window,
    where the first byte went to position size - 17 (lzs) or size - 18 (lz5). symbols
    (literals and (length, absolute position) pairs) replace the parse of data."""
    size, max_len, min_len = (4096, 18, 3) if lz5 else (2048, 17, 2)
    start = size - max_len
    if symbols is None:
        symbols, i = [], 0
        for s in lz_parse(data, size - max_len, max_len=max_len, min_len=min_len):
            if isinstance(s, int):
                symbols.append(s)
                i += 1
            else:
                symbols.append((s[0], (start + i - s[1]) % size))
                i += s[0]
    if not lz5:
        bits = Bits()
        for s in symbols:
            if isinstance(s, int):
                bits.put(1, 1)
                bits.put(s, 8)
            else:
                bits.put(0, 1)
                bits.put(s[1], 11)
                bits.put(s[0] - 2, 4)
        return bits.done()
    out = bytearray()
    for g in range(0, len(symbols), 8):
        group = symbols[g:g + 8]
        out.append(sum(1 << k for k, s in enumerate(group) if isinstance(s, int)))
        for s in group:
            if isinstance(s, int):
                out.append(s)
            else:
                out += bytes([s[1] & 0xFF, ((s[1] >> 4) & 0xF0) | (s[0] - 3)])
    return bytes(out)


# ---- ZOO ----

ZOO_TAG = 0xFDC4A7DC


def lzw_encode(data):
    """ZOO's LZW: 9- to 13-bit codes, least significant bit first, 256 clears the table, 257
    ends the data. The width follows the decoder's next free code."""
    out, acc, nacc = bytearray(), 0, 0
    emitted = 0  # codes sent since the last clear

    def emit(code):
        nonlocal acc, nacc, emitted
        free = 258 + max(0, emitted - 1)
        width = 9 + sum(free >= t for t in (512, 1024, 2048, 4096))
        acc |= code << nacc
        nacc += width
        while nacc >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nacc -= 8
        emitted += 1

    table, nxt = {}, 258
    if data:
        w = data[0]
        for c in data[1:]:
            if (w, c) in table:
                w = table[(w, c)]
                continue
            emit(w)
            if nxt < 8192:
                table[(w, c)] = nxt
                nxt += 1
            else:
                emit(256)
                emitted = 0
                table, nxt = {}, 258
            w = c
        emit(w)
    emit(257)
    if nacc:
        out.append(acc & 0xFF)
    return bytes(out)


def zoo_dir(name, method, next_off, data_off, crc, size, stored, version=(1, 0), deleted=0,
            comment=(0, 0)):
    d = struct.pack("<IBBIIHHHII", ZOO_TAG, 1, method, next_off, data_off, 0x5021, 0, crc,
                    size, stored)
    d += bytes([version[0], version[1], deleted, 0]) + struct.pack("<IH", *comment)
    return d + name.ljust(13, b"\0")[:13]


def zoo_archive(entries, links=None, stored=None):
    """entries: (name, method, data, packed, extra dir fields, "original" overriding the
    original size). links(i, offsets) and stored(i, length) may change entry i's next
    offset and stored size."""
    head = b"ZOO 2.10 Archive.\x1a".ljust(20, b"\0")
    out = bytearray(head + struct.pack("<III", ZOO_TAG, 42, (-42) & 0xFFFFFFFF) + b"\x02\x01")
    out += b"\0" * (42 - len(out))
    offsets, pos = [], 42
    for _, _, _, packed, _ in entries:
        offsets.append(pos)
        pos += 51 + len(packed)
    offsets.append(pos)  # the closing entry
    for i, (name, method, data, packed, extra) in enumerate(entries):
        nxt = offsets[i + 1] if links is None else links(i, offsets)
        size = len(packed) if stored is None else stored(i, len(packed))
        extra = dict(extra)
        original = extra.pop("original", len(data))
        out += zoo_dir(name, method, nxt, offsets[i] + 51, crc16(data), original, size, **extra)
        out += packed
    out += zoo_dir(b"", 0, 0, 0, 0, 0, 0)
    return bytes(out)


def zoo_entry(name, data, method, **extra):
    packed = {0: lambda d: d, 1: lzw_encode, 2: lambda d: lh_encode(d, 13)}[method](data)
    if method == 2:
        extra.setdefault("version", (2, 1))
    return (name, method, data, packed, extra)
