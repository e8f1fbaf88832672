# archive-tool on cabinets and CHM files: those of gcab and chmcmd must extract the bytes that
# cabextract and extract_chmLib extract; structure cases, limits, damage and hostile names
# come from cabinets written by cab_build.
import os
import random
import shutil
import struct
import subprocess
import tempfile

import pytest

import cab_build  # beside this file
from format_cases import extract_each
from test_zip_tool import extract, run_tool, tree

HOSTILE_CABS = "/usr/libexec/installed-tests/libgcab-1.0"
CLAM = "/usr/share/clamav-testfiles"


@pytest.fixture
def work():
    d = tempfile.mkdtemp(prefix="cab-tool-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def put(work, name, data):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def make_source(root):
    os.makedirs(os.path.join(root, "dir", "sub"))
    rnd = random.Random(7)
    files = {
        "text.txt": "".join("line %d of a text file\n" % i for i in range(30000)).encode(),
        "random.bin": bytes(rnd.randrange(256) for _ in range(150000)),
        "dir/sub/small": b"hi\n",
        "empty": b"",
        "repeats.bin": (b"abc" * 20000 + bytes(rnd.randrange(256) for _ in range(40000))) * 2,
    }
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    return files


def cabextract(work, path):
    out = tempfile.mkdtemp(prefix="ref-", dir=work)
    subprocess.run(["cabextract", "-q", "-d", out, path], check=True)
    return tree(out)


@pytest.mark.parametrize("compress", [False, True])
def test_gcab_cabinets_extract_like_cabextract(work, compress):
    src = os.path.join(work, "src")
    files = make_source(src)
    path = os.path.join(work, "a.cab")
    subprocess.run(["gcab", "-c"] + (["-z"] if compress else []) + [path] + sorted(files),
                   cwd=src, check=True)
    assert run_tool("type", path).stdout.strip() == "18"
    out = os.path.join(work, "out")
    rows = extract(path, out)
    assert sorted(rows) == sorted((n.replace("/", "\\x5c"), 0, len(d)) for n, d in files.items())
    assert tree(out) == cabextract(work, path)


def test_clam_cab_extracts_like_cabextract(work):
    out = os.path.join(work, "out")
    assert extract(os.path.join(CLAM, "clam.cab"), out) == [("clam.exe", 0, 544)]
    assert tree(out) == cabextract(work, os.path.join(CLAM, "clam.cab"))


def test_mszip_history_across_blocks(work):
    rnd = random.Random(1)
    block = bytes(rnd.randrange(256) for _ in range(20000))
    data = block + block + b"tail" * 5000 + block     # later blocks match into earlier ones
    first, second = data[:50000], data[50000:]
    cab = cab_build.cabinet([(1, cab_build.mszip_blocks(data))],
                            [(b"first", len(first), 0, 0), (b"second", len(second), 50000, 0)])
    path = put(work, "h.cab", cab)
    assert cabextract(work, path) == {"first": first, "second": second}
    out = os.path.join(work, "o")
    assert extract(path, out) == [("first", 0, 50000), ("second", 0, len(second))]
    assert tree(out) == {"first": first, "second": second}


STRUCTURE = {
    # reserve fields in the header, each folder and each data block
    "reserve": dict(folders=[(1, cab_build.mszip_blocks(b"reserved " * 9000))],
                    files=[(b"r.txt", 81000, 0, 0)], reserve=(20, 7, 5)),
    # a header naming a previous cabinet, its strings skipped
    "prev-strings": dict(folders=[(0, cab_build.stored_blocks(b"p" * 100))],
                         files=[(b"p.txt", 100, 0, 0)], prefix_names=True),
    # cFolders 0 with files: loaded as one folder
    "no-folders": dict(folders=[(0, cab_build.stored_blocks(b"abcdef" * 100))],
                       files=[(b"a", 200, 0, 0), (b"b", 200, 200, 0), (b"c", 200, 400, 0)],
                       cfolders=0),
}


@pytest.mark.parametrize("case", sorted(STRUCTURE))
def test_structure_cases_extract_like_cabextract(work, case):
    path = put(work, case + ".cab", cab_build.cabinet(**STRUCTURE[case]))
    out = os.path.join(work, "out")
    assert all(code == 0 for _, code, _ in extract(path, out))
    if case != "no-folders":           # cabextract refuses a header without folders
        assert tree(out) == cabextract(work, path)
    else:
        data = b"abcdef" * 100
        assert tree(out) == {"a": data[:200], "b": data[200:400], "c": data[400:600]}


CODES = [
    # iFolder 0xFFFE: continued into the next cabinet
    ("continued", [(0, cab_build.stored_blocks(b"x" * 10))],
     [(b"cont", 10, 0, 0xFFFE), (b"ok", 10, 0, 0)], [], [("cont", 28), ("ok", 0)]),
    # cbFile 0 makes an empty file
    ("empty-file", [(0, cab_build.stored_blocks(b"x" * 10))],
     [(b"zero", 0, 0, 0)], [], [("zero", 0)]),
    # limit 1000 on a 5000-byte file
    ("limit", [(1, cab_build.mszip_blocks(b"0123456789" * 500))],
     [(b"five", 5000, 0, 0)], ["--limit", "1000"], [("five", 29)]),
    # the folder ends before the file does
    ("short-folder", [(0, cab_build.stored_blocks(b"y" * 100))],
     [(b"long", 5000, 0, 0)], [], [("long", 19)]),
    # an unknown compression type
    ("method-7", [(7, cab_build.stored_blocks(b"y" * 100))],
     [(b"m", 100, 0, 0)], [], [("m", 18)]),
    # LZX with window bits 22
    ("lzx-22", [(3 | (22 << 8), cab_build.stored_blocks(b"y" * 100))],
     [(b"w", 100, 0, 0)], [], [("w", 11)]),
    # MSZIP block without its signature
    ("no-ck", [(1, [(b"XX" + b"\x03\x00", 10)])],
     [(b"n", 10, 0, 0)], [], [("n", 11)]),
    # file records naming folders the cabinet does not hold (just past the last, far past):
    # listed and failed with 11, never passed over; the sound files around them extract
    ("folder-past-end", [(0, cab_build.stored_blocks(b"abcdefghij"))],
     [(b"a", 5, 0, 0), (b"next", 5, 0, 1), (b"far", 5, 0, 9), (b"b", 5, 5, 0)], [],
     [("a", 0), ("next", 11), ("far", 11), ("b", 0)]),
]


@pytest.mark.parametrize("name,folders,files,opts,want", CODES, ids=[c[0] for c in CODES])
def test_cabinet_cases_give_their_codes(work, name, folders, files, opts, want):
    path = put(work, name + ".cab", cab_build.cabinet(folders, files))
    out = os.path.join(work, "out")
    rows = extract(*opts, path, out)
    assert [(n, c) for n, c, _ in rows] == want
    got = tree(out)
    if name == "empty-file":
        assert got == {"zero": b""}
    if name == "limit":
        assert got == {"five": (b"0123456789" * 500)[:1000]}
    if name == "folder-past-end":
        assert got == {"a": b"abcde", "b": b"fghij"}


def test_cabinet_behind_an_executable(work):
    cab = cab_build.cabinet([(1, cab_build.mszip_blocks(b"inside " * 3000))],
                            [(b"in.txt", 21000, 0, 0)])
    sfx = put(work, "setup.exe", cab_build.pe_stub() + cab)
    assert run_tool("type", sfx).stdout.strip() == "19"
    out = os.path.join(work, "o")
    assert extract(sfx, out) == [("in.txt", 0, 21000)]
    assert tree(out) == {"in.txt": b"inside " * 3000}
    # no executable, "MSCF" at offset 10: listed; extracted as 19, refused as 18
    odd = put(work, "odd.bin", b"0123456789" + cab)
    for typ, code in (("19", 0), ("18", 8)):
        out = os.path.join(work, "t" + typ)
        assert [(n, c) for n, c, _ in extract("--type", typ, odd, out)] == [("in.txt", code)]


def test_hostile_cabinets_give_codes(work):
    for name in sorted(os.listdir(HOSTILE_CABS)):
        if name.endswith(".cab"):
            run_tool("extract", os.path.join(HOSTILE_CABS, name),
                     os.path.join(work, name), ok=(0, 1, 3))


def test_sharing_blocks_between_folders_is_refused(work):
    # 400 folders all naming the same 400 data-block headers
    cab = bytearray(cab_build.cabinet([(0, [(b"", 0)] * 400)] + [(0, [])] * 399,
                                      [(b"f", 1, 0, 0)]))
    for i in range(1, 400):
        cab[36 + 8 * i:36 + 8 * i + 8] = cab[36:44]
    path = put(work, "shared.cab", bytes(cab))
    assert [(n, c) for n, c, _ in extract(path, os.path.join(work, "o"))] == [("f", 8)]


def test_mszip_bomb_stops_at_the_limit(work):
    c = __import__("zlib").compressobj(9, 8, -15)
    zeros = b"CK" + c.compress(bytes(32768)) + c.flush()
    # the same block 32768 times: 1 GiB of zeros
    cab = cab_build.cabinet([(1, [(zeros, 32768)] * 32768)], [(b"bomb", 1 << 30, 0, 0)])
    path = put(work, "bomb.cab", cab)
    out = os.path.join(work, "o")
    assert [(n, c) for n, c, _ in extract("--limit", str(16 << 20), path, out)] == [("bomb", 29)]
    assert os.path.getsize(os.path.join(out, "bomb")) == 16 << 20


def test_damaged_and_truncated_cabinets_give_codes(work):
    src = os.path.join(work, "src")
    make_source(src)
    path = os.path.join(work, "a.cab")
    subprocess.run(["gcab", "-c", "-z", path, "text.txt", "repeats.bin"], cwd=src, check=True)
    with open(path, "rb") as f:
        data = f.read()
    rnd = random.Random(5)
    cases = []
    for i in range(30):
        damaged = bytearray(data)
        for _ in range(10):
            damaged[rnd.randrange(len(damaged))] = rnd.randrange(256)
        cases.append(bytes(damaged))
    extract_each(work, cases, "--type", "18", ok=(0, 1, 3))
    for cut in (40, 100, len(data) // 2, len(data) - 10):
        p = put(work, "t%d.cab" % cut, data[:cut])
        proc = run_tool("extract", "--type", "18", p, os.path.join(work, "t%d" % cut),
                        ok=(0, 1, 3))
        # the last file's data are cut off: it never reports success
        assert not [line for line in proc.stdout.splitlines()
                    if "\trepeats.bin\t" in line and line.endswith("\t0")]


@pytest.mark.parametrize("name,written_as", [
    (b"..\\..\\x", "x"),
    (b"a\\..\\..\\x", "a/x"),
    (b"\\abs\\x", "abs/x"),
    (b"C:\\temp\\a.txt", "temp/a.txt"),
    (b"/etc/x", "etc/x"),
    (b"", "unknown0"),
])
def test_hostile_names_stay_below_the_destination(work, name, written_as):
    cab = cab_build.cabinet([(0, cab_build.stored_blocks(b"payload"))], [(name, 7, 0, 0)])
    path = put(work, "h.cab", cab)
    out = os.path.join(work, "out")
    os.mkdir(out)
    assert [c for _, c, _ in extract(path, out)] == [0]
    got = tree(work)
    assert got[os.path.join("out", written_as)] == b"payload"
    assert not [p for p, v in got.items() if v == b"payload" and not p.startswith("out/")]


def make_chm(work):
    """A CHM from chmcmd: six HTML pages and a binary file, compressed over several reset
    intervals."""
    src = os.path.join(work, "chm")
    os.makedirs(os.path.join(src, "html"))
    rnd = random.Random(3)
    words = ["alpha", "beta", "gamma", "delta"]
    for i in range(6):
        body = "".join("<p>Paragraph %d of page %d: %s</p>\n" % (
            j, i, " ".join(rnd.choice(words + ["x%d" % rnd.randrange(999)]) for _ in range(12)))
            for j in range(400 + i * 200))
        with open(os.path.join(src, "html", "page%d.html" % i), "w") as f:
            f.write("<html><head><title>Page %d</title></head><body>%s</body></html>" % (i, body))
    with open(os.path.join(src, "html", "big.bin"), "wb") as f:
        f.write(bytes(rnd.randrange(256) for _ in range(70000)))
    with open(os.path.join(src, "t.hhp"), "w") as f:
        f.write("[OPTIONS]\nCompatibility=1.1 or later\nCompiled file=t.chm\n"
                "Default topic=html/page0.html\nTitle=T\n\n[FILES]\n" +
                "".join("html/page%d.html\n" % i for i in range(6)) + "html/big.bin\n")
    subprocess.run(["chmcmd", "t.hhp"], cwd=src, check=True, capture_output=True)
    return os.path.join(src, "t.chm")


def extract_chmlib(work, path):
    out = tempfile.mkdtemp(prefix="ref-", dir=work)
    subprocess.run(["extract_chmLib", path, out], check=True, capture_output=True)
    return tree(out)


def test_chm_extracts_like_extract_chmlib(work):
    path = make_chm(work)
    assert run_tool("type", path).stdout.strip() == "30"
    with open(path, "rb") as f:
        directory, _ = cab_build.chm_directory(f.read())
    out = os.path.join(work, "out")
    rows = [(i, kind, size, name, code) for i, kind, size, name, code in
            __import__("test_archive_tool").entries(run_tool("extract", path, out).stdout)]
    names = [r[3] for r in rows]
    # (section, offset) order, no "::" names, folders (names ending in "/") as directories
    assert names == [n for n, _ in sorted(
        ((n, v) for n, v in directory.items() if not n.startswith("::")),
        key=lambda item: (item[1][0], item[1][1]))] or \
        [directory[n][:2] for n in names] == sorted(directory[n][:2] for n in names)
    assert not [n for n in names if n.startswith("::")]
    assert all((kind == "dir") == name.endswith("/") for _, kind, _, name, _ in rows)
    assert ("/", "dir") in [(r[3], r[1]) for r in rows]
    assert all(code == "0" for *_, code in rows)
    ref = extract_chmlib(work, path)
    got = tree(out)
    for name, data in ref.items():
        if data is not None:
            assert got[name] == data, name
    assert any(directory["/" + n][0] == 1 for n in ref if n.startswith("html/"))


def test_chm_file_inside_a_reset_interval_alone_and_in_order(work):
    path = make_chm(work)
    ref = extract_chmlib(work, path)
    # each compressed page by itself: decoding starts at its reset interval
    for page in ("page3.html", "page5.html", "big.bin"):
        out = os.path.join(work, "o-" + page)
        proc = run_tool("extract", path, out, "/html/" + page)
        assert [line.split("\t")[7] for line in proc.stdout.splitlines()
                if line.split("\t")[7] != "-"] == ["0"]
        assert tree(out)["html/" + page] == ref["html/" + page]
    # two files in ascending order in one run: the second continues from the held frame
    out = os.path.join(work, "two")
    run_tool("extract", path, out, "/html/page[12].html")
    assert tree(out) == {"html": None, "html/page1.html": ref["html/page1.html"],
                         "html/page2.html": ref["html/page2.html"]}


def test_chm_limits_and_damage(work):
    path = make_chm(work)
    with open(path, "rb") as f:
        data = f.read()
    out = os.path.join(work, "lim")
    proc = run_tool("extract", "--limit", "1000", path, out, "/html/page4.html")
    assert [line.split("\t")[7] for line in proc.stdout.splitlines()
            if "page4" in line] == ["29"]
    assert len(tree(out)["html/page4.html"]) == 1000
    # a reset table of 4097 blocks
    bad = bytearray(data)
    at = bad.index(struct_pack(8, 40)) - 4
    bad[at:at + 4] = (4097).to_bytes(4, "little")
    p = put(work, "rt.chm", bytes(bad))
    proc = run_tool("extract", p, os.path.join(work, "rt"), "/html/page1.html")
    assert [line.split("\t")[7] for line in proc.stdout.splitlines()
            if "page1" in line] == ["8"]
    rnd = random.Random(9)
    for i in range(25):
        damaged = bytearray(data)
        for _ in range(12):
            damaged[rnd.randrange(len(damaged))] = rnd.randrange(256)
        p = put(work, "g%d.chm" % i, bytes(damaged))
        run_tool("extract", "--type", "30", p, os.path.join(work, "g%d" % i), ok=(0, 1, 3))
    for cut in (50, 200, len(data) // 2, len(data) - 100):
        p = put(work, "t%d.chm" % cut, data[:cut])
        run_tool("extract", "--type", "30", p, os.path.join(work, "t%d" % cut), ok=(0, 1, 3))


def test_chm_directory_damaged_or_cut_midway_is_reported_not_taken_for_the_end(work):
    # 300 pages: chmcmd writes two listing chunks and an index chunk. The second listing
    # chunk's tag damaged, the file cut inside it, or the first chunk's tag damaged: the
    # entries of the chunks before the damage are listed, then one entry stands for the
    # damage (8); before, the listing came out empty with exit 0
    src = os.path.join(work, "many")
    os.makedirs(os.path.join(src, "html"))
    for i in range(300):
        with open(os.path.join(src, "html", "p%d.html" % i), "w") as f:
            f.write("<html><body>page %d %s</body></html>" % (i, "x%d " % i * 60))
    with open(os.path.join(src, "t.hhp"), "w") as f:
        f.write("[OPTIONS]\nCompatibility=1.1 or later\nCompiled file=t.chm\n"
                "Default topic=html/p0.html\nTitle=T\n\n[FILES]\n" +
                "".join("html/p%d.html\n" % i for i in range(300)))
    subprocess.run(["chmcmd", "t.hhp"], cwd=src, check=True, capture_output=True)
    with open(os.path.join(src, "t.chm"), "rb") as f:
        data = f.read()
    sec1 = int.from_bytes(data[72:80], "little")
    chunk = int.from_bytes(data[sec1 + 16:sec1 + 20], "little")
    second = sec1 + 84 + chunk
    assert data[second:second + 4] == b"PMGL"
    tagless = data[:second] + b"XXXX" + data[second + 4:]
    first_names = {n for n in cab_build.chm_directory(tagless)[0] if not n.startswith("::")}
    no_first = data[:sec1 + 84] + b"XXXX" + data[sec1 + 88:]
    for case, damaged, listed in (("tag", tagless, first_names),
                                  ("cut", data[:second + 100], first_names),
                                  ("first", no_first, set())):
        proc = run_tool("extract", put(work, case + ".chm", damaged),
                        os.path.join(work, "o-" + case), ok=(1,))
        rows = [(r[3], r[4]) for r in
                __import__("test_archive_tool").entries(proc.stdout)]
        assert rows[-1] == ("unknown%d" % (len(rows) - 1), "8"), case
        assert {name for name, _ in rows[:-1]} == listed, case
        assert len(listed) > 100 or case == "first"


def struct_pack(*words):
    return b"".join(w.to_bytes(4, "little") for w in words)


def lzx_cabinet(work):
    """One reset interval of a CHM's LZX stream, its frames as the data blocks of an LZX
    folder holding two files."""
    with open(make_chm(work), "rb") as f:
        bits, per_reset, total, frames = cab_build.chm_lzx_section(f.read())
    frames = frames[:per_reset]
    size = min(total, 32768 * len(frames))
    blocks = [(fr, min(32768, size - 32768 * i)) for i, fr in enumerate(frames)]
    cut = 40000
    return cab_build.cabinet([(3 | (bits << 8), blocks)],
                             [(b"one", cut, 0, 0), (b"two", size - cut, cut, 0)]), size


def test_lzx_cabinet_extracts_like_cabextract(work):
    cab, size = lzx_cabinet(work)
    path = put(work, "lzx.cab", cab)
    ref = cabextract(work, path)
    assert len(ref["one"]) + len(ref["two"]) == size
    out = os.path.join(work, "o")
    assert [(n, c) for n, c, _ in extract(path, out)] == [("one", 0), ("two", 0)]
    assert tree(out) == ref
    # the second file alone: the folder is decoded from its start
    out = os.path.join(work, "second")
    run_tool("extract", path, out, "two")
    assert tree(out) == {"two": ref["two"]}


def test_lzx_bomb_stops_at_the_limit(work):
    # uncompressed LZX blocks of 16 MiB - 1 bytes, the frames all zeros: 600 data blocks
    # of a folder that declares a file of 1 GiB
    r = struct_pack(1, 1, 1)
    first = bytes([0xFF, 0x3F, 0xF0, 0xFF]) + r + bytes(32768)   # E8 bit 0, type 3, size
    # the first block's last 32767 bytes, its pad byte, the second block's header and one byte
    middle = bytes(32767) + b"\0" + bytes([0xFF, 0x7F, 0xE0, 0xFF]) + r + b"\0"
    blocks = [(first, 32768)] + [(bytes(32768), 32768)] * 510 + [(middle, 32768)] + \
        [(bytes(32768), 32768)] * 88
    cab = cab_build.cabinet([(3 | (21 << 8), blocks)], [(b"bomb", 1 << 30, 0, 0)])
    path = put(work, "lzxbomb.cab", cab)
    out = os.path.join(work, "o")
    rows = extract("--limit", str(16 << 20), path, out)
    assert [c for _, c, _ in rows] == [29]
    assert os.path.getsize(os.path.join(out, "bomb")) == 16 << 20


def renamed_in_listing(data, old, new):
    """data with the directory entry old renamed new, the entries after it in its listing
    chunk moved along (the chunk's free space shrinks; its quick-reference area is cleared)."""
    sec1 = struct.unpack_from("<Q", data, 72)[0]
    size, chunks = struct.unpack_from("<I", data, sec1 + 16)[0], \
        struct.unpack_from("<I", data, sec1 + 44)[0]
    for c in range(chunks):
        at = sec1 + 84 + c * size
        if data[at:at + 4] != b"PMGL":
            continue
        free = struct.unpack_from("<I", data, at + 4)[0]
        count = struct.unpack_from("<H", data, at + size - 2)[0]
        body, p = data[at + 20:at + size - free], 0
        for _ in range(count):
            start = p
            n, p = cab_build._encint(body, p)
            name, p = body[p:p + n], p + n
            if name == old:
                length = bytes([0x80 | len(new) >> 7, len(new) & 0x7F])
                body = body[:start] + length + new + body[p:]
                entries = data[at + 4:at + 20]
                head = b"PMGL" + struct.pack("<I", size - 20 - len(body)) + entries[4:]
                return (data[:at] + head + body + bytes(size - 22 - len(body)) +
                        struct.pack("<H", count) + data[at + size:])
            for _ in range(3):
                _, p = cab_build._encint(body, p)
    raise AssertionError(old)


def test_chm_name_longer_than_an_entry_holds_is_never_written_cut(work):
    # the two names share the 1023 bytes kept; written cut, the second would overwrite the
    # first under a name neither has, and the part looked up would find the first's data.
    # The "./" components, dropped from the output path, let the part that fitted make a
    # path that fits below the target
    with open(make_chm(work), "rb") as f:
        data = f.read()
    folder = b"/" + b"./" * 40 + b"/".join(b"d%02d" % i + b"x" * 62 for i in range(17))
    data = renamed_in_listing(data, b"/html/page1.html", folder + b"/first.html")
    data = renamed_in_listing(data, b"/html/page2.html", folder + b"/second.html")
    out = os.path.join(work, "out")
    rows = extract(put(work, "long.chm", data), out)
    assert [code for name, code, _ in rows if name.startswith("/./")] == [5, 5], rows
    assert ("/html/page0.html", 0) in [(name, code) for name, code, _ in rows]
    got = tree(out)
    assert not [p for p in got if p.startswith("d00")], sorted(got)


@pytest.mark.parametrize("name,written_as", [
    (b"/../../../p.html", "p.html"),
    (b"C:\\a\\..\\..\\b.htm", "a/b.htm"),
])
def test_chm_hostile_names_stay_below_the_destination(work, name, written_as):
    with open(make_chm(work), "rb") as f:
        data = f.read()
    ref = data[data.index(b"/html/page0.html"):][:16]
    patched = data.replace(b"/html/page0.html", name, 1)
    path = put(work, "h.chm", patched)
    out = os.path.join(work, "out")
    os.mkdir(out)
    run_tool("extract", path, out)
    got = tree(work)
    assert ref and os.path.join("out", written_as) in got
    assert got[os.path.join("out", written_as)].startswith(b"<html><head><title>Page 0")
    assert not [p for p in got if p.endswith(written_as) and not p.startswith("out/")
                and not p.startswith("chm/")]
