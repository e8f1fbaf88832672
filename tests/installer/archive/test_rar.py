# archive-tool on RAR archives: the crafted fixtures (checked with unar and unrar-free when
# they were made) cover the methods; archives built here by rar_build cover the marker
# search, refusals, limits, the decoders' edge cases, filters, hostile names and damage.
import os
import random
import struct
import subprocess
import zlib

import pytest

from format_cases import extract_each, extract_raw, extract_rows, write
from rar_build import (ADD_ONE, archive, block, file_header, filter_definition, main_header,
                       rar20_stream, rar29_stream, stored, vm_program, MARKER)
from rar_fixtures import TEXT, pe32_stub
from test_archive_tool import read, run_tool, work  # noqa: F401 (fixture)

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def put(work, name, data):
    return write(os.path.join(work, name), data)


def codes(rows):
    return [(r[3], r[4]) for r in rows]


def lz29(data_ops, unp_size=None, unp_ver=29, name="e.bin", flags=0):
    packed, data, _ = rar29_stream(data_ops)
    size = len(data) if unp_size is None else unp_size
    return file_header(name, packed, size, unp_ver=unp_ver, method=0x33, flags=flags,
                       data_crc_of=data[:size]), data


def lits(text):
    return [("lit", b) for b in text]


# ---- marker search and detection ----

@pytest.mark.parametrize("junk,listed", [(0, True), (20, True), (25, True), (30, False)])
def test_marker_within_the_first_bytes(work, junk, listed):
    path = put(work, "j.rar", archive([stored("a.txt", b"abc")], prefix=b"J" * junk))
    _, rows = extract_rows(work, path, "--type", "20")
    assert codes(rows) == ([("a.txt", "0")] if listed else [])


def test_detection_and_rar5_marker(work):
    assert run_tool("type", put(work, "a.rar", archive([stored("a", b"x")]))).stdout.strip() == "20"
    rar5 = b"Rar!\x1a\x07\x01\x00" + b"\x00" * 64
    path = put(work, "five.rar", rar5)
    _, rows = extract_rows(work, path, "--type", "20")
    assert rows == []
    for sfx in ("rar-sfx.exe", "rar-sfx-messages.exe"):
        assert run_tool("type", os.path.join(FIXTURES, sfx)).stdout.strip() == "21"


def test_messages_block_is_searched_only_within_its_first_bytes(work):
    inner = archive([stored("a.txt", b"abc")])
    for filler, listed in ((4000, True), (4100, False)):
        data = pe32_stub() + b"***messages***" + b"m" * (filler - 14) + inner
        _, rows = extract_rows(work, put(work, "m.exe", data), "--type", "21")
        assert codes(rows) == ([("a.txt", "0")] if listed else [])


# ---- stored entries, sizes, names, limits ----

def test_stored_entries_and_sizes(work):
    entries = [stored("empty", b""), stored("dir\\sub.txt", b"sub")]
    out, rows = extract_rows(work, put(work, "s.rar", archive(entries)))
    assert [(r[1], r[2], r[4]) for r in rows] == [("file", 0, "0"), ("file", 3, "0")]
    assert read(os.path.join(out, "empty")) == b""
    assert read(os.path.join(out, "dir", "sub.txt")) == b"sub"
    long_name = ("n" * 99 + "/") * 20
    listed = run_tool("list", put(work, "n.rar", archive([stored(long_name, b"x")])))
    assert listed.stdout.rstrip("\n").split("\t")[6] == long_name[:1023]


def test_directory_header_makes_a_directory(work):
    d = file_header("folder", b"", 0, flags=0x00E0)
    out, rows = extract_rows(work, put(work, "d.rar", archive([d, stored("folder\\f", b"f")])))
    assert codes(rows) == [("folder", "0"), ("folder\\x5cf", "0")]
    assert read(os.path.join(out, "folder", "f")) == b"f"


def test_cut_stored_data_gives_7_with_what_was_there(work):
    whole = archive([stored("a.txt", TEXT[:4000])], end=False)
    out, rows = extract_rows(work, put(work, "cut.rar", whole[:-1000]))
    assert codes(rows) == [("a.txt", "7")]
    assert read(os.path.join(out, "a.txt")) == TEXT[:3000]


@pytest.mark.parametrize("solid", [False, True])
def test_size_limit_on_stored_entries(work, solid):
    entries = [stored("a.txt", TEXT[:4000]),
               stored("b.txt", TEXT[:4000][::-1], flags=0x10 if solid else 0)]
    path = put(work, "l.rar", archive(entries, main_flags=0x08 if solid else 0))
    out, rows = extract_rows(work, path, "--limit", "1000")
    assert codes(rows) == [("a.txt", "29"), ("b.txt", "29")]
    assert read(os.path.join(out, "a.txt")) == TEXT[:1000]
    assert read(os.path.join(out, "b.txt")) == TEXT[:4000][::-1][:1000]


# ---- refusals ----

def test_encrypted_headers_list_one_entry(work):
    path = put(work, "eh.rar", archive([stored("a.txt", b"secret")], main_flags=0x0080))
    _, rows = extract_rows(work, path)
    assert [(r[3], r[4]) for r in rows] == [("unknown0", "6")]
    listed = run_tool("list", path).stdout.split("\t")
    assert listed[5] == "1"


def test_refusals_by_flags_and_versions(work):
    packed20, data20 = rar20_stream([("lz", lits(b"old method ") + [("match", 20, 11)])])
    packed29, data29, _ = rar29_stream(lits(b"new method ") + [("match", 20, 11), ("end", False)])
    entries = [
        stored("v40.txt", b"x", unp_ver=40),
        stored("enc.txt", b"x", flags=0x0004),
        stored("v12.txt", b"x", unp_ver=12),
        file_header("v36.txt", packed29, len(data29), unp_ver=36, method=0x33,
                    data_crc_of=data29),
        file_header("v28.txt", packed20, len(data20), unp_ver=28, method=0x33,
                    data_crc_of=data20),
        stored("split.txt", b"x", flags=0x0002),
        stored("after.txt", b"after"),
    ]
    out, rows = extract_rows(work, put(work, "r.rar", archive(entries)))
    assert codes(rows) == [("v40.txt", "18"), ("enc.txt", "9"), ("v12.txt", "18"),
                           ("v36.txt", "0"), ("v28.txt", "0"), ("split.txt", "28"),
                           ("after.txt", "0")]
    assert read(os.path.join(out, "v36.txt")) == data29
    assert read(os.path.join(out, "v28.txt")) == data20


def test_split_entry_in_a_solid_archive_loses_the_rest(work):
    entries = [stored("a.txt", b"a"), stored("b.txt", b"b", flags=0x10 | 0x02),
               stored("c.txt", b"c", flags=0x10)]
    _, rows = extract_rows(work, put(work, "sp.rar", archive(entries, main_flags=0x08)))
    assert codes(rows) == [("a.txt", "0"), ("b.txt", "28"), ("c.txt", "31")]


def old_comment(text):
    """An old-style comment block (0x75) as RAR writes it: its header CRC covers the 13
    fixed bytes, not the stored comment after them."""
    fixed = struct.pack("<BHHHBBH", 0x75, 0, 13 + len(text), len(text), 20, 0x30,
                        zlib.crc32(text) & 0xFFFF)
    return struct.pack("<H", zlib.crc32(fixed) & 0xFFFF) + fixed + text


def test_old_style_blocks_are_passed_over(work):
    # a sub-block with its data, a comment, and an authenticity block whose CRC RAR leaves
    # unset (it carries no added data)
    sub = block(0x77, 0x8000, (3).to_bytes(4, "little"), b"abc")
    av = bytes([0x34, 0x12, 0x76, 0, 0, 11, 0]) + b"\x14\x30\x00\x00"
    path = put(work, "sub.rar", archive([sub, stored("a.txt", b"a"), old_comment(b"note"), av,
                                         stored("b.txt", b"b")]))
    _, rows = extract_rows(work, path)
    assert codes(rows) == [("a.txt", "0"), ("b.txt", "0")]


# ---- decoders ----

def test_rar29_output_is_cut_at_the_declared_size(work):
    header, data = lz29(lits(b"0123456789") + [("match", 200, 10), ("end", False)], unp_size=50)
    out, rows = extract_rows(work, put(work, "cut29.rar", archive([header])))
    assert codes(rows) == [("e.bin", "0")]
    assert read(os.path.join(out, "e.bin")) == data[:50]


def test_rar29_entry_that_ends_early_gives_11(work):
    header, data = lz29(lits(b"0123456789") + [("end", False)], unp_size=100)
    out, rows = extract_rows(work, put(work, "short29.rar", archive([header])))
    assert codes(rows) == [("e.bin", "11")]
    assert read(os.path.join(out, "e.bin")) == data


def test_rar29_packed_size_zero_gives_2(work):
    header = file_header("e.bin", b"", 10, unp_ver=29, method=0x33)
    _, rows = extract_rows(work, put(work, "z.rar", archive([header])))
    assert codes(rows) == [("e.bin", "2")]


def test_rar20_match_past_the_size_keeps_the_earlier_pieces(work):
    # 1.2 MB of one byte: the window is written once when it wraps, then the last match would
    # pass the declared size
    ops = [("lit", 0x61), ("match", 258, 1)] + [("last",)] * 4800
    packed, data = rar20_stream([("lz", ops)])
    declared = len(data) - 100
    path = put(work, "m20.rar", archive([file_header("a.bin", packed, declared, unp_ver=20,
                                                     method=0x33)]))
    out, rows = extract_rows(work, path)
    assert codes(rows) == [("a.bin", "11")]
    got = read(os.path.join(out, "a.bin"))
    assert 1000000 < len(got) < declared and got == b"a" * len(got)


def test_rar20_input_that_ends_early_gives_11(work):
    packed, data = rar20_stream([("lz", lits(b"abcdefgh") * 20)])
    path = put(work, "e20.rar", archive([file_header("a.bin", packed[:20], len(data),
                                                     unp_ver=20, method=0x33)]))
    _, rows = extract_rows(work, path)
    assert codes(rows) == [("a.bin", "11")]


@pytest.mark.parametrize("ver", [20, 29])
def test_huge_declared_size_stops_at_the_limit(work, ver):
    ops = [("lit", 0x61), ("match", 258, 1)] + [("last",)] * 70000
    if ver == 20:
        packed, _ = rar20_stream([("lz", ops)])
    else:
        packed, _, _ = rar29_stream(ops)
    path = put(work, "bomb.rar", archive([file_header("b.bin", packed, 0xFFFFFFFF,
                                                      unp_ver=ver, method=0x33)]))
    out, rows = extract_rows(work, path, "--limit", str(16 << 20))
    assert codes(rows) == [("b.bin", "29")]
    assert os.path.getsize(os.path.join(out, "b.bin")) == 16 << 20


def test_solid_rar29_entries_share_their_window(work):
    out, rows = extract_rows(work, os.path.join(FIXTURES, "rar29-solid.rar"), "--limit", "750")
    # the limit bounds what is written of each entry; the chain still decodes whole
    assert [c for _, c in codes(rows)] == ["0", "0", "29", "0", "29"]
    assert read(os.path.join(out, "c3.txt")) == TEXT[200:900]


# ---- filters ----

def filtered(work, payload, definitions, name="f.rar", written=None):
    """written: the bytes the entry's stored CRC-32 is of (the payload when not given)."""
    ops = []
    for flags, body in definitions:
        ops.append(("filter", flags, body))
    ops += lits(payload) + [("end", False)]
    packed, _, _ = rar29_stream(ops)
    path = put(work, name, archive([file_header("f.bin", packed, len(payload), unp_ver=29,
                                                method=0x33,
                                                data_crc_of=payload if written is None
                                                else written)]))
    out, rows = extract_rows(work, path)
    f = os.path.join(out, "f.bin")
    return codes(rows), read(f) if os.path.exists(f) else None


def test_interpreted_filter_and_bad_checksum(work):
    payload = bytes(range(200))
    program = vm_program(ADD_ONE)
    good = filter_definition(0xA0, number=0, start=0, length=200, code=program)
    plus_one = bytes(b + 1 for b in payload)
    assert filtered(work, payload, [good], written=plus_one) == ([("f.bin", "0")], plus_one)
    bad = bytes([program[0] ^ 1]) + program[1:]
    wrong = filter_definition(0xA0, number=0, start=0, length=200, code=bad)
    assert filtered(work, payload, [wrong]) == ([("f.bin", "0")], payload)


def test_filter_used_again_on_two_blocks(work):
    payload = bytes(range(100)) * 2
    first = filter_definition(0xA0, number=0, start=0, length=100, code=vm_program(ADD_ONE))
    again = filter_definition(0x80, number=1, start=100)
    plus_one = bytes(b + 1 for b in payload)
    assert filtered(work, payload, [first, again], written=plus_one) == (
        [("f.bin", "0")], plus_one)


def test_program_looping_forever_is_stopped_and_disabled(work):
    loop = vm_program([("jmp", ("j", 0))])
    payload = bytes(range(64)) * 2
    first = filter_definition(0xA0, number=0, start=0, length=64, code=loop)
    again = filter_definition(0x80 | 0x20, number=1, start=64, length=64)
    (code,), got = filtered(work, payload, [first, again])
    assert code == ("f.bin", "0") and got == payload


def test_1026th_program_ends_the_entry(work):
    ret = vm_program([("ret",)])
    defs = [filter_definition(0xA0, number=i + 1 if i else 0, start=0, length=0, code=ret)
            for i in range(1026)]
    (code,), _ = filtered(work, b"payload", defs)
    assert code == ("f.bin", "11")


# ---- names and damage ----

@pytest.mark.parametrize("name,written_as", [
    (b"..\\..\\x", "x"),
    (b"a\\..\\..\\x", "a/x"),
    (b"\\abs\\x", "abs/x"),
    (b"C:\\temp\\a.txt", "temp/a.txt"),
    (b"/etc/x", "etc/x"),
    (b"./a/./b", "a/b"),
    (b"", "unknown0"),
])
def test_hostile_names_stay_below_the_destination(work, name, written_as):
    out, rows = extract_raw(work, archive([stored(name, b"payload")]))
    assert [c for _, c in rows] == ["0"]
    assert read(os.path.join(out, written_as)) == b"payload"
    for d, _, files in os.walk(os.path.dirname(out)):
        for f in files:
            p = os.path.join(d, f)
            assert read(p) != b"payload" or p.startswith(out + os.sep)


def test_a_name_longer_than_an_entry_holds_is_never_written_cut(work):
    # the two names share the 1023 bytes kept; written cut, the second would overwrite the
    # first under a name neither has. The "./" components, dropped from the output path, let
    # the part that fitted make a path that fits below the target
    folder = b".\\" * 40 + b"\\".join(b"d%02d" % i + b"x" * 62 for i in range(17))
    data = archive([stored(folder + b"\\first", b"first"), stored(folder + b"\\second", b"second"),
                    stored(b"top", b"top")])
    out, rows = extract_raw(work, data)
    assert [c for _, c in rows] == ["5", "5", "0"]
    assert [os.path.join(d, f) for d, _, files in os.walk(out) for f in files] == \
        [os.path.join(out, "top")]


def test_damaged_archives_end_with_codes(work):
    rnd = random.Random(5)
    originals = [read(os.path.join(FIXTURES, f)) for f in sorted(os.listdir(FIXTURES))
                 if f.startswith("rar") and not f.endswith(".reader")]
    cases = []
    for data in originals:
        cases += [data[:n] for n in range(0, len(data), max(1, len(data) // 23))]
        for _ in range(4):
            b = bytearray(data)
            for _ in range(6):
                b[rnd.randrange(len(b))] = rnd.getrandbits(8)
            cases.append(bytes(b))
    cases.append(MARKER + main_header() + bytes(rnd.getrandbits(8) for _ in range(3000)))
    # header sizes below 7, and sizes that wrap the block offset
    cases.append(MARKER + main_header() + bytes([0, 0, 0x74, 0, 0x80, 3, 0]) + b"\0" * 40)
    wrap = bytearray(stored("a", b"abc"))
    wrap[7:11] = (0xFFFFFFF0).to_bytes(4, "little")
    cases.append(MARKER + main_header() + bytes(wrap) + stored("b", b"b"))
    extract_each(work, cases, "--type", "20", ok=(0, 1, 3))


def test_crc_mismatch_is_a_crc_error_like_unar(work):
    """Stored and RAR 2.9 entries whose CRC-32 does not match what they decode to: the
    CRC error, the file left as written, the next entry sound; unar's tester says the same."""
    packed29, data29, _ = rar29_stream(lits(b"new method ") + [("match", 20, 11), ("end", False)])
    path = put(work, "crc.rar", archive([
        file_header("s.txt", b"stored data", data_crc_of=b"other data!"),
        file_header("n.txt", packed29, len(data29), unp_ver=29, method=0x33,
                    data_crc_of=data29[::-1]),
        stored("after.txt", b"after"),
    ]))
    out, rows = extract_rows(work, path)
    assert codes(rows) == [("s.txt", "16"), ("n.txt", "16"), ("after.txt", "0")]
    assert read(os.path.join(out, "s.txt")) == b"stored data"
    assert read(os.path.join(out, "n.txt")) == data29
    said = subprocess.run(["lsar", "-t", path], capture_output=True, text=True)
    assert said.returncode != 0
    assert [line.split("...")[1].strip() for line in said.stdout.splitlines() if "..." in line] == [
        "Checksum failed!", "Checksum failed!", "OK."]


def test_damaged_file_header_is_a_header_crc_error_like_unrar_free(work):
    """A file header whose bytes no longer match its header CRC (here a name byte or the
    attributes) gives the header CRC error and writes nothing; the entries after it stay
    sound. unrar-free refuses such an archive too."""
    good = stored("a.txt", b"first")

    def damaged(at):
        b = bytearray(good)
        b[at] ^= 0x20
        return bytes(b)

    name_at, attr_at = 32, 28   # offsets in the header: the name, the attributes
    for at, listed in ((name_at, "A.txt"), (attr_at, "a.txt")):
        path = put(work, "h%d.rar" % at, archive([damaged(at), stored("b.txt", b"second")]))
        out, rows = extract_rows(work, path)
        assert codes(rows) == [(listed, "14"), ("b.txt", "0")], at
        assert sorted(os.listdir(out)) == ["b.txt"], at
        said = subprocess.run(["unrar-free", "-t", path], capture_output=True, text=True)
        assert said.returncode != 0 and "CRC" in said.stdout + said.stderr, at
    # the same archive undamaged
    out, rows = extract_rows(work, put(work, "ok.rar", archive([good])))
    assert codes(rows) == [("a.txt", "0")] and read(os.path.join(out, "a.txt")) == b"first"


def test_name_size_past_the_header_takes_no_data_bytes(work):
    # the name size says 20, the header holds the 3 bytes "abc": the entry's data must not
    # be read into its name; the entry after it still lists and extracts
    first = bytearray(stored("abc", b"SECRETDATA" * 3))
    first[26:28] = struct.pack("<H", 20)
    head_size = struct.unpack_from("<H", first, 5)[0]
    first[0:2] = struct.pack("<H", zlib.crc32(first[2:head_size]) & 0xFFFF)
    out, rows = extract_raw(work, archive([bytes(first), stored("next", b"N" * 5)]))
    assert [name for name, _ in rows] == [b"abc", b"next"]
    assert rows[1][1] == "0" and read(os.path.join(out, "next")) == b"N" * 5


def test_block_header_with_impossible_sizes_is_reported_not_taken_for_the_end(work):
    # the second block's header size is below 7: the listing must not end there as if the
    # archive held one file; one entry stands for the damage (8)
    second = bytearray(stored("b", b"B" * 5))
    second[5:7] = struct.pack("<H", 3)
    data = archive([stored("a", b"A" * 5), bytes(second), stored("c", b"C" * 5)])
    out, rows = extract_raw(work, data)
    assert rows == [(b"a", "0"), (b"unknown1", "8")]


def rar_damage_cases():
    """An archive of three stored files with a service header (new-style, type 0x7A) between
    the second and the third, and byte flips or cuts at chosen places. Each damaged block
    header no longer matches its header CRC (or is cut): (data, rows expected)."""
    service_body = struct.pack("<IIBIIBBHI", 12, 12, 2, 0, 0, 29, 0x30, 3, 0) + b"CMT"
    service = block(0x7A, 0x8000, service_body, b"comment data")
    files = [stored(n, n.encode() * 5) for n in ("a", "b", "c")]
    sound = archive(files[:2] + [service, files[2]])
    second = len(MARKER) + len(main_header()) + len(files[0])
    at_service = second + len(files[1])
    at_third = at_service + len(service)

    def flipped(at, bit=0x04):
        b = bytearray(sound)
        b[at] ^= bit
        return bytes(b)

    listed = [("a", "0"), ("b", "0"), ("c", "0")]

    def lost(before, code):
        return listed[:before] + [("unknown%d" % before, code)]

    return {
        "sound": (sound, listed),
        # a file header's type byte no longer says "file": not passed over as another block
        "type of the second file header": (flipped(second + 2), lost(1, "14")),
        # ... or says a block that is passed over: comment, authenticity, sub-block
        "type of the second file header made 0x75": (flipped(second + 2, 0x01), lost(1, "14")),
        "type of the second file header made 0x76": (flipped(second + 2, 0x02), lost(1, "14")),
        "type of the second file header made 0x77": (flipped(second + 2, 0x03), lost(1, "14")),
        "name in the service header": (flipped(at_service + 32 + 1), lost(2, "14")),
        "flags of the end block": (flipped(len(sound) - 3, 0x01), lost(3, "14")),
        "main header": (flipped(len(MARKER) + 8, 0x01), lost(0, "14")),
        "cut inside the service block's data": (sound[:at_third - 4], lost(2, "8")),
        "cut inside a header's first 7 bytes": (sound[:at_third + 4], lost(2, "8")),
        "cut inside a file header": (sound[:at_third + 20], lost(2, "8")),
        # cut before the first file block: the marker search needs 32 bytes, and an archive
        # that ends at its main header holds no block at all
        "cut inside the main header": (sound[:len(MARKER) + 6], lost(0, "19")),
        "cut after the main header": (sound[:len(MARKER) + len(main_header())], lost(0, "19")),
        "cut inside the first file header": (sound[:len(MARKER) + len(main_header()) + 4],
                                             lost(0, "19")),
    }


@pytest.mark.parametrize("case", sorted(rar_damage_cases()))
def test_damaged_block_headers_are_reported_not_passed_over(work, case):
    # damage the header CRC shows (or a block cut off) is reported by one entry that stands
    # for it, after the entries read before it; never a short listing that passes for the
    # whole archive. unrar-free finds the same archives sound or broken.
    data, expected = rar_damage_cases()[case]
    path = put(work, "d.rar", data)
    out, rows = extract_rows(work, path, ok=(0,) if case == "sound" else (1,))
    assert codes(rows) == expected
    for name, code in expected:
        if code == "0":
            assert read(os.path.join(out, name)) == name.encode() * 5
    said = subprocess.run(["unrar-free", "-t", path], capture_output=True, text=True)
    assert (said.returncode == 0) == (case == "sound"), (said.stdout, said.stderr)
