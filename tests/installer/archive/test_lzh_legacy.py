# archive-tool on "-lh2-" and "-lh3-" entries from the test encoders of lzh_legacy_builders.py:
# byte-for-byte round trips (adaptive-tree rebuilds, grown distance codes, many and full-size
# blocks), "-lh2-" also checked with unar, damaged and cut streams, and the size limit.
import os
import random
import subprocess
import tempfile

import pytest

from format_cases import extract_raw, write
from lzh_builders import Bits, crc16, lzh_entry
from lzh_legacy_builders import (ESCAPE, lh2_encode, lh3_encode, parse, random_symbols, replay)
from test_archive_tool import read, work  # noqa: F401 (fixture)

RND = random.Random(23)
TEXT = b"".join(RND.choice([b"north ", b"south ", b"east\n", bytes([RND.getrandbits(8)])])
                for _ in range(9000))
# more than 0x8000 codes and distances: both adaptive trees are rebuilt
MANY = random_symbols(7, 40000, match_share=0.9)
assert sum(not isinstance(s, int) for s in MANY) > 0x8000
# long matches, the longest an escape can send, and distances into the blanks before the start
EDGES = [(10, 64), ord("q"), (287, 1), (3, 2), (256, 64)] + [(40, 1)] * 220 + [(5, 8192)]
ENCODERS = {b"-lh2-": lh2_encode,
            b"-lh3-": lambda s: lh3_encode(s, block=3000, positions="both")}


def entry(name, symbols, method, level=1, packed=None, **kw):
    data = replay(symbols)
    if packed is None:
        packed = ENCODERS[method](symbols)
    kw.setdefault("crc", crc16(data))
    return data, lzh_entry(name, packed, len(data), method=method, level=level, **kw)


def unar_extract(work, archive):
    d = tempfile.mkdtemp(prefix="unar-", dir=work)
    path = write(os.path.join(d, "in.lzh"), archive)
    out = os.path.join(d, "out")
    subprocess.run(["unar", "-q", "-D", "-o", out, path], capture_output=True, timeout=120)
    return {name: read(os.path.join(out, name)) for name in os.listdir(out)}


SAMPLES = [("text", parse(TEXT)), ("run", parse(b"a" * 9000)), ("one byte", parse(b"x")),
           ("all values", parse(bytes(range(256)) * 40)), ("edges", EDGES), ("many", MANY)]


@pytest.mark.parametrize("method", [b"-lh2-", b"-lh3-"])
@pytest.mark.parametrize("level", [0, 1, 2])
def test_round_trips(work, method, level):
    samples = SAMPLES if level == 1 else SAMPLES[:3]
    archive, want = b"", []
    for i, (_, symbols) in enumerate(samples):
        data, one = entry(b"f%d" % i, symbols, method, level)
        archive += one
        want.append(data)
    out, rows = extract_raw(work, archive)
    assert [c for _, c in rows] == ["0"] * len(samples)
    for i, data in enumerate(want):
        assert read(os.path.join(out, "f%d" % i)) == data, samples[i][0]
    if method == b"-lh2-" and level == 1:
        # unar reads "-lh2-" (it reads no "-lh3-" stream at all)
        theirs = unar_extract(work, archive)
        for i, data in enumerate(want):
            assert theirs["f%d" % i] == data, samples[i][0]


@pytest.mark.parametrize("case,kw", [
    ("a block of 65536 codes, sent as size 0", dict(block=65536)),
    ("one code per block", dict(block=1)),
    ("fixed distance tables", dict(block=500, positions="fixed")),
    ("own distance tables", dict(block=500, positions="own")),
])
def test_static_block_shapes(work, case, kw):
    symbols = random_symbols(9, 70000, 0.5) if kw["block"] == 65536 else MANY[:3000]
    data, archive = entry(b"s", symbols, b"-lh3-", packed=lh3_encode(symbols, **kw))
    out, rows = extract_raw(work, archive)
    assert rows[0][1] == "0", case
    assert read(os.path.join(out, "s")) == data, case


def single_code_stream(c, extra=None, p=None, count=1, char_code=None, pos_code=None):
    """"-lh3-" blocks whose tables hold one code each (three lengths of 1, then the code)."""
    bits = Bits()
    bits.put(count & 0xFFFF, 16)
    for _ in range(3):
        bits.put(1, 1), bits.put(0, 4)
    bits.put(c if char_code is None else char_code, 9)
    bits.put(1, 1)
    for _ in range(3):
        bits.put(1, 4)
    bits.put(0 if pos_code is None else pos_code, 7)
    for _ in range(count):
        if extra is not None:
            bits.put(extra, 8)
        if p is not None:
            bits.put(p, 6)
    return bits.done()


def static_head(lengths, count=10):
    """A block head whose literal-and-length table has the given code lengths."""
    bits = Bits()
    bits.put(count, 16)
    for i in range(286):
        if lengths.get(i):
            bits.put(1, 1), bits.put(lengths[i] - 1, 4)
        else:
            bits.put(0, 1)
    return bits


def overfull():
    bits = static_head({65: 2, 66: 2, 67: 2, 68: 2, 69: 2})
    bits.put(0, 1)
    return bits.done() + b"\0" * 40


def bad_positions():
    # literals fine, distances with two codes of 2 bits: a table that does not fill
    bits = static_head({65: 1, 66: 1})
    bits.put(1, 1)
    for i in range(128):
        bits.put(2 if i < 2 else 0, 4)
    return bits.done() + b"\0" * 40


def no_distances(second, codes):
    """A block of literal "A" (code 0) and symbol second (code 1) whose distance table has no
    code at all."""
    bits = static_head({65: 1, second: 1}, count=len(codes))
    bits.put(1, 1)
    for _ in range(128):
        bits.put(0, 4)
    for c in codes:
        bits.put(c, 1)
    return bits.done()


@pytest.mark.parametrize("case,method,packed,want,code", [
    ("single-code tables", b"-lh3-", single_code_stream(ord("z"), count=300), b"z" * 300, "0"),
    ("single escape code", b"-lh3-", single_code_stream(ESCAPE, extra=7, p=0, count=3),
     b" " * (3 * 39), "0"),
    ("single code out of range", b"-lh3-", single_code_stream(0, char_code=300), b" " * 10,
     "17"),
    ("table over-filled", b"-lh3-", overfull(), b" " * 10, "17"),
    ("distance table that does not fill", b"-lh3-", bad_positions(), b" " * 10, "17"),
    ("a table without codes", b"-lh3-", b"\0" * 64, b" " * 500, "17"),
    ("literals without distance codes", b"-lh3-", no_distances(66, [0, 1] * 5), b"AB" * 5,
     "0"),
    ("a match without distance codes", b"-lh3-", no_distances(256, [0, 1]), b"A" * 4, "17"),
    ("nothing but zeros", b"-lh2-", b"\0" * 3, b" " * 5000, "17"),
])
def test_damaged_streams_end_with_codes(work, case, method, packed, want, code):
    archive = lzh_entry(b"d", packed, len(want), method=method, level=1, crc=crc16(want))
    out, rows = extract_raw(work, archive)
    assert rows[0][1] == code, case
    if code == "0":
        assert read(os.path.join(out, "d")) == want, case


@pytest.mark.parametrize("method", [b"-lh2-", b"-lh3-"])
def test_cut_and_garbled_streams_give_codes(work, method):
    symbols = parse(TEXT)
    data = replay(symbols)
    packed = ENCODERS[method](symbols)
    rnd = random.Random(3)
    for cut in (0, 1, 7, len(packed) // 3, len(packed) - 30):
        archive = lzh_entry(b"c", packed[:cut], len(data), method=method, level=1,
                            crc=crc16(data))
        _, rows = extract_raw(work, archive)
        assert rows[0][1] in ("16", "17"), cut
    for _ in range(12):
        garbled = bytearray(packed)
        for _ in range(4):
            garbled[rnd.randrange(len(garbled))] ^= 1 << rnd.randrange(8)
        archive = lzh_entry(b"g", bytes(garbled), len(data), method=method, level=1,
                            crc=crc16(data))
        _, rows = extract_raw(work, archive)
        assert rows[0][1] in ("0", "16", "17")


@pytest.mark.parametrize("method", [b"-lh2-", b"-lh3-"])
def test_size_limit_cuts_at_the_limit(work, method):
    data, archive = entry(b"big", parse(TEXT[:1000]), method)
    out, rows = extract_raw(work, archive, "--limit", "100")
    assert rows[0][1] == "29" and read(os.path.join(out, "big")) == data[:100]
    out, rows = extract_raw(work, archive, "--limit", "1000")
    assert rows[0][1] == "0" and read(os.path.join(out, "big")) == data


@pytest.mark.parametrize("method", [b"-lh2-", b"-lh3-"])
def test_bomb_stops_at_the_limit(work, method):
    # 287-byte matches behind one literal claim 4 GB
    symbols = [ord("b")] + [(287, 1)] * 8000
    packed = ENCODERS[method](symbols)
    archive = lzh_entry(b"bomb", packed, 0xFFFFFFFF, method=method, level=1, crc=0)
    out, rows = extract_raw(work, archive, "--limit", str(1 << 20))
    assert rows[0][1] == "29"
    assert read(os.path.join(out, "bomb")) == b"b" * (1 << 20)
