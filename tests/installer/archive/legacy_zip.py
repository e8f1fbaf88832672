"""Small encoders of the early PKWARE methods for the tests, since Debian has no tool that
writes them: implode (6), shrink (1) and reduce (2-5). Literals and a few matches, enough to
drive every path of the decoders; the archives are checked with unzip -t."""
import struct
import zlib


class Bits:
    """LSB-first bit writer."""

    def __init__(self):
        self.v, self.n = 0, 0

    def put(self, value, count):
        self.v |= (value & ((1 << count) - 1)) << self.n
        self.n += count
        return self

    def code(self, code, length):
        """A Huffman code, most significant bit first."""
        return self.put(int(format(code, "0%db" % length)[::-1], 2), length)

    def bytes(self):
        return self.v.to_bytes((self.n + 7) // 8, "little")


def zip_of(entries):
    """A ZIP of (name, method, flags, packed, original) entries."""
    local, central = b"", b""
    for name, method, flags, packed, data in entries:
        crc = zlib.crc32(data)
        n = name.encode()
        offset = len(local)
        local += struct.pack("<4sHHHHHIIIHH", b"PK\x03\x04", 10, flags, method, 0, 0, crc,
                             len(packed), len(data), len(n), 0) + n + packed
        central += struct.pack("<4sHHHHHHIIIHHHHHII", b"PK\x01\x02", 10, 10, flags, method,
                               0, 0, crc, len(packed), len(data), len(n), 0, 0, 0, 0, 0,
                               offset) + n
    end = struct.pack("<4sHHHHIIH", b"PK\x05\x06", 0, 0, len(entries), len(entries),
                      len(central), len(local), 0)
    return local + central + end


def _matches(data, max_dist, min_len, max_len):
    """Greedy (position, distance, length) or (position, None, byte) steps."""
    i = 0
    while i < len(data):
        best = (0, 0)
        for d in range(1, min(i, max_dist) + 1):
            n = 0
            while n < max_len and i + n < len(data) and data[i + n - d] == data[i + n]:
                n += 1
            if n > best[1]:
                best = (d, n)
        if best[1] >= min_len:
            yield best
            i += best[1]
        else:
            yield (None, data[i])
            i += 1


def implode(data, flags, lead_zeros=0):
    """Method 6 with flags 0, 2, 4 or 6: trees of equal code lengths. lead_zeros > 0 starts
    with a match that reaches before the first byte and yields that many zeros."""
    big, lit_tree = bool(flags & 2), bool(flags & 4)
    low = 7 if big else 6
    min_len = 3 if lit_tree else 2
    out = b""
    if lit_tree:
        out += bytes([15]) + bytes([0xF7] * 16)  # 256 codes of 8 bits
    out += bytes([3]) + bytes([0xF5] * 4)        # 64 length codes of 6 bits
    out += bytes([3]) + bytes([0xF5] * 4)        # 64 distance codes of 6 bits
    b = Bits()

    def tree_code(sym, length):
        b.code(~sym & ((1 << length) - 1), length)

    def match(dist, n):
        d = dist - 1
        b.put(0, 1).put(d & ((1 << low) - 1), low)
        tree_code(d >> low, 6)
        n -= min_len
        if n >= 63:
            tree_code(63, 6)
            b.put(n - 63, 8)
        else:
            tree_code(n, 6)

    if lead_zeros:
        match(lead_zeros + 2, lead_zeros)
    for dist, x in _matches(data, (8192 if big else 4096), min_len, min_len + 63 + 255):
        if dist is None:
            b.put(1, 1)
            if lit_tree:
                tree_code(x, 8)
            else:
                b.put(x, 8)
        else:
            match(dist, x)
    return out + b.bytes()


def reduce(data, factor):
    """Methods 2-5: follower sets for 'a' ('b', 'c'), DLE 144 escaped, matches."""
    followers = {ord("a"): [ord("b"), ord("c")]}
    b = Bits()
    for x in range(255, -1, -1):
        f = followers.get(x, [])
        b.put(len(f), 6)
        for y in f:
            b.put(y, 8)
    last = [0]

    def byte(c):
        f = followers.get(last[0])
        if f:
            if c in f:
                b.put(0, 1).put(f.index(c), 1)
            else:
                b.put(1, 1).put(c, 8)
        else:
            b.put(c, 8)
        last[0] = c

    len_bits = 8 - factor
    mask = (1 << len_bits) - 1
    max_dist = (((1 << factor) - 1) << 8) + 256
    for dist, x in _matches(data, max_dist, 4, mask + 255 + 3):
        if dist is None:
            byte(x)
            if x == 144:
                byte(0)
            continue
        n, d = x - 3, dist - 1
        v = ((d >> 8) << len_bits) | min(n, mask)
        byte(144)
        byte(v)
        if n >= mask:
            byte(n - mask)
        byte(d & 0xFF)
    return b.bytes()


def shrink(data, clear_at=()):
    """Method 1: LZW from 9 to 13 bits; a partial clearing after each position in clear_at
    where the code just sent stands for one byte."""
    parent, free, size = {}, 257, 9
    table = {(None, c): c for c in range(256)}
    used = set(range(257))
    b = Bits()
    clears = sorted(clear_at)

    def lowest_free():
        c = 257
        while c in used:
            c += 1
        return c

    i, w = 0, None
    added = None
    while i < len(data):
        c = data[i]
        if w is not None and (w, c) in table:
            w = table[(w, c)]
            i += 1
            continue
        if w is None:
            w = c
            i += 1
            continue
        b.put(w, size)
        added = None
        if free < 8192:
            table[(w, c)] = free
            parent[free] = w
            used.add(free)
            added = free
            if free >= (1 << size) - 0 and size < 13:
                pass
            free = lowest_free()
        if free >= (1 << size) and size < 13:
            b.put(256, size).put(1, size)
            size += 1
        if clears and i >= clears[0] and w < 256:
            clears.pop(0)
            # the decoder has not defined the code just added yet: take it back, clear,
            # and define it again at the lowest free slot as the decoder will
            if added is not None:
                del table[(w, c)]
                del parent[added]
                used.discard(added)
            b.put(256, size).put(2, size)
            prefixes = set(parent.values())
            for code in list(parent):
                if code not in prefixes:
                    del parent[code]
                    used.discard(code)
            for key, code in list(table.items()):
                if code > 256 and code not in used:
                    del table[key]
            free = lowest_free()
            if added is not None and free < 8192:
                table[(w, c)] = free
                parent[free] = w
                used.add(free)
                free = lowest_free()
        w = c
        i += 1
    if w is not None:
        b.put(w, size)
    return b.bytes()
