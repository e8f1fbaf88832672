# archive-tool on cabinets and CHM files: those of gcab and chmcmd must extract the bytes that
# cabextract and extract_chmLib extract; structure cases, limits, damage and hostile names
# come from cabinets written by cab_build.
import os
import random
import shutil
import subprocess
import tempfile

import pytest

import cab_build  # beside this file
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
    for i in range(30):
        damaged = bytearray(data)
        for _ in range(10):
            damaged[rnd.randrange(len(damaged))] = rnd.randrange(256)
        p = put(work, "g%d.cab" % i, bytes(damaged))
        run_tool("extract", "--type", "18", p, os.path.join(work, "g%d" % i), ok=(0, 1, 3))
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
