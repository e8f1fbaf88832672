# archive-tool on ARJ archives made by Debian's arj and checked with arj x, on headers
# rewritten here (host, file type, flags, versions) and on archives built here for names,
# damage and size limits; and on ACE archives from the test encoder in ace_encoder.py,
# checked with unace.
import os
import random
import shutil
import struct
import subprocess
import time
import zlib

import pytest

from format_cases import extract_each, extract_rows as extract, write
from test_archive_tool import entries, read, run_tool, work  # noqa: F401 (fixture)

CLAM = "/usr/share/clamav-testfiles"


# ---- ARJ ----

def arj_header(name, method=0, ftype=0, host=2, flags=0, xnbr=1, nbr=11, comp=0, orig=0,
               crc=0):
    basic = (bytes([30, nbr, xnbr, host, flags, method, ftype, 0]) +
             struct.pack("<IIII", 0, comp, orig, crc) + struct.pack("<HHH", 0, 0o644, 0) +
             name + b"\0" + b"\0")
    return b"\x60\xea" + struct.pack("<H", len(basic)) + basic + \
        struct.pack("<I", zlib.crc32(basic)) + b"\0\0"


def arj_archive(entries):
    """A stored ARJ archive of (name bytes, data) entries."""
    out = arj_header(b"built.arj", ftype=2)
    for name, data in entries:
        out += arj_header(name, comp=len(data), orig=len(data),
                          crc=zlib.crc32(data)) + data
    return out + b"\x60\xea\0\0"


def arj_headers(data):
    """Offsets of the headers (main header first) of an archive without a stub."""
    offsets, pos = [], 0
    while True:
        size = struct.unpack_from("<H", data, pos + 2)[0]
        if size == 0:
            return offsets
        offsets.append(pos)
        basic = data[pos + 4:pos + 4 + size]
        end = pos + 4 + size + 4
        while struct.unpack_from("<H", data, end)[0]:
            end += 2 + struct.unpack_from("<H", data, end)[0] + 4
        end += 2
        pos = end + (struct.unpack_from("<I", basic, 12)[0] if offsets[1:] else 0)


def arj_patch(data, header, **fields):
    """Rewrites bytes of the basic header at offset header and its CRC."""
    where = {"host": 3, "flags": 4, "method": 5, "ftype": 6, "xnbr": 2, "nbr": 1}
    data = bytearray(data)
    size = struct.unpack_from("<H", data, header + 2)[0]
    for key, value in fields.items():
        if key in ("comp", "orig"):
            struct.pack_into("<I", data, header + 4 + (12 if key == "comp" else 16), value)
        else:
            data[header + 4 + where[key]] = value
    basic = bytes(data[header + 4:header + 4 + size])
    struct.pack_into("<I", data, header + 4 + size, zlib.crc32(basic))
    return bytes(data)


def make_arj_tree(root):
    rnd = random.Random(5)
    os.makedirs(os.path.join(root, "dir", "sub"))
    words = [bytes(rnd.choice(b"abcdefghij") for _ in range(rnd.randrange(2, 9)))
             for _ in range(400)]
    with open(os.path.join(root, "words.bin"), "wb") as f:
        f.write(b"".join(rnd.choice(words) + bytes([rnd.randrange(256)])
                         for _ in range(40000)))
    with open(os.path.join(root, "random.bin"), "wb") as f:
        f.write(bytes(rnd.getrandbits(8) for _ in range(3000)))
    with open(os.path.join(root, "notes.txt"), "w") as f:
        f.write("".join("note %d: %s\n" % (i, "x" * (i % 50)) for i in range(4000)))
    with open(os.path.join(root, "dir", "sub", "inner.txt"), "w") as f:
        f.write("inner\n")
    open(os.path.join(root, "empty"), "w").close()


def arj_make(work, *options, files=("*",)):
    src = os.path.join(work, "src")
    if not os.path.isdir(src):
        make_arj_tree(src)
    path = os.path.join(work, "a%d.arj" % len(os.listdir(work)))
    subprocess.run(["arj", "a", "-y", "-r", *options, path, *files], cwd=src,
                   capture_output=True, check=True)
    return path


def tree(root):
    out = {}
    for folder, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(folder, d), root) + "/"] = None
        for name in files:
            full = os.path.join(folder, name)
            out[os.path.relpath(full, root)] = read(full)
    return out


@pytest.mark.parametrize("method", [0, 1, 2, 3, 4])
def test_arj_methods_extract_what_arj_x_extracts(work, method):
    path = arj_make(work, "-m%d" % method, "-a1")
    assert run_tool("type", path).stdout.strip() == "1"
    out, rows = extract(work, path)
    assert rows and all(r[4] == "0" for r in rows), rows
    assert {r[3]: r[1] for r in rows}["dir/sub"] == "dir"
    theirs = os.path.join(work, "theirs")
    subprocess.run(["arj", "x", "-y", path, theirs + "/"], capture_output=True, check=True)
    assert tree(out) == tree(theirs)
    assert len(tree(out)) >= 7


def test_arj_text_mode_clears_bit_7_only_for_dos_entries(work):
    data = arj_make(work, "-t1", "-m0", files=("notes.txt",))
    data = bytearray(read(data))
    main, entry = arj_headers(bytes(data))
    assert data[entry + 4 + 6] == 1 and data[entry + 4 + 3] == 2  # text, made on UNIX
    start = len(data) - 4 - os.path.getsize(os.path.join(work, "src", "notes.txt"))
    for i in range(start, start + 100):
        data[i] |= 0x80
    original = read(os.path.join(work, "src", "notes.txt"))
    high = bytes(data[start:-4])
    for host, expect in ((2, high), (0, bytes(b & 0x7F for b in high))):
        path = write(os.path.join(work, "t%d.arj" % host), arj_patch(bytes(data), entry, host=host))
        out, rows = extract(work, path)
        # the stored bytes no longer match their CRC-32; the file is left as written
        assert rows[0][4] == "16"
        assert read(os.path.join(out, "notes.txt")) == expect
    assert bytes(b & 0x7F for b in high) == original


def test_arj_behind_a_stub_up_to_500000_bytes(work):
    archive = read(arj_make(work, "-m1", files=("notes.txt",)))
    rnd = random.Random(9)
    for at, listed in ((300000, 1), (500001, 0)):
        stub = bytearray(rnd.getrandbits(8) for _ in range(at))
        stub = bytes(stub).replace(b"\x60\xea", b"\x61\xea")
        # a stray header id with a size but no matching CRC, early in the stub
        stub = stub[:1000] + b"\x60\xea\x10\x00" + b"\0" * 20 + stub[1024:]
        path = write(os.path.join(work, "sfx%d" % at), stub + archive)
        out, rows = extract(work, path, "--type", "7")
        assert len(rows) == listed, rows
        if listed:
            assert read(os.path.join(out, "notes.txt")) == \
                read(os.path.join(work, "src", "notes.txt"))


def test_arj_header_checks_and_refusals(work):
    data = read(arj_make(work, "-m1", files=("notes.txt", "words.bin", "random.bin")))
    main, first, second, third = arj_headers(data)
    # a wrong CRC of a local header ends the listing there, with an entry that reports it
    # (the files behind it are not lost unreported); so does a header id that is none
    for at, code in ((second + 10, "14"), (second, "8")):
        bad = bytearray(data)
        bad[at] ^= 0x01
        out, rows = extract(work, write(os.path.join(work, "crc.arj"), bytes(bad)))
        assert [(r[3], r[4]) for r in rows] == [("notes.txt", "0"), ("unknown1", code)]
    cases = [
        (dict(ftype=4), second, "18"),      # volume label
        (dict(xnbr=4), second, "18"),       # needs a newer extractor
        (dict(flags=1), second, "9"),       # garbled
        (dict(flags=1), first, "6"),        # garbled, and the first entry
        (dict(method=5), second, "10"),
        (dict(method=4, nbr=1), second, "10"),
        (dict(ftype=2), second, "18"),      # a comment header where an entry belongs
    ]
    for i, (fields, header, code) in enumerate(cases):
        path = write(os.path.join(work, "c%d.arj" % i), arj_patch(data, header, **fields))
        out, rows = extract(work, path)
        which = 0 if header == first else 1
        assert rows[which][4] == code, (fields, rows)
        assert not os.path.exists(os.path.join(out, rows[which][3]))


@pytest.mark.parametrize("stub", [0, 3000])
def test_arj_damaged_main_header_is_reported_not_passed_over(work, stub):
    # a main header whose CRC no longer matches must not be passed over for the first
    # file's header (the search finds that one next, and it would serve as the main header
    # and its file go missing): one entry reports the damage, and the files still list
    data = read(arj_make(work, "-m1", files=("notes.txt", "words.bin", "random.bin")))
    main = arj_headers(data)[0]
    bad = bytearray(data)
    bad[main + 4 + 8] ^= 0x01  # the main header's time stamp
    prefix = b"MZ" + b"\0" * (stub - 2) if stub else b""
    path = write(os.path.join(work, "m.arj"), prefix + bytes(bad))
    out, rows = extract(work, path, "--type", "7" if stub else "1", ok=(1,))
    # at the start the damaged header is read again (its CRC, 14); behind a stub it is
    # not found at all (8)
    assert [(r[3], r[4]) for r in rows] == [("unknown0", "8" if stub else "14"),
                                            ("notes.txt", "0"), ("words.bin", "0"),
                                            ("random.bin", "0")]
    assert read(os.path.join(out, "notes.txt")) == read(os.path.join(work, "src", "notes.txt"))
    if not stub:
        said = subprocess.run(["arj", "t", path], capture_output=True, text=True)
        assert said.returncode != 0, said.stdout


def test_arj_file_split_over_volumes_is_refused_in_each_volume(work):
    # arj -v cuts a file that does not fit into pieces, one per volume; a piece is not the
    # file, so it is refused and nothing is written, while whole files extract
    first = arj_make(work, "-m0", "-v30k", files=("random.bin", "words.bin", "notes.txt"))
    volumes = [first] + [first[:-3] + "a%02d" % n for n in range(1, 100)
                         if os.path.exists(first[:-3] + "a%02d" % n)]
    assert len(volumes) > 2
    whole = os.path.join(work, "src")
    done = {}
    for volume in volumes:
        out, rows = extract(work, volume)
        for _, _, size, name, code in rows:
            data = read(os.path.join(whole, name))
            if code == "0":
                assert read(os.path.join(out, name)) == data, (volume, rows)
            else:
                assert code == "28" and size < len(data), (volume, rows)
                assert not os.path.exists(os.path.join(out, name)), (volume, rows)
            done.setdefault(name, []).append(code)
    assert done["random.bin"] == ["0"] and set(done["words.bin"]) == {"28"}, done
    assert len(done["words.bin"]) > 2 and "notes.txt" in done, done


def test_arj_size_limit_cuts_every_method(work):
    for method in (0, 1, 4):
        path = arj_make(work, "-m%d" % method, files=("notes.txt",))
        out, rows = extract(work, path, "--limit", "1000")
        assert rows[0][4] == "29", method
        assert read(os.path.join(out, "notes.txt")) == \
            read(os.path.join(work, "src", "notes.txt"))[:1000]


def test_arj_bomb_stops_at_the_limit(work):
    src = os.path.join(work, "src")
    make_arj_tree(src)
    with open(os.path.join(src, "zeros"), "wb") as f:
        f.write(b"\0" * (20 << 20))
    data = read(arj_make(work, "-m1", files=("zeros",)))
    main, entry = arj_headers(data)
    path = write(os.path.join(work, "bomb.arj"), arj_patch(data, entry, orig=0xFFFFFFF0))
    started = time.monotonic()
    out, rows = extract(work, path, "--limit", str(16 << 20))
    assert rows[0][4] == "29" and os.path.getsize(os.path.join(out, "zeros")) == 16 << 20
    assert time.monotonic() - started < 60
    # without a limit the data run out: 11, never success
    small = read(arj_make(work, "-m1", files=("notes.txt",)))
    main, entry = arj_headers(small)
    path = write(os.path.join(work, "long.arj"), arj_patch(small, entry, orig=10 << 20))
    out, rows = extract(work, path)
    assert rows[0][4] == "11"


def test_arj_damaged_and_truncated_archives_end_with_codes(work):
    data = read(arj_make(work, "-m1", "-a1"))
    rnd = random.Random(4)
    cases = []
    for i in range(30):
        damaged = bytearray(data)
        for _ in range(10):
            damaged[rnd.randrange(len(damaged))] = rnd.randrange(256)
        # keep the headers so that the damage reaches the decoder
        for h in arj_headers(data):
            size = struct.unpack_from("<H", data, h + 2)[0]
            damaged[h:h + size + 8] = data[h:h + size + 8]
        cases.append(bytes(damaged))
    extract_each(work, cases, "--type", "1", ok=(0, 1, 3))
    for cut in (10, 60, len(data) // 3, len(data) - 10):
        out, rows = extract(work, write(os.path.join(work, "t%d.arj" % cut), data[:cut]),
                            "--type", "1", ok=(0, 1, 3))
        assert all(r[4] != "0" or r[1] == "dir" or os.path.exists(os.path.join(out, r[3]))
                   for r in rows)
    # a compressed stream cut short reports it instead of success
    for method in (1, 4):
        one = read(arj_make(work, "-m%d" % method, files=("words.bin",)))
        main, entry = arj_headers(one)
        comp = struct.unpack_from("<I", one, entry + 4 + 12)[0]
        cut = arj_patch(one, entry, comp=comp // 2)
        out, rows = extract(work, write(os.path.join(work, "z.arj"), cut))
        assert rows[0][4] in ("11", "17"), method
    garbage = bytes(random.Random(8).getrandbits(8) for _ in range(20000))
    extract(work, write(os.path.join(work, "r.arj"), b"\x60\xea" + garbage), "--type", "1",
            ok=(0, 1, 3))


@pytest.mark.parametrize("name,landed", [
    (b"../../x", "x"), (b"/abs/x", "abs/x"), (b"C:\\t\\x", "t/x"), (b"./a/./b", "a/b"),
    (b"dir\\..\\..\\y", "dir/y")])
def test_arj_hostile_names_stay_below(work, name, landed):
    path = write(os.path.join(work, "h.arj"), arj_archive([(name, b"payload")]))
    out, rows = extract(work, path)
    assert [r[4] for r in rows] == ["0"]
    assert read(os.path.join(out, landed)) == b"payload"
    escaped = [p for p, v in tree(work).items() if v == b"payload"
               and not p.startswith(os.path.basename(out) + "/")]
    assert not escaped


@pytest.mark.skipif(not os.path.isdir(CLAM), reason="clamav-testfiles is not installed")
def test_arj_clamav_sample_yields_clam_exe(work):
    out, rows = extract(work, os.path.join(CLAM, "clam.arj"))
    assert [(r[3], r[4]) for r in rows] == [("clam.exe", "0")]
    assert read(os.path.join(out, "clam.exe")) == read(os.path.join(CLAM, "clam.exe"))


# ---- ACE ----

import ace_encoder  # noqa: E402


def ace_entries():
    rnd = random.Random(12)
    words = [bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(2, 12))) for _ in range(400)]
    blob = b"".join(rnd.choice(words) for _ in range(9000))
    text = b"".join(b"line %d: %s\n" % (i, b"abc" * (i % 9)) for i in range(3000))
    return [(b"blob.bin", blob, 1), (b"docs/text.txt", text, 1), (b"mixed.bin", text[:4000] + blob[:3000], 1),
            (b"stored.bin", bytes(rnd.getrandbits(8) for _ in range(3000)), 0),
            (b"docs/empty/", b"", 0)]


def mz_stub(size):
    """A DOS executable of size bytes whose appended data begin at its end."""
    last, pages = size % 512 or 512, (size + 511) // 512
    head = b"MZ" + struct.pack("<HHHHHH", last, pages, 0, 2, 0, 0xFFFF)
    return head + b"\0" * (size - len(head))


def unace_tree(work, path):
    d = os.path.join(work, "unace-" + os.path.basename(path))
    os.makedirs(d)
    proc = subprocess.run(["unace", "x", "-y", path], cwd=d, capture_output=True, text=True)
    assert "CRC-check error" not in proc.stdout, proc.stdout
    return tree(d)


@pytest.mark.parametrize("solid", [False, True])
def test_ace_from_the_encoder_extracts_what_unace_extracts(work, solid):
    data = ace_encoder.archive(ace_entries(), solid=solid)
    path = write(os.path.join(work, "a.ace"), data)
    assert run_tool("type", path).stdout.strip() == "25"
    out, rows = extract(work, path)
    assert [r[4] for r in rows] == ["0"] * 5, rows
    assert rows[4][1] == "dir"
    theirs = unace_tree(work, path)
    assert tree(out) == theirs
    assert theirs["docs/text.txt"] == ace_entries()[1][1]
    # behind an executable, 500 bytes after its end: found; 1,100 bytes after it: not
    for gap, listed in ((500, 5), (1100, 0)):
        sfx = write(os.path.join(work, "sfx%d.exe" % gap), mz_stub(4096) + b"\x90" * gap + data)
        assert run_tool("type", sfx).stdout.strip() == ("26" if listed else "0")
        out, rows = extract(work, sfx, "--type", "26", ok=(0, 1, 3))
        assert len(rows) == listed
        if listed:
            assert tree(out) == theirs


@pytest.mark.parametrize("solid", [False, True])
def test_ace_data_crc_mismatch_is_a_crc_error_like_unace(work, solid, monkeypatch):
    # the second and fourth entries (one compressed, one stored) carry the CRC of other
    # data: written whole, reported as CRC errors; the others are sound
    entries = ace_entries()
    wrong = {entries[1][1], entries[3][1]}
    real = ace_encoder.data_crc
    monkeypatch.setattr(ace_encoder, "data_crc",
                        lambda data: real(data) ^ (1 if data in wrong else 0))
    path = write(os.path.join(work, "crc.ace"), ace_encoder.archive(entries, solid=solid))
    out, rows = extract(work, path)
    assert [r[4] for r in rows] == ["0", "16", "0", "16", "0"], rows
    for name, data, _ in entries[:4]:
        assert read(os.path.join(out, name.decode())) == data, name
    d = os.path.join(work, "unace")
    os.makedirs(d)
    said = subprocess.run(["unace", "x", "-y", path], cwd=d, capture_output=True, text=True)
    assert said.stdout.count("CRC-check error") == 2, said.stdout


def test_ace_headers_long_damaged_and_refused(work):
    entries = ace_entries()[:3]
    plain = ace_encoder.archive(entries)
    # a file header of 2,000 bytes (a long comment) still lists with its name and sizes
    head = ace_encoder.main_header()
    blob = entries[0][1]
    packed = ace_encoder.compress(blob, 0, len(blob), 17)
    long = head + ace_encoder.file_header(b"long.bin", len(packed), len(blob),
                                          ace_encoder.data_crc(blob), comment=b"c" * 2000) + packed
    out, rows = extract(work, write(os.path.join(work, "long.ace"), long))
    assert [(r[3], r[2], r[4]) for r in rows] == [("long.bin", len(blob), "0")]
    assert read(os.path.join(out, "long.bin")) == blob
    # one wrong checksum byte of the second file header, or the archive cut inside that
    # header, ends the listing there with one entry that reports it (8), so that the files
    # behind it are not lost unreported
    second = plain.index(b"docs\\text.txt") - 35
    bad = bytearray(plain)
    bad[second] ^= 0xFF
    for name, data in (("crc.ace", bytes(bad)), ("cut.ace", plain[:second + 20])):
        out, rows = extract(work, write(os.path.join(work, name), data))
        assert [(r[3], r[4]) for r in rows] == [("blob.bin", "0"), ("unknown1", "8")], name
    # cut where the second header begins: the archive simply ends there
    out, rows = extract(work, write(os.path.join(work, "short.ace"), plain[:second]))
    assert [(r[3], r[4]) for r in rows] == [("blob.bin", "0")]
    # a later volume of a solid multi-volume set lists nothing; the first volume lists
    for volume, listed in ((1, 0), (0, 3)):
        head = ace_encoder.main_header(0x8800, volume)
        data = head + plain[len(ace_encoder.main_header()):]
        out, rows = extract(work, write(os.path.join(work, "v%d.ace" % volume), data),
                            ok=(0, 1, 3))
        assert len(rows) == listed, volume
    # compression type 2 is refused and writes nothing; a password: 6 first, 9 later
    cases = [([(b"a", b"x" * 100, 1), (b"b", b"y" * 100, 2)], {}, ["0", "10"]),
             ([(b"a", b"x" * 100, 1), (b"b", b"y" * 100, 1)], {0: 0x4000}, ["6", "0"]),
             ([(b"a", b"x" * 100, 1), (b"b", b"y" * 100, 1)], {1: 0x4000}, ["0", "9"])]
    for i, (ents, flags, codes) in enumerate(cases):
        data = ace_encoder.main_header()
        for n, (name, content, comp) in enumerate(ents):
            packed = ace_encoder.compress(content, 0, len(content), 17) if comp == 1 else content
            data += ace_encoder.file_header(name, len(packed), len(content),
                                            ace_encoder.data_crc(content), comp,
                                            flags=flags.get(n, 0)) + packed
        out, rows = extract(work, write(os.path.join(work, "r%d.ace" % i), data))
        assert [r[4] for r in rows] == codes, i
        for r in rows:
            assert os.path.exists(os.path.join(out, r[3])) == (r[4] == "0"), (i, r)


def test_ace_solid_chain_and_its_limits(work):
    ents = ace_entries()
    solid = write(os.path.join(work, "s.ace"), ace_encoder.archive(ents, solid=True))
    # only the third entry: its predecessors are decoded, never written
    out = os.path.join(work, "only")
    os.makedirs(out)
    rows = entries(run_tool("extract", solid, out, "mixed.bin").stdout)
    assert [r[4] for r in rows] == ["-", "-", "0", "-", "-"]
    assert tree(out) == {"mixed.bin": ents[2][1]}
    # the limit bounds written bytes in solid archives too, and the chain starts again
    out, rows = extract(work, solid, "--limit", "5000")
    assert [r[4] for r in rows][:4] == ["29", "29", "29", "0"]
    assert read(os.path.join(out, "blob.bin")) == ents[0][1][:5000]
    assert read(os.path.join(out, "stored.bin")) == ents[3][1]
    # a type 2 entry inside the chain ends it with 10 and creates no file for it
    ents = [(b"a", b"x" * 300, 1), (b"b", b"y" * 300, 2), (b"c", b"x" * 300, 1)]
    data = ace_encoder.archive(ents, solid=True)
    out = os.path.join(work, "t2")
    os.makedirs(out)
    rows = entries(run_tool("extract", write(os.path.join(work, "t2.ace"), data), out, "c",
                            ok=(0, 1)).stdout)
    assert [r[4] for r in rows] == ["-", "-", "10"] and tree(out) == {}


def test_ace_bombs_damage_and_hostile_names(work):
    # a header that claims 4 GB under a 16 MiB limit
    # one zero, then matches of 257 bytes at distance 1: 18 MB of zeros
    packed = ace_encoder.encode_symbols([(0, None, None), (260, None, 255)] +
                                        [(256, None, 255)] * 70000)
    bomb = ace_encoder.main_header() + ace_encoder.file_header(
        b"z", len(packed), 0xFFFFFFF0, 0, 1) + packed
    started = time.monotonic()
    out, rows = extract(work, write(os.path.join(work, "bomb.ace"), bomb),
                        "--limit", str(16 << 20))
    assert rows[0][4] == "29" and os.path.getsize(os.path.join(out, "z")) == 16 << 20
    assert time.monotonic() - started < 60
    # the same without a limit: the data end first, and that is no success
    out, rows = extract(work, write(os.path.join(work, "long.ace"), bomb))
    assert rows[0][4] == "11"
    data = ace_encoder.archive(ace_entries())
    rnd = random.Random(6)
    for i in range(30):
        damaged = bytearray(data)
        for _ in range(8):
            damaged[rnd.randrange(40, len(damaged))] = rnd.randrange(256)
        extract(work, write(os.path.join(work, "g%d.ace" % i), bytes(damaged)), ok=(0, 1, 3))
    for cut in (20, 60, len(data) // 2, len(data) - 5):
        extract(work, write(os.path.join(work, "t%d.ace" % cut), data[:cut]), ok=(0, 1, 3))
    for name, landed in ((b"..\\..\\x", "x"), (b"\\abs\\x", "abs/x"), (b"C:\\t\\x", "t/x"),
                         (b"a\\.\\..\\b", "a/b")):
        d = os.path.join(work, "h%d" % len(os.listdir(work)))
        os.makedirs(d)
        path = write(os.path.join(d, "h.ace"), ace_encoder.archive([(name, b"payload", 1)]))
        out = os.path.join(d, "out")
        os.makedirs(out)
        run_tool("extract", path, out)
        assert read(os.path.join(out, landed)) == b"payload"
        assert [p for p, v in tree(d).items() if v == b"payload"] == ["out/" + landed]


@pytest.mark.parametrize("solid", [False, True])
def test_ace_name_longer_than_an_entry_holds_is_never_written_cut(work, solid):
    # the two names share the 1023 bytes kept; written cut, the second would overwrite the
    # first under a name neither has. The ".\\" components, dropped from the output path, let
    # the part that fitted make a path that fits below the target
    folder = b".\\" * 40 + b"\\".join(b"d%02d" % i + b"x" * 62 for i in range(17))
    first, second = b"first %d\n" * 300 % tuple(range(300)), b"second\n" * 500
    top = second + first  # solid: matches reach back into the entries before it
    data = ace_encoder.archive([(folder + b"\\first", first, 1),
                                (folder + b"\\second", second, 1), (b"top", top, 1)],
                               solid=solid)
    out, rows = extract(work, write(os.path.join(work, "long.ace"), data))
    # in a solid archive the refused entries still feed the dictionary "top" builds on
    assert [r[4] for r in rows] == ["5", "5", "0"]
    assert [os.path.join(d, f) for d, _, fs in os.walk(out) for f in fs] == \
        [os.path.join(out, "top")]
    assert read(os.path.join(out, "top")) == top


def test_arj_crc_mismatch_is_a_crc_error_like_arj(work):
    """A stored entry whose bytes were changed: arj's own test says so, and the entry
    gets the CRC error with the file left as written; the other entries are sound."""
    data = bytearray(read(arj_make(work, "-m0", files=("notes.txt", "random.bin"))))
    at = bytes(data).index(b"note 1000:")
    data[at] ^= 0x20
    path = write(os.path.join(work, "bad.arj"), bytes(data))
    said = subprocess.run(["arj", "t", "-y", path], capture_output=True, text=True)
    assert said.returncode != 0 and "CRC error" in said.stdout
    out, rows = extract(work, path)
    assert [(r[3], r[4]) for r in rows] == [("notes.txt", "16"), ("random.bin", "0")]
    written = read(os.path.join(out, "notes.txt"))
    original = read(os.path.join(work, "src", "notes.txt"))
    assert len(written) == len(original) and written != original
    assert read(os.path.join(out, "random.bin")) == read(os.path.join(work, "src", "random.bin"))
