# archive-tool on ZIP archives: those of Debian's zip and 7zz must extract the bytes unzip
# extracts; structure cases, deflate damage, limits and hostile names come from archives
# that Python's zipfile writes, patched where a case needs it.
import os
import shutil
import struct
import subprocess
import tempfile
import zipfile
import zlib

import pytest

import legacy_zip  # beside this file
from format_cases import extract_each
from legacy_zip import Bits

TOOL = os.environ.get("ARCHIVE_TOOL", "")
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")


def run_tool(*args, ok=(0, 1)):
    proc = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=120)
    assert not any(m in proc.stderr for m in SANITIZER_MARKS), proc.stderr
    assert proc.returncode in ok, (args, proc.returncode, proc.stdout, proc.stderr)
    return proc


def extract(*args):
    """(name, code, size) of each entry archive-tool extracted."""
    rows = []
    for line in run_tool("extract", *args).stdout.splitlines():
        f = line.split("\t")
        rows.append((f[6], int(f[7]), int(f[2])))
    return rows


def tree(root):
    """Relative path -> bytes (None for a directory) of everything below root."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs:
            out[os.path.relpath(os.path.join(d, n), root)] = None
        for n in files:
            with open(os.path.join(d, n), "rb") as f:
                out[os.path.relpath(os.path.join(d, n), root)] = f.read()
    return out


@pytest.fixture
def work():
    assert TOOL, "ARCHIVE_TOOL must name the built archive-tool"
    d = tempfile.mkdtemp(prefix="zip-tool-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def make_source(root):
    os.makedirs(os.path.join(root, "dir", "sub"))
    os.makedirs(os.path.join(root, "emptydir"))
    with open(os.path.join(root, "text.txt"), "w") as f:
        f.write("".join("line %d of a text file\n" % i for i in range(40000)))
    with open(os.path.join(root, "random.bin"), "wb") as f:
        f.write(os.urandom(200000))
    with open(os.path.join(root, "dir", "sub", "small"), "w") as f:
        f.write("hi\n")
    open(os.path.join(root, "empty"), "w").close()
    # repeats far apart and long runs, so that Deflate64 uses its long matches and distances
    block = os.urandom(40000)
    with open(os.path.join(root, "far-repeats.bin"), "wb") as f:
        f.write(block + os.urandom(30000) + block + b"z" * 70000 + block)


@pytest.mark.parametrize("maker", ["zip", "zip-0", "7zz-deflate64", "7zz-deflate"])
def test_archives_extract_like_unzip(work, maker):
    src = os.path.join(work, "src")
    make_source(src)
    archive = os.path.join(work, "a.zip")
    if maker.startswith("zip"):
        args = ["zip", "-q", "-r"] + (["-0"] if maker == "zip-0" else []) + [archive, "."]
        subprocess.run(args, cwd=src, check=True)
        subprocess.run(["zip", "-q", "-z", archive], input=b"a comment\n", check=True)
    else:
        method = "Deflate64" if maker == "7zz-deflate64" else "Deflate"
        subprocess.run(["7zz", "a", "-bd", "-tzip", "-mm=" + method, archive, "."], cwd=src,
                       check=True, capture_output=True)
    theirs, ours = os.path.join(work, "unzip"), os.path.join(work, "ours")
    subprocess.run(["unzip", "-q", "-o", archive, "-d", theirs], check=True)
    os.mkdir(ours)
    rows = extract(archive, ours)
    assert rows and all(code == 0 for _, code, _ in rows), rows
    assert tree(ours) == tree(theirs)


# Unix symbolic links as zip -y and 7zz -snl store them: data that are the link's target
LINK_MAKERS = {
    "zip -y": lambda archive: ["zip", "-q", "-y", archive, "target", "rel", "abs"],
    "7zz -snl": lambda archive: ["7zz", "a", "-bd", "-tzip", "-snl", archive, "target", "rel",
                                 "abs"],
}


@pytest.mark.parametrize("maker", sorted(LINK_MAKERS))
def test_stored_links_are_listed_as_links_and_not_written_as_files(work, maker):
    src = os.path.join(work, "src")
    os.makedirs(src)
    with open(os.path.join(src, "target"), "w") as f:
        f.write("target\n")
    os.symlink("target", os.path.join(src, "rel"))
    os.symlink("/etc/passwd", os.path.join(src, "abs"))
    archive = os.path.join(work, "a.zip")
    subprocess.run(LINK_MAKERS[maker](archive), cwd=src, check=True, capture_output=True)
    theirs = os.path.join(work, "unzip")
    subprocess.run(["unzip", "-q", archive, "-d", theirs], check=True)
    assert os.path.islink(os.path.join(theirs, "rel"))
    ours = os.path.join(work, "ours")
    rows = {f[6]: (f[1], f[7]) for f in
            (line.split("\t") for line in run_tool("extract", archive, ours).stdout.splitlines())}
    assert rows == {"target": ("file", "0"), "rel": ("link", "0"), "abs": ("link", "0")}
    assert tree(ours) == {"target": b"target\n"}


def test_bzip2_method_gives_10_and_encrypted_first_entry_6_then_9(work):
    src = os.path.join(work, "src")
    make_source(src)
    bz = os.path.join(work, "bz.zip")
    subprocess.run(["7zz", "a", "-bd", "-tzip", "-mm=BZip2", bz, "text.txt"], cwd=src,
                   check=True, capture_output=True)
    size = os.path.getsize(os.path.join(src, "text.txt"))
    assert extract(bz, os.path.join(work, "o1")) == [("text.txt", 10, size)]
    enc = os.path.join(work, "enc.zip")
    subprocess.run(["zip", "-q", "-P", "secret", enc, "text.txt", "empty"], cwd=src, check=True)
    codes = [code for _, code, _ in extract(enc, os.path.join(work, "o2"))]
    assert codes == [6, 9]


def zip_bytes(entries, comment=b"", method=zipfile.ZIP_DEFLATED):
    path = tempfile.mktemp(suffix=".zip")
    with zipfile.ZipFile(path, "w", method) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name), data, compress_type=method)
        z.comment = comment
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    return data


def put(work, name, data):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


@pytest.mark.parametrize("comment", [0, 8192 - 22, 8192 - 10, 20000])
def test_end_record_found_behind_comments(work, comment):
    """An end record at the very start of the last search buffer, one split across two
    buffers and one behind a long comment are all found."""
    path = put(work, "c.zip", zip_bytes([("a.txt", b"A" * 100), ("b.txt", b"bee")],
                                        comment=b"c" * comment))
    out = os.path.join(work, "o")
    assert extract(path, out) == [("a.txt", 0, 100), ("b.txt", 0, 3)]
    assert tree(out) == {"a.txt": b"A" * 100, "b.txt": b"bee"}


def patch_central_name(data, old, new):
    """Replaces a name in the central directory only (same length)."""
    at = data.rindex(b"PK\x01\x02")
    start = data.index(b"PK\x01\x02")
    assert start <= at
    i = data.index(old, start)
    return data[:i] + new + data[i + len(old):]


def test_name_rules(work):
    long_name = "n" * 1500
    data = zip_bytes([(long_name, b"long"), ("cut\x07here", b"bell"), ("same.txt", b"s"),
                      ("Differ.txt", b"d"), ("next.txt", b"next")], method=zipfile.ZIP_STORED)
    data = patch_central_name(data, b"Differ.txt", b"Other!.txt")
    out = os.path.join(work, "o")
    rows = extract(put(work, "n.zip", data), out)
    # 1023 name bytes kept; below a destination the path no longer fits, so nothing is cut
    # short and the entry gives 5, and the next header is still found
    assert rows == [("n" * 1023, 5, 4), ("cut", 100, 4), ("same.txt", 0, 1),
                    ("Other!.txt", 100, 1), ("next.txt", 0, 4)]
    got = tree(out)
    assert got["cut"] == b"bell" and got["Other!.txt"] == b"d" and got["next.txt"] == b"next"


def test_a_file_whose_cut_name_ends_in_a_slash_is_not_taken_for_a_folder(work):
    # "dir/" + a control byte + "file" is cut to "dir/": the folder is made, but the file's
    # bytes are not extracted, which is reported, never passed as done
    data = zip_bytes([("dir/\x01file", b"lost"), ("dir/", b""), ("next.txt", b"next")],
                     method=zipfile.ZIP_STORED)
    out = os.path.join(work, "o")
    rows = extract(put(work, "c.zip", data), out)
    assert rows == [("dir/", 100, 4), ("dir/", 0, 0), ("next.txt", 0, 4)]
    assert os.path.isdir(os.path.join(out, "dir")) and tree(out)["next.txt"] == b"next"


def test_sfx_prefix_and_type_6(work):
    stub = b"MZ" + bytes(1022)
    data = zip_bytes([("one.txt", b"first entry"), ("two.txt", b"second" * 500)])
    path = put(work, "sfx.exe", stub + data)
    # detection finds the end record behind the executable, and an explicit type 6 works
    assert run_tool("type", path).stdout.strip() == "6"
    for i, opts in enumerate(([], ["--type", "6"])):
        out = os.path.join(work, "o%d" % i)
        assert extract(*opts, path, out) == [("one.txt", 0, 11), ("two.txt", 0, 3000)]
        assert tree(out) == {"one.txt": b"first entry", "two.txt": b"second" * 500}


def test_sizes_of_all_ones_are_taken_literally(work):
    data = bytearray(zip_bytes([("big", b"x" * 10)], method=zipfile.ZIP_STORED))
    c = data.index(b"PK\x01\x02")
    struct.pack_into("<I", data, c + 24, 0xFFFFFFFF)
    rows = run_tool("list", put(work, "z64.zip", bytes(data))).stdout.split("\t")
    assert rows[2] == str(0xFFFFFFFF)


def deflate_entry(work, raw, size, name="d.zip", crc=0):
    """A ZIP of one deflate entry holding the raw stream, its size declared as size."""
    local = struct.pack("<4sHHHHHIIIHH", b"PK\x03\x04", 20, 0, 8, 0, 0, crc, len(raw), size,
                        5, 0) + b"d.bin"
    central = struct.pack("<4sHHHHHHIIIHHHHHII", b"PK\x01\x02", 20, 20, 0, 8, 0, 0, crc,
                          len(raw), size, 5, 0, 0, 0, 0, 0, 0) + b"d.bin"
    end = struct.pack("<4sHHHHIIH", b"PK\x05\x06", 0, 0, 1, 1, len(central),
                      len(local) + len(raw), 0)
    return put(work, name, local + raw + central + end)


def raw_deflate(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def dynamic_block(hdist):
    """A final dynamic block with 286 literal/length codes of 8 and 9 bits and hdist
    complete distance codes, writing "A" and then a match of 3 at distance 1."""
    b = Bits().put(1, 1).put(2, 2).put(286 - 257, 5).put(hdist - 1, 5).put(19 - 4, 4)
    order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]
    cl = {9: 1, 5: 2, 4: 3, 8: 3}
    for sym in order:
        b.put(cl.get(sym, 0), 3)
    clcode = {9: (0, 1), 5: (2, 2), 4: (6, 3), 8: (7, 3)}
    lit = [8] * 196 + [9] * 60 + [8] * 30
    assert sum(2 ** (9 - n) for n in lit) == 512
    # 32 codes of 5 bits, or 30 of 5 bits and one of 4
    dist = [5] * 32 if hdist == 32 else [5] * 30 + [4]
    assert sum(2 ** (5 - n) for n in dist) == 32
    for n in lit + dist:
        b.code(*clcode[n])

    def canonical(lengths):
        codes, code = {}, 0
        for length in range(1, 16):
            for s, n in enumerate(lengths):
                if n == length:
                    codes[s] = (code, length)
                    code += 1
            code <<= 1
        return codes

    lc, dc = canonical(lit), canonical(dist)
    b.code(*lc[ord("A")]).code(*lc[257]).code(*dc[0]).code(*lc[256])
    return b.bytes()


def test_deflate_damage_and_limits(work):
    payload = b"".join(b"record %d\n" % i for i in range(100000))
    good = raw_deflate(payload)
    cases = [
        ("ok", good, len(payload), [], 0, payload),
        ("wrong nlen", Bits().put(1, 1).put(0, 2).bytes() + b"\x05\x00\x00\x00hello",
         5, [], 11, None),
        ("block type 3", Bits().put(1, 1).put(3, 2).bytes(), 1, [], 11, None),
        ("cut short", good[: len(good) // 2], len(payload), [], 11, None),
        ("declared too small", good, 1000, [], 11, None),
        ("limit", good, len(payload), ["--limit", "200000"], 29, None),
        ("invalid code 286", Bits().put(1, 1).put(1, 2).code(0b11000110, 8).bytes(), 1, [],
         11, None),
        ("code lengths overrun", Bits().put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(0, 4)
         .put(0, 3).put(0, 3).put(1, 3).put(1, 3).code(1, 1).put(127, 7).code(1, 1)
         .put(127, 7).bytes(), 1, [], 11, None),
        ("hdist 32", dynamic_block(32), 4, [], 0, b"AAAA"),
        ("hdist 31", dynamic_block(31), 4, [], 0, b"AAAA"),
    ]
    for i, (label, raw, size, opts, code, want) in enumerate(cases):
        out = os.path.join(work, "o%d" % i)
        crc = zlib.crc32(want) if want is not None else 0
        rows = extract(*opts, deflate_entry(work, raw, size, "d%d.zip" % i, crc), out)
        assert [c for _, c, _ in rows] == [code], label
        written = os.path.join(out, "d.bin")
        if want is not None:
            with open(written, "rb") as f:
                assert f.read() == want, label
        if label == "limit":
            assert os.path.getsize(written) <= 200000


def test_zip_bomb_stops_at_the_limit(work):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = bytes(1 << 20)
    raw = b"".join(c.compress(chunk) for _ in range(1024)) + c.flush()
    path = deflate_entry(work, raw, 0xFFFFFFFF)
    out = os.path.join(work, "o")
    assert [c for _, c, _ in extract("--limit", str(16 << 20), path, out)] == [29]
    assert os.path.getsize(os.path.join(out, "d.bin")) <= 16 << 20


@pytest.mark.parametrize("name,written_as,code", [
    ("../../x", "x", 0),
    ("a/../../x", "a/x", 0),
    ("/abs/x", "abs/x", 0),
    ("C:\\temp\\a.txt", "temp/a.txt", 0),
    ("./a/./b", "a/b", 0),
    ("\\\\srv\\share\\x", "srv/share/x", 0),
    ("", "unkwn", 0),
    ("..", None, 5),
])
def test_hostile_names_stay_below_the_destination(work, name, written_as, code):
    path = put(work, "h.zip", zip_bytes([(name, b"payload")]))
    out = os.path.join(work, "out")
    os.mkdir(out)
    assert [c for _, c, _ in extract(path, out)] == [code]
    got = tree(work)
    if written_as:
        assert got[os.path.join("out", written_as)] == b"payload"
    escaped = [p for p, v in got.items() if v == b"payload" and not p.startswith("out/")]
    assert not escaped


def test_garbage_and_truncated_archives_end_with_codes(work):
    src = os.path.join(work, "src")
    make_source(src)
    archive = os.path.join(work, "a.zip")
    subprocess.run(["zip", "-q", "-r", archive, "."], cwd=src, check=True)
    with open(archive, "rb") as f:
        data = f.read()
    import random
    rnd = random.Random(3)
    cases = []
    for i in range(40):
        damaged = bytearray(data)
        for _ in range(20):
            damaged[rnd.randrange(len(damaged))] = rnd.randrange(256)
        cases.append(bytes(damaged))
    cases += [data[:cut] for cut in (100, len(data) // 2, len(data) - 30)]
    extract_each(work, cases, "--type", "2", ok=(0, 1, 3))


LEGACY_DATA = (b"".join(b"abcabc line %d hello hello hello world\n" % (i % 37) for i in range(400))
               + bytes([144, 144, 1, 144]) * 5 + b"acab" * 40)


def legacy_cases():
    d = LEGACY_DATA
    cases = [("implode%d" % f, 6, f, legacy_zip.implode(d, f)) for f in (0, 2, 4, 6)]
    cases += [("reduce%d" % k, k + 1, 0, legacy_zip.reduce(d, k)) for k in (1, 2, 3, 4)]
    cases += [("shrink", 1, 0, legacy_zip.shrink(d)),
              ("shrink-cleared", 1, 0, legacy_zip.shrink(d, [3000, 9000]))]
    return cases


def test_legacy_methods_decode(work):
    """Implode in its four flag combinations and shrink with partial clearing are checked
    with unzip -t; Debian's unzip has no reduce, so those rest on the encoder alone."""
    archive = put(work, "legacy.zip", legacy_zip.zip_of(
        [(n, m, f, p, LEGACY_DATA) for n, m, f, p in legacy_cases()]))
    check = subprocess.run(["unzip", "-t", archive], capture_output=True, text=True)
    tested = [line for line in check.stdout.splitlines() if line.strip().startswith("testing:")]
    assert len(tested) == 6 and all(line.endswith("OK") for line in tested), check.stdout
    out = os.path.join(work, "o")
    rows = extract(archive, out)
    assert [(n, c) for n, c, _ in rows] == [(n, 0) for n, *_ in legacy_cases()]
    for name, *_ in legacy_cases():
        with open(os.path.join(out, name), "rb") as f:
            assert f.read() == LEGACY_DATA, name


def test_legacy_limits_damage_and_leading_zeros(work):
    d = LEGACY_DATA
    cases = []
    for name, method, flags, packed in legacy_cases():
        cases.append((name + " limit", method, flags, packed, d, ["--limit", "5000"], 29, None))
        cases.append((name + " cut", method, flags, packed[: len(packed) // 3], d, [], 11, None))
    # a first match reaching before the output gives zeros
    for flags in (0, 6):
        cases.append(("implode zeros %d" % flags, 6, flags,
                      legacy_zip.implode(b"xyz", flags, lead_zeros=5), bytes(5) + b"xyz",
                      [], 0, bytes(5) + b"xyz"))
    # a code-size increase to 14 bits
    grow = legacy_zip.Bits()
    grow.put(ord("a"), 9)
    size = 9
    for _ in range(5):
        grow.put(256, size).put(1, size)
        size += 1
    cases.append(("shrink 14 bits", 1, 0, grow.bytes(), b"a" * 10, [], 11, None))
    for i, (label, method, flags, packed, data, opts, code, want) in enumerate(cases):
        archive = put(work, "l%d.zip" % i, legacy_zip.zip_of([("e", method, flags, packed, data)]))
        out = os.path.join(work, "l%d" % i)
        rows = extract(*opts, archive, out)
        assert [c for _, c, _ in rows] == [code], label
        written = os.path.join(out, "e")
        if opts:
            assert os.path.getsize(written) <= 5000, label
        if want is not None:
            with open(written, "rb") as f:
                assert f.read() == want, label


CLAM = "/usr/share/clamav-testfiles"


@pytest.mark.parametrize("sample,code", [("clam.zip", 0), ("clam.impl.zip", 0),
                                         ("clam.d64.zip", 0), ("clam.bz2.zip", 10)])
def test_clamav_samples(work, sample, code):
    out = os.path.join(work, "o")
    [(name, got, _)] = extract(os.path.join(CLAM, sample), out)
    assert got == code
    if code == 0:
        with open(os.path.join(out, name), "rb") as f, open(os.path.join(CLAM, "clam.exe"),
                                                             "rb") as ref:
            assert f.read() == ref.read()


def zip_of(work, name, opts, files):
    """An archive made by Debian's zip in work from {name: bytes}."""
    src = os.path.join(work, "src-" + name)
    os.makedirs(src)
    for n, data in files.items():
        put(src, n, data)
    path = os.path.join(work, name)
    subprocess.run(["zip", "-q", *opts, path, *files], cwd=src, check=True)
    return path


FILES = {"a.txt": b"first entry\n" * 700, "b.bin": bytes(range(256)) * 9, "c.txt": b"third\n"}


@pytest.mark.parametrize("opts", [["-fz", "-0"], ["-fz"]], ids=["stored", "deflated"])
def test_zip64_records_give_sizes_like_unzip(work, opts):
    """zip -fz writes 0xFFFFFFFF into the size fields and the real sizes into ZIP64
    records; each entry must get exactly its own bytes."""
    path = zip_of(work, "z64.zip", opts, FILES)
    theirs = os.path.join(work, "theirs")
    subprocess.run(["unzip", "-q", path, "-d", theirs], check=True)
    out = os.path.join(work, "out")
    rows = extract(path, out)
    assert [(n, c, s) for n, c, s in rows] == [(n, 0, len(d)) for n, d in FILES.items()]
    assert tree(out) == tree(theirs) == FILES


MANY = {"m%d.txt" % i: b"member %d\n" % i for i in range(400)}  # a 30 KB directory
SHORT = {c: c.encode() * 3 for c in "abcdef"}  # central headers shorter than the ZIP64 records


@pytest.mark.parametrize("files,opts,stub", [
    (MANY, ["-fz"], b""),
    (SHORT, ["-fz", "-X"], b""),
    (MANY, ["-fz", "-X"], b"MZ" + bytes(1022)),
], ids=["directory beyond the last 8 KB", "short central headers", "behind an executable"])
def test_zip64_end_record_locates_the_directory_like_unzip(work, files, opts, stub):
    """zip -fz leaves 0xFFFFFFFF as the directory's offset in the end record and puts the
    offset into the ZIP64 end record before it: every member must be listed, none missed."""
    path = zip_of(work, "z64.zip", opts, files)
    if stub:
        path = put(work, "z64.exe", stub + open(path, "rb").read())
    theirs = os.path.join(work, "theirs")
    # unzip warns (status 1) about the bytes in front of the archive
    said = subprocess.run(["unzip", "-q", path, "-d", theirs], capture_output=True)
    assert said.returncode == (1 if stub else 0), said
    out = os.path.join(work, "out")
    rows = extract(path, out)
    assert rows == [(n, 0, len(d)) for n, d in files.items()]
    assert tree(out) == tree(theirs) == files


def test_crc_mismatch_and_a_cut_archive_are_reported_like_unzip(work):
    path = zip_of(work, "s.zip", ["-0"], FILES)
    data = open(path, "rb").read()
    at = data.index(b"first entry")
    bad = put(work, "bad.zip", data[:at] + b"F" + data[at + 1:])
    said = subprocess.run(["unzip", "-t", bad], capture_output=True, text=True)
    assert said.returncode != 0 and "bad CRC" in said.stdout
    out = os.path.join(work, "out")
    assert extract(bad, out) == [("a.txt", 16, len(FILES["a.txt"])), ("b.bin", 0, 2304),
                                 ("c.txt", 0, 6)]
    # the file is left as written, as with other damage
    assert tree(out)["a.txt"] == b"F" + FILES["a.txt"][1:]
    # no end record: unzip refuses it, the listing reports it instead of being empty
    cut = put(work, "cut.zip", data[:data.index(b"PK\x01\x02")])
    assert subprocess.run(["unzip", "-l", cut], capture_output=True).returncode != 0
    assert extract(cut, os.path.join(work, "out-cut")) == [("unknown0", 19, 0)]
    # an archive without entries stays an empty listing
    empty = put(work, "empty.zip", b"PK\x05\x06" + bytes(18))
    assert extract("--type", "2", empty, os.path.join(work, "out-empty")) == []


def second_central(data):
    first = data.index(b"PK\x01\x02")
    return data.index(b"PK\x01\x02", first + 4)


@pytest.mark.parametrize("damage", ["signature", "name length", "extra length"])
def test_central_directory_damaged_midway_is_reported_not_cut_short(work, damage):
    # the second central record of zip's archive damaged: unzip complains; the listing must
    # not end there as if the archive held one file, it ends with the entry for damage
    path = zip_of(work, "m.zip", ["-0"], FILES)
    data = bytearray(open(path, "rb").read())
    at = second_central(data)
    if damage == "signature":
        data[at + 2] = 9
    elif damage == "name length":
        data[at + 28:at + 30] = struct.pack("<H", 0xFFFF)
    else:
        data[at + 30:at + 32] = struct.pack("<H", 0xFFFF)
    bad = put(work, "bad.zip", bytes(data))
    assert subprocess.run(["unzip", "-t", bad], capture_output=True).returncode != 0
    rows = extract(bad, os.path.join(work, "out"))
    assert rows == [("a.txt", 0, len(FILES["a.txt"])), ("unknown1", 19, 0)]
    # an end record, a ZIP64 end record or a signature block right after the records is the
    # sound end of the directory
    for opts in (["-0"], ["-fz", "-0"]):
        sound = zip_of(work, "s%d.zip" % len(opts), opts, FILES)
        assert [r[1] for r in extract(sound, os.path.join(work, "o%d" % len(opts)))] == [0, 0, 0]
