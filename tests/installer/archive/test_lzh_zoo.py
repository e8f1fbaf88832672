# archive-tool on LZH archives from jlha (checked against lhasa, Debian's LHA reader) and on
# streams from the test encoders of lzh_builders.py (each also checked with lhasa), and on
# ZOO archives written here and checked with unar.
import os
import random
import struct
import subprocess
import tempfile

import pytest

from format_cases import extract_each, extract_raw, extract_rows as extract, write
from lzh_builders import (Bits, crc16, header_sum, larc_encode, lh1_encode, lh_encode, lzh_entry,
                          zoo_archive, zoo_entry)
from test_archive_tool import read, run_tool, work  # noqa: F401 (fixture)

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
LZH_FIXTURES = ["%s-l%d.lzh" % (m, lv) for m in ("lh5", "lh0") for lv in (0, 1, 2)]
RND = random.Random(11)
TEXT = b"".join(RND.choice([b"alpha ", b"beta ", b"gamma\n", bytes([RND.getrandbits(8)])])
                for _ in range(12000))


def reader_rows(fixture):
    with open(os.path.join(FIXTURES, fixture + ".reader")) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def md5(data):
    import hashlib
    return hashlib.md5(data).hexdigest()


def lhasa_extract(work, data):
    """What lhasa extracts from an archive: {name: bytes}."""
    d = tempfile.mkdtemp(prefix="lhasa-", dir=work)
    path = write(os.path.join(d, "in.lzh"), data)
    out = os.path.join(d, "out")
    os.makedirs(out)
    subprocess.run(["lhasa", "xq", path], cwd=out, capture_output=True, timeout=60)
    got = {}
    for folder, _, files in os.walk(out):
        for name in files:
            full = os.path.join(folder, name)
            got[os.path.relpath(full, out)] = read(full)
    return got


def one(name, data, method=b"-lh5-", level=1, packed=None, **kw):
    if packed is None:
        packed = {b"-lh5-": lambda d: lh_encode(d, 13), b"-lh4-": lambda d: lh_encode(d, 12),
                  b"-lh1-": lh1_encode,
                  b"-lzs-": lambda d: larc_encode(d, False),
                  b"-lz5-": lambda d: larc_encode(d, True)}.get(method, lambda d: d)(data)
    kw.setdefault("crc", crc16(data))
    return lzh_entry(name, packed, len(data), method=method, level=level, **kw)


# ---- LZH ----

@pytest.mark.parametrize("fixture", LZH_FIXTURES)
def test_jlha_archives_extract_like_lhasa(work, fixture):
    path = os.path.join(FIXTURES, fixture)
    assert run_tool("type", path).stdout.strip() == "9"
    out, rows = extract(work, path)
    assert all(r[4] == "0" for r in rows), rows
    for name, digest in reader_rows(fixture):
        assert md5(read(os.path.join(out, name))) == digest, name
    assert sorted(r[3].replace("\\x5c", "/") for r in rows) == sorted(
        n for n, _ in reader_rows(fixture))


@pytest.mark.parametrize("method", [b"-lh5-", b"-lh4-", b"-lh1-", b"-lzs-", b"-lz5-", b"-lz4-",
                                    b"-lh0-"])
@pytest.mark.parametrize("level", [0, 1, 2])
def test_methods_and_levels_give_lhasas_bytes(work, method, level):
    samples = [TEXT, b"a" * 9000, b"x", bytes(range(256)) * 40]
    if method == b"-lh1-":  # more than 0x8000 codes: the adaptive tree is rebuilt
        samples.append(random.Random(12).randbytes(40000))
    data = b"".join(one(b"f%d" % i, s, method, level) for i, s in enumerate(samples))
    theirs = lhasa_extract(work, data)
    out, rows = extract_raw(work, data)
    assert [c for _, c in rows] == ["0"] * len(samples)
    for i, s in enumerate(samples):
        assert theirs["f%d" % i] == s
        assert read(os.path.join(out, "f%d" % i)) == s


def test_lz5_starts_from_its_fixed_text(work):
    # matches into the initial text: the value runs, the ramps, the zeros and the blanks
    symbols = [(18, p) for p in (0, 13 * 77, 3328, 3600, 3850, 3990, 4080)] + [65, (18, 4078)]
    packed = larc_encode(b"", True, symbols=symbols)
    size = 18 * 8 + 1
    out, rows = extract_raw(work, lzh_entry(b"t", packed, size, method=b"-lz5-", level=0,
                                            base_len=20))
    ours = read(os.path.join(out, "t"))
    assert rows[0][1] == "0" and len(ours) == size
    # lhasa checks the CRC-16: give it ours
    theirs = lhasa_extract(work, lzh_entry(b"t", packed, size, method=b"-lz5-", crc=crc16(ours)))
    assert theirs["t"] == ours


def test_level1_directory_extension_joins_the_name(work):
    data = one(b"a.txt", TEXT, dirname=b"dir\xffsub\xff")
    out, rows = extract_raw(work, data)
    assert rows == [(b"dir/sub/a.txt", "0")]
    assert read(os.path.join(out, "dir", "sub", "a.txt")) == TEXT


@pytest.mark.parametrize("level,dirname,name", [
    (1, b"\xff".join([b"d" * 200] * 5) + b"\xff", b"f" * 100),   # folder and name too long
    (2, b"\xff".join([b"d" * 200] * 6) + b"\xff", b"f"),         # folder alone too long
])
def test_a_name_longer_than_the_library_holds_is_never_written_cut(work, level, dirname, name):
    # the entry fails; no file lands under a part of its name, at the top or anywhere
    data = one(name, b"payload", b"-lh0-", level, dirname=dirname)
    out, rows = extract_raw(work, data)
    assert [code for _, code in rows] == ["5"], rows
    assert os.listdir(out) == []


def test_level2_header_crc_mismatch_is_reported(work):
    # a name byte of jlha's first level-2 header changed, its header CRC-16 kept: lhasa stops
    # there; the entry is written (as with a wrong level-0/1 header sum) and reported
    data = read(os.path.join(FIXTURES, "lh0-l2.lzh"))
    at = data.index(b"f0")
    bad = data[:at] + b"g" + data[at + 1:]
    assert lhasa_extract(work, data) and "g0" not in lhasa_extract(work, bad)
    out, rows = extract_raw(work, bad)
    assert rows[0] == (b"g0", "14") and all(code == "0" for _, code in rows[1:]), rows
    out, rows = extract_raw(work, data)
    assert rows and all(code == "0" for _, code in rows), rows


def unix(mode):
    return {"mode": mode, "os_id": b"U"}


@pytest.mark.parametrize("case,entry,code,written", [
    ("wrong header checksum", dict(level=0, bad_sum=True), "14", True),
    ("wrong CRC-16", dict(crc=1), "16", True),
    ("header without a CRC", dict(level=0, base_len=20, crc=1), "0", True),
    ("header with a CRC only", dict(level=0, base_len=22, crc=1), "16", True),
    ("method -lh6-", dict(method=b"-lh6-", packed=b"\0" * 50), "10", False),
    ("method -lhd- of a plain header", dict(method=b"-lhd-", packed=b""), "10", False),
    ("UNIX symbolic link", dict(level=1, **unix(0o120777)), "8", False),
    ("level-0 UNIX directory", dict(level=0, mode=0o40755, packed=b""), "0", False),
    ("level-2 UNIX directory", dict(level=2, packed=b"", **unix(0o40755)), "0", False),
    ("level-2 mode of another system", dict(level=2, mode=0o40755), "0", True),
])
def test_header_cases(work, case, entry, code, written):
    data = one(b"e", TEXT, **entry)
    out, rows = extract_raw(work, data, "--type", "9")
    assert rows[0][1] == code, case
    path = os.path.join(out, "e")
    if written:
        assert read(path) == TEXT, case
    elif case.endswith("directory"):
        assert os.path.isdir(path)
    else:
        assert not os.path.exists(path), case


@pytest.mark.parametrize("base_len", [20, None], ids=["no CRC", "CRC"])
def test_name_longer_than_its_header_is_shown_only_to_the_header_end(work, base_len):
    # the name-length byte says 40, the header holds 3 name bytes: the bytes after the header
    # (the entry's data) are not taken into its name, the header is refused, the next entry
    # still lists and extracts
    first = bytearray(lzh_entry(b"abc", b"SECRET-DATA-BYTES" * 4, 68, method=b"-lh0-",
                                level=0, base_len=base_len, crc=0x4241))
    first[21] = 40
    first[1] = header_sum(first[2:2 + first[0]])
    second = one(b"next", TEXT, method=b"-lh0-", level=0)
    out, rows = extract_raw(work, bytes(first) + second, "--type", "9")
    # with a CRC the header's last two bytes ("AB") are read as the name's end
    assert rows == [(b"abc" if base_len == 20 else b"abcAB", "19"), (b"next", "0")]
    assert read(os.path.join(out, "next")) == TEXT


@pytest.mark.parametrize("method", [b"-lh0-", b"-lz4-"])
@pytest.mark.parametrize("level,base_len", [(0, 20), (0, None), (1, None), (2, None)],
                         ids=["level 0 without CRC", "level 0", "level 1", "level 2"])
def test_stored_entry_larger_than_its_data_stops_at_its_data(work, method, level, base_len):
    # the original size says 40 bytes, the entry holds 12: the copy never reads on into the
    # next header and its data (without a CRC-16 nothing would notice); the data end early (3)
    first = lzh_entry(b"a", b"hello, world", 40, method=method, level=level,
                      base_len=base_len, crc=crc16(b"hello, world"))
    second = one(b"b", b"second entry's bytes", method=b"-lh0-", level=level)
    out, rows = extract_raw(work, first + second, "--type", "9")
    assert rows == [(b"a", "3"), (b"b", "0")]
    assert read(os.path.join(out, "a")) == b"hello, world"
    assert read(os.path.join(out, "b")) == b"second entry's bytes"


@pytest.mark.parametrize("fixture", ["lh5-l0.lzh", "lh5-l1.lzh", "lh5-l2.lzh"])
def test_damaged_header_midway_is_reported_not_taken_for_the_end(work, fixture):
    # jlha's archive with the method of its third header damaged: the listing must not end
    # there as if the archive held two files; one entry stands for the damage (19)
    data = bytearray(read(os.path.join(FIXTURES, fixture)))
    third = [i for i in range(len(data)) if data[i:i + 3] == b"-lh"][2]
    data[third + 1] = ord("Q")
    out, rows = extract_raw(work, bytes(data), "--type", "9")
    assert rows == [(b"f0", "0"), (b"f511", "0"), (b"unknown2", "19")]
    # the end-of-archive byte, a file that just ends, and 0x1A padding are sound ends
    sound = read(os.path.join(FIXTURES, fixture))
    end = sound.rindex(b"\0")
    for tail in (sound, sound[:end], sound[:end] + b"\x1a" * 128):
        out, rows = extract_raw(work, tail, "--type", "9")
        assert [r[1] for r in rows] == ["0"] * (4 if fixture == "lh5-l0.lzh" else 5)


@pytest.mark.parametrize("level", [0, 1])
def test_first_header_with_a_wrong_checksum_is_not_passed_over(work, level):
    # an archive that starts with a header: the start search must not skip that header for
    # a later one whose checksum matches (the first file would go missing unreported)
    small = b"small entries, both within the bytes the search reads\n"
    data = one(b"e", small, level=level, bad_sum=True) + one(b"next", small, level=level)
    out, rows = extract_raw(work, data, "--type", "9")
    assert rows == [(b"e", "14"), (b"next", "0")]
    assert read(os.path.join(out, "e")) == small and read(os.path.join(out, "next")) == small


def block_stream(c, p, count, blocks=1):
    """Blocks whose tables have one code each: every symbol is c, read with no bits."""
    bits = Bits()
    for _ in range(blocks):
        bits.put(count, 16)
        bits.put(0, 5), bits.put(0, 5)  # code-length table: one code
        bits.put(0, 9), bits.put(c, 9)  # literals and lengths: one code
        bits.put(0, 4), bits.put(p, 4)  # positions: one code
    return bits.done()


@pytest.mark.parametrize("case,packed,size,code", [
    ("end block before the size", lh_encode(TEXT[:500], 13, end_block=True), 600, "11"),
    ("data cut short", lh_encode(TEXT, 13)[:100], len(TEXT), "11 17"),
    ("length table over 16", b"\x00\x10\x9f\xff\xff\xff" + b"\0" * 20, 100, "17"),
    ("code lengths that over-fill the code space", b"\x00\x10\x19\x24" + b"\0" * 30, 100,
     "17"),
    ("one code per table", block_stream(ord("z"), 0, 300), 300, "0"),
])
def test_block_damage_ends_with_codes(work, case, packed, size, code):
    data = lzh_entry(b"d", packed, size, level=1, crc=crc16(b"z" * 300))
    _, rows = extract_raw(work, data)
    assert rows[0][1] in code.split(), case


def test_self_extractor_lists_from_its_first_header(work):
    stub = bytearray(1234)
    stub[0:2] = b"MZ"
    stub[36:41] = b"LHA's"
    stub[600:607] = b"-lh5-\0\0"  # a false candidate: its checksum does not match
    arc = one(b"inner.txt", TEXT)
    path = write(os.path.join(work, "setup.exe"), bytes(stub) + arc)
    assert run_tool("type", path).stdout.strip() == "10"
    out, rows = extract(work, path)
    assert [(r[3], r[4]) for r in rows] == [("inner.txt", "0")]
    assert read(os.path.join(out, "inner.txt")) == TEXT


@pytest.mark.parametrize("method", [b"-lh5-", b"-lh0-", b"-lz5-"])
def test_size_limit_cuts_at_the_limit(work, method):
    data = one(b"big", TEXT[:1000], method)
    out, rows = extract_raw(work, data, "--limit", "100")
    assert rows[0][1] == "29" and read(os.path.join(out, "big")) == TEXT[:100]
    out, rows = extract_raw(work, data, "--limit", "1000")
    assert rows[0][1] == "0" and read(os.path.join(out, "big")) == TEXT[:1000]


def test_bomb_stops_at_the_limit(work):
    # one block of 65535 matches of 256 bytes claims 4 GB in a few bytes
    packed = block_stream(509, 0, 65535, blocks=300)
    data = lzh_entry(b"bomb", packed, 0xFFFFFFFF, level=1, crc=0)
    out, rows = extract_raw(work, data, "--limit", str(16 << 20))
    assert rows[0][1] == "29"
    assert os.path.getsize(os.path.join(out, "bomb")) == 16 << 20


@pytest.mark.parametrize("name,dirname,landed", [
    (b"../../x", None, "x"),
    (b"/abs/x", None, "abs/x"),
    (b"C:\\t\\x", None, "t/x"),
    (b"..\\..\\x", None, "x"),
    (b"x", b"..\xff..\xff", "x"),
    (b"x", b"\\abs\\", "abs/x"),
])
def test_hostile_names_stay_below(work, name, dirname, landed):
    level = 1 if dirname is not None else 0
    data = one(name, b"payload", b"-lh0-", level, dirname=dirname)
    out, rows = extract_raw(work, data)
    assert rows[0][1] == "0"
    assert read(os.path.join(out, landed)) == b"payload"
    base = os.path.dirname(out)
    for folder, _, files in os.walk(os.path.dirname(base)):
        for f in files:
            full = os.path.join(folder, f)
            if read(full) == b"payload":
                assert full.startswith(out + os.sep), full


def test_damaged_and_truncated_archives_end_with_codes(work):
    rnd = random.Random(5)
    cases = []
    for fixture in ("lh5-l0.lzh", "lh5-l1.lzh", "lh5-l2.lzh"):
        data = read(os.path.join(FIXTURES, fixture))
        for i in range(25):
            damaged = bytearray(data)
            for _ in range(8):
                damaged[rnd.randrange(len(damaged))] = rnd.randrange(256)
            cases.append(bytes(damaged))
        cases += [data[:cut] for cut in (5, 21, 40, len(data) // 2, len(data) - 3)]
    extract_each(work, cases, "--type", "9", ok=(0, 1, 3))
    garbage = [b"\x30\x00-lh5-" + bytes(rnd.getrandbits(8) for _ in range(3000))
               for i in range(20)]
    extract_each(work, garbage, "--type", "10", ok=(0, 1, 3))


# ---- ZOO ----

def unar_extract(work, data):
    """What unar extracts from a ZOO archive: {upper-case name: bytes}."""
    d = tempfile.mkdtemp(prefix="unar-", dir=work)
    path = write(os.path.join(d, "in.zoo"), data)
    out = os.path.join(d, "out")
    subprocess.run(["unar", "-q", "-o", out, path], capture_output=True, timeout=60)
    got = {}
    for folder, _, files in os.walk(out):
        for name in files:
            got[name.upper()] = read(os.path.join(folder, name))
    return got


def jlha_streams():
    """(name, size, "-lh5-" stream) of each compressed entry of the level-0 jlha fixture."""
    data, pos, out = read(os.path.join(FIXTURES, "lh5-l0.lzh")), 0, []
    while pos + 22 < len(data) and data[pos] != 0:
        size, method = data[pos], data[pos + 2:pos + 7]
        packed, original = struct.unpack("<II", data[pos + 7:pos + 15])
        name = data[pos + 22:pos + 22 + data[pos + 21]]
        start = pos + 2 + size
        if method == b"-lh5-":
            out.append((name, original, data[start:start + packed]))
        pos = start + packed
    return out


def zoo_rows(work, data, *extra, ok=(0, 1)):
    out, rows = extract_raw(work, data, *extra, ok=ok)
    return out, [(n.decode(), c) for n, c in rows]


def test_zoo_entries_give_unars_bytes(work):
    entries = [zoo_entry(b"STORED.TXT", TEXT[:5000], 0), zoo_entry(b"LZW.TXT", TEXT, 1),
               zoo_entry(b"RUN.BIN", b"a" * 70000, 1), zoo_entry(b"LH5.TXT", TEXT, 2),
               zoo_entry(b"EMPTY", b"", 0)]
    # method 2 entries carrying jlha's own "-lh5-" streams, whose bytes lhasa recorded
    digests = dict(reader_rows("lh5-l0.lzh"))
    for name, size, stream in jlha_streams():
        content = "".join(str(i) for i in range(1, 1001)).encode()[:size]
        assert md5(content) == digests[name.decode()]
        entries.append((name.upper() + b".J", 2, content, stream, {"version": (2, 1)}))
    assert len(entries) == 8
    data = zoo_archive(entries)
    path = write(os.path.join(work, "a.zoo"), data)
    assert run_tool("type", path).stdout.strip() == "13"
    theirs = unar_extract(work, data)
    out, rows = zoo_rows(work, data)
    assert rows == [(e[0].decode(), "0") for e in entries]
    for name, _, content, _, _ in entries:
        assert read(os.path.join(out, name.decode())) == content, name
        assert theirs.get(name.decode(), b"") == content, name


def three():
    return [zoo_entry(b"A.TXT", TEXT[:3000], 0), zoo_entry(b"B.TXT", TEXT[:4000], 1),
            zoo_entry(b"C.TXT", TEXT[:5000], 2)]


def test_zoo_directory_that_loops_lists_each_entry_once(work):
    # the last entry points back to the first, and the first's link points into its own
    # data: the search for the next tag finds the second entry
    def links(i, offsets):
        return {0: offsets[1] - 20, 2: offsets[0]}.get(i, offsets[i + 1])
    data = zoo_archive(three(), links=links)
    out, rows = zoo_rows(work, data)
    assert [n for n, _ in rows] == ["A.TXT", "B.TXT", "C.TXT"]
    assert rows[0][1] == rows[1][1] == "0"
    assert read(os.path.join(out, "A.TXT")) == TEXT[:3000]
    assert read(os.path.join(out, "B.TXT")) == TEXT[:4000]


def test_zoo_stored_size_past_the_next_entry_is_cut_there(work):
    data = zoo_archive(three(), stored=lambda i, n: n + 500 if i == 0 else n)
    listed = entries_of(run_tool("list", write(os.path.join(work, "c.zoo"), data)).stdout)
    assert listed[0] == ("A.TXT", 3000)
    out, rows = zoo_rows(work, data)
    assert all(c == "0" for _, c in rows)
    assert read(os.path.join(out, "A.TXT")) == TEXT[:3000]


def test_zoo_stored_entry_cut_short_by_the_repair_reports_damage(work):
    # the stored size passes the next entry, which leaves fewer bytes than the original size
    first = zoo_entry(b"A.TXT", TEXT[:3000], 0)
    data = zoo_archive([first[:3] + (first[3][:2000], {"original": 3000})] + three()[1:],
                       stored=lambda i, n: 3000 if i == 0 else n)
    out, rows = zoo_rows(work, data)
    assert rows == [("A.TXT", "11"), ("B.TXT", "0"), ("C.TXT", "0")]
    assert read(os.path.join(out, "A.TXT")) == TEXT[:2000]


def test_zoo_directory_cut_or_lost_midway_is_reported_not_taken_for_the_end(work):
    # the archive cut inside the second directory entry, or that entry's tag gone with no
    # other after it: one entry stands for the damage (8) instead of a shorter listing
    good = zoo_archive(three())
    tag = bytes.fromhex("dca7c4fd")
    dirs = [i for i in range(len(good)) if good[i:i + 4] == tag][1:]
    no_tags = bytearray(good)
    for at in dirs[1:]:
        no_tags[at] ^= 0xFF
    for data in (good[:dirs[1] + 20], bytes(no_tags)):
        out, rows = zoo_rows(work, data, "--type", "13")
        assert rows == [("A.TXT", "0"), ("unknown1", "8")]
        assert read(os.path.join(out, "A.TXT")) == TEXT[:3000]


def entries_of(stdout):
    return [(f[6], int(f[3])) for f in (line.split("\t") for line in stdout.splitlines())]


@pytest.mark.parametrize("case,extra,code", [
    ("version 2.2", {"version": (2, 2)}, "18"),
    ("version 3.0", {"version": (3, 0)}, "18"),
    ("version 2.1", {"version": (2, 1)}, "0"),
    ("deleted", {"deleted": 1}, "0"),
])
def test_zoo_versions_and_flags(work, case, extra, code):
    data = zoo_archive([zoo_entry(b"V.TXT", TEXT[:2000], 1, **extra)])
    out, rows = zoo_rows(work, data)
    assert rows == [("V.TXT", code)], case
    if code == "0":
        assert read(os.path.join(out, "V.TXT")) == TEXT[:2000]


@pytest.mark.parametrize("method", [0, 1, 2])
def test_zoo_wrong_crc_is_a_crc_error_like_lsar(work, method):
    # the entry's CRC-16 is of other data: the file is written whole, as with other CRC
    # errors, but never reported as extracted; the next entry is sound
    name, method, content, packed, extra = zoo_entry(b"W.TXT", TEXT[:2000], method)
    data = zoo_archive([(name, method, content + b"!", packed, extra),
                        zoo_entry(b"OK.TXT", TEXT[:300], method)])
    data = data.replace(struct.pack("<I", 2001), struct.pack("<I", 2000), 1)
    out, rows = zoo_rows(work, data)
    assert rows == [("W.TXT", "16"), ("OK.TXT", "0")]
    assert read(os.path.join(out, "W.TXT")) == TEXT[:2000]
    assert read(os.path.join(out, "OK.TXT")) == TEXT[:300]
    path = write(os.path.join(work, "w%d.zoo" % method), data)
    said = subprocess.run(["lsar", "-t", path], capture_output=True, text=True, timeout=60)
    assert said.returncode != 0 and "W.TXT" in said.stdout, said


@pytest.mark.parametrize("method,size,limit,code,written", [
    (0, 100, 10, "29", 10),
    (0, 20000, 10, "29", 10),
    (0, 20000, 20000, "0", 20000),
    (1, 100, 10, "29", 10),
    (1, 20000, 9000, "29", 9000),
    (2, 20000, 9000, "29", 9000),
    (2, 20000, 20000, "0", 20000),
])
def test_zoo_size_limit_cuts_at_the_limit(work, method, size, limit, code, written):
    data = zoo_archive([zoo_entry(b"L.BIN", TEXT[:size], method)])
    out, rows = zoo_rows(work, data, "--limit", str(limit))
    assert rows == [("L.BIN", code)]
    assert read(os.path.join(out, "L.BIN")) == TEXT[:written]


def lzw_codes(codes):
    """Packs codes at 9 bits each (the width of a table that never grows past 511)."""
    acc, n, out = 0, 0, bytearray()
    for c in codes:
        acc |= c << n
        n += 9
        while n >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            n -= 8
    return bytes(out) + (bytes([acc]) if n else b"")


@pytest.mark.parametrize("case,packed,size,code", [
    ("code above the next free code", lzw_codes([65, 66, 300, 257]), 10, "17"),
    ("a table code first", lzw_codes([258, 257]), 10, "17"),
    ("a table code after a clear", lzw_codes([65, 256, 259, 257]), 10, "17"),
    ("no end code", lzw_codes([65, 66, 67]), 3, "11"),
    ("end before the size", lzw_codes([65, 66, 257]), 5, "11"),
    ("more bytes than the size", lzw_codes([65, 66, 258, 257]), 3, "11"),
    ("the code being defined", lzw_codes([65, 258, 257]), 3, "0"),
    ("block data ending early", lh_encode(b"x" * 100, 13, end_block=True), 200, "11"),
])
def test_zoo_damaged_data_ends_with_codes(work, case, packed, size, code):
    method = 2 if case.startswith("block") else 1
    # the entry's CRC-16 is of what a sound stream of that size decodes to
    content = b"AAA" if case == "the code being defined" else b"\0" * size
    data = zoo_archive([(b"D.BIN", method, content, packed, {})])
    out, rows = zoo_rows(work, data)
    assert rows == [("D.BIN", code)], case
    if case == "the code being defined":
        assert read(os.path.join(out, "D.BIN")) == b"AAA"


def test_zoo_bomb_stops_at_the_limit(work):
    packed = block_stream(509, 0, 65535, blocks=300)
    data = zoo_archive([(b"BOMB", 2, b"", packed, {"original": 0xFFFFFFFF})])
    out, rows = zoo_rows(work, data, "--limit", str(16 << 20))
    assert rows == [("BOMB", "29")]
    assert os.path.getsize(os.path.join(out, "BOMB")) == 16 << 20


@pytest.mark.parametrize("name,landed", [
    (b"../../x", "x"), (b"/etc/x", "etc/x"), (b"C:\\X.TXT", "X.TXT"), (b"..\\..\\x", "x"),
])
def test_zoo_hostile_names_stay_below(work, name, landed):
    data = zoo_archive([zoo_entry(name, b"payload", 0)])
    out, rows = zoo_rows(work, data)
    assert rows[0][1] == "0"
    assert read(os.path.join(out, landed)) == b"payload"
    for folder, _, files in os.walk(os.path.dirname(os.path.dirname(out))):
        for f in files:
            full = os.path.join(folder, f)
            if read(full) == b"payload":
                assert full.startswith(out + os.sep), full


def test_zoo_damaged_and_truncated_archives_end_with_codes(work):
    good = zoo_archive(three())
    rnd = random.Random(9)
    cases = []
    for i in range(40):
        damaged = bytearray(good)
        for _ in range(6):
            damaged[rnd.randrange(len(damaged))] = rnd.randrange(256)
        cases.append(bytes(damaged))
    cases += [good[:cut] for cut in (10, 40, 60, 100, len(good) // 2, len(good) - 20)]
    extract_each(work, cases, "--type", "13", ok=(0, 1, 3))


def lhasa_names(path):
    """The names lhasa lists, in archive order."""
    lines = subprocess.run(["lhasa", "l", path], capture_output=True, text=True, check=True,
                           timeout=60).stdout.splitlines()
    dashes = [i for i, line in enumerate(lines) if line.startswith("----------")]
    return [line.split()[-1] for line in lines[dashes[0] + 1:dashes[1]]]


@pytest.mark.parametrize("level", [1, 2])
def test_jlha_folder_entries_list_whole_like_lhasa(work, level):
    """Folder entries ("-lhd-", whose file-name extension holds its type only) neither end
    the listing nor fail extraction; every later entry is there."""
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "dir", "sub"))
    for name, data in (("dir/sub/inner.txt", b"inner\n"), ("f1", TEXT), ("zz", b"last\n")):
        write(os.path.join(src, name), data)
    path = os.path.join(work, "folders.lzh")
    subprocess.run(["jlha", "a%d" % level, path, "dir", "f1", "zz"], cwd=src, check=True,
                   capture_output=True, timeout=120)
    expected = lhasa_names(path)
    assert expected == ["dir/", "dir/sub/", "dir/sub/inner.txt", "f1", "zz"]
    out, rows = extract(work, path)
    assert [r[3] for r in rows] == expected
    assert [r[1] for r in rows] == ["dir", "dir", "file", "file", "file"]
    assert all(r[4] == "0" for r in rows), rows
    theirs = lhasa_extract(work, read(path))
    assert theirs == {n: read(os.path.join(out, n)) for n in theirs}
    assert sorted(theirs) == ["dir/sub/inner.txt", "f1", "zz"]
