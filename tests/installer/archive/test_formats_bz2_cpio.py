# archive-tool on bzip2 files made by Debian's bzip2 and cpio archives made by Debian's cpio:
# the bytes must be those the real tools extract; damage ends with the documented codes.
import os
import subprocess

import pytest

from format_cases import extract_rows, write
from test_archive_tool import entries, read, run_tool, work  # noqa: F401 (fixture)

CLAM = "/usr/share/clamav-testfiles"


def bzip2(data, level=9):
    return subprocess.run(["bzip2", "-c", "-%d" % level], input=data, capture_output=True,
                          check=True).stdout


def payload(n, seed=1):
    """Text that bzip2 cannot shrink to nothing: n bytes."""
    out, x = bytearray(), seed
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += b"%d," % (x >> 8)
    return bytes(out[:n])


@pytest.mark.parametrize("name,member", [
    ("data.tar.bz2", "data.tar"), ("data.tbz", "data.tar"), ("data.tbz2", "data.tar"),
    ("data.bz2", "data"), ("file-bz2", "file.tar"), ("unkwn", "unkwn.tar"),
])
def test_bz2_member_named_from_the_path(work, name, member):
    path = write(os.path.join(work, name), bzip2(b"x" * 100))
    assert run_tool("type", path).stdout.strip() == "24"
    assert [e[3] for e in entries(run_tool("list", path).stdout)] == [member]


def test_bz2_streams_trailing_data_and_limits(work):
    a, b = payload(30000, 1), payload(20000, 2)
    cases = [
        # (archive bytes, limit, expected code, expected output)
        (bzip2(a) + bzip2(b, 1), None, "0", a + b),
        (bzip2(a) + b"garbage after the stream\n", None, "0", a),
        (bzip2(a)[:-40], None, "19", None),
        (bzip2(a)[:200] + bytes([bzip2(a)[200] ^ 0x55]) + bzip2(a)[201:], None, "11", None),
        (bzip2(a), "10000", "29", a[:5000]),
        (bzip2(b"\0" * (8 << 20)), str(1 << 20), "29", None),
    ]
    for i, (data, limit, code, expect) in enumerate(cases):
        path = write(os.path.join(work, "c%d.bz2" % i), data)
        out = os.path.join(work, "out%d" % i)
        os.makedirs(out)
        args = ["extract"] + (["--limit", limit] if limit else []) + [path, out]
        rows = entries(run_tool(*args, ok=(0, 1)).stdout)
        assert [r[4] for r in rows] == [code], i
        got = read(os.path.join(out, "c%d" % i))
        assert len(got) <= (int(limit) if limit else len(got)), i
        if expect is not None:
            assert got == expect, i


def test_bz2_random_and_garbage_input_never_crashes(work):
    for i, data in enumerate([b"BZh9", b"BZh91AY&SY" + b"\xff" * 200, b"BZh1" + os.urandom(500),
                              bzip2(b"abc") * 3 + b"BZh9"]):
        path = write(os.path.join(work, "g%d.bz2" % i), data)
        out = os.path.join(work, "g%d" % i)
        os.makedirs(out)
        rows = entries(run_tool("extract", path, out, ok=(0, 1)).stdout)
        assert len(rows) == 1 and rows[0][4] != "0" or data.endswith(b"BZh9"), (i, rows)


@pytest.mark.skipif(not os.path.isdir(CLAM), reason="clamav-testfiles is not installed")
def test_clamav_samples_yield_clam_exe(work):
    clam = read(os.path.join(CLAM, "clam.exe"))
    for sample in ["clam.exe.bz2"]:
        out = os.path.join(work, sample)
        os.makedirs(out)
        rows = entries(run_tool("extract", os.path.join(CLAM, sample), out).stdout)
        assert [r[4] for r in rows] == ["0"], sample
        assert read(os.path.join(out, rows[0][3])) == clam, sample


FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def newc(items, magic=b"070701"):
    """A cpio archive in the new ASCII format: (name, data, mode) items and the trailer."""
    out = bytearray()
    for name, data, mode in list(items) + [("TRAILER!!!", b"", 0)]:
        raw = name.encode("utf-8", "surrogateescape") + b"\0"
        fields = [1, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(raw), 0]
        out += magic + b"".join(b"%08X" % v for v in fields) + raw
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def extract(work, name, data=None, *extra, ok=(0, 1)):
    path = os.path.join(work, name) if data is None else write(os.path.join(work, name), data)
    return extract_rows(work, path, *extra, ok=ok)


def test_cpio_names_sizes_and_directories(work):
    long_name = "L" * 1500
    data = newc([("d", b"", 0o40755), ("empty", b"", 0o100644), (long_name, b"abc", 0o100644),
                 ("after", b"next header found", 0o100644)])
    out, rows = extract(work, "a.sv4cpio", data)
    # the long name lists its first 1023 characters; its output path is too long (5)
    assert [(r[1], r[3], r[4]) for r in rows] == [
        ("dir", "d", "0"), ("file", "empty", "0"), ("file", "L" * 1023, "5"),
        ("file", "after", "0")]
    assert os.path.isdir(os.path.join(out, "d")) and read(os.path.join(out, "empty")) == b""
    assert read(os.path.join(out, "after")) == b"next header found"
    # the old portable format lists nothing
    path = write(os.path.join(work, "m.cpio"), newc([("a", b"x", 0o100644)], b"070707"))
    assert run_tool("list", path, ok=(0, 3)).stdout == ""


def cpio_tree(root):
    """An empty file, an empty folder, a symbolic link, a FIFO and files with data."""
    os.makedirs(os.path.join(root, "dir", "emptydir"))
    write(os.path.join(root, "dir", "empty"), b"")
    write(os.path.join(root, "dir", "data"), bytes(range(256)) * 40)
    write(os.path.join(root, "top"), b"top file\n")
    os.symlink("top", os.path.join(root, "link"))
    os.mkfifo(os.path.join(root, "fifo"))
    return ["dir", "dir/emptydir", "dir/empty", "dir/data", "top", "link", "fifo"]


@pytest.mark.parametrize("fmt", ["newc", "crc"])
def test_cpio_kinds_come_from_mode_bits_like_cpio(work, fmt):
    src = os.path.join(work, "src")
    names = cpio_tree(src)
    archive = os.path.join(work, "a.cpio")
    with open(archive, "wb") as f:
        subprocess.run(["cpio", "--quiet", "-o", "-H", fmt], input="\n".join(names).encode(),
                       cwd=src, stdout=f, check=True)
    out, rows = extract(work, archive)
    assert [(r[1], r[3], r[4]) for r in rows] == [
        ("dir", "dir", "0"), ("dir", "dir/emptydir", "0"), ("file", "dir/empty", "0"),
        ("file", "dir/data", "0"), ("file", "top", "0"), ("link", "link", "0")]
    theirs = os.path.join(work, "theirs")
    os.makedirs(theirs)
    with open(archive, "rb") as f:
        subprocess.run(["cpio", "--quiet", "-i", "-d"], stdin=f, cwd=theirs, check=True)
    for name in ("dir/empty", "dir/data", "top"):
        assert read(os.path.join(out, name)) == read(os.path.join(theirs, name)), name
    assert os.path.isdir(os.path.join(out, "dir", "emptydir"))
    # links are not made, FIFOs skipped
    assert not os.path.lexists(os.path.join(out, "link"))
    assert not os.path.lexists(os.path.join(out, "fifo"))


def test_cpio_checksum_mismatch_is_a_crc_error_like_cpio(work):
    src = os.path.join(work, "src")
    os.makedirs(src)
    write(os.path.join(src, "first"), b"first file\n" * 50)
    write(os.path.join(src, "second"), b"second file\n")
    good = subprocess.run(["cpio", "--quiet", "-o", "-H", "crc"], input=b"first\nsecond\n",
                          cwd=src, capture_output=True, check=True).stdout
    at = good.index(b"first file")
    bad = good[:at] + b"F" + good[at + 1:]
    theirs = os.path.join(work, "theirs")
    os.makedirs(theirs)
    said = subprocess.run(["cpio", "-i", "-d"], input=bad, cwd=theirs, capture_output=True)
    assert b"checksum error" in said.stderr
    out, rows = extract(work, "bad.cpio", bad)
    assert [(r[3], r[4]) for r in rows] == [("first", "16"), ("second", "0")]
    # the file is left as written, as with other damage
    assert read(os.path.join(out, "first")) == bad[at:at + 550]
    crc = os.path.join(FIXTURES, "crc.cpio")
    assert run_tool("type", crc).stdout.strip() == "31"
    out, rows = extract(work, crc)
    assert rows and all(r[4] == "0" for r in rows), rows


@pytest.mark.parametrize("fmt", ["newc", "crc"])
def test_only_the_exact_trailer_name_ends_a_cpio_archive_like_cpio(work, fmt):
    # names that begin like the end marker are members as any other
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "TRAILER!!!"))
    write(os.path.join(src, "first"), b"first\n")
    write(os.path.join(src, "TRAILER!!!.txt"), b"not the end\n")
    write(os.path.join(src, "TRAILER!!!", "inner"), b"inside\n")
    write(os.path.join(src, "last"), b"last\n")
    names = ["first", "TRAILER!!!.txt", "TRAILER!!!/inner", "last"]
    archive = write(os.path.join(work, "a.cpio"), subprocess.run(
        ["cpio", "--quiet", "-o", "-H", fmt], input="\n".join(names).encode(), cwd=src,
        capture_output=True, check=True).stdout)
    with open(archive, "rb") as f:
        listed = subprocess.run(["cpio", "--quiet", "-it"], stdin=f, capture_output=True,
                                text=True, check=True).stdout.splitlines()
    assert listed == names
    theirs = os.path.join(work, "theirs")
    os.makedirs(theirs)
    with open(archive, "rb") as f:
        subprocess.run(["cpio", "--quiet", "-i", "-d"], stdin=f, cwd=theirs, check=True)
    out, rows = extract(work, archive)
    assert [(r[3], r[4]) for r in rows] == [(name, "0") for name in names], rows
    for name in names:
        assert read(os.path.join(out, name)) == read(os.path.join(theirs, name)), name


@pytest.mark.parametrize("fmt", ["newc", "crc"])
def test_cpio_hard_links_extract_their_data_like_cpio(work, fmt):
    # cpio writes a hard-link set's data once, with its last member; the others have size 0
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "d"))
    write(os.path.join(src, "f"), b"linked data\n" * 300)
    os.link(os.path.join(src, "f"), os.path.join(src, "d", "hard"))
    os.link(os.path.join(src, "f"), os.path.join(src, "hard2"))
    write(os.path.join(src, "e"), b"")
    os.link(os.path.join(src, "e"), os.path.join(src, "e2"))
    write(os.path.join(src, "plain"), b"plain\n")
    names = ["d", "f", "e", "d/hard", "plain", "e2", "hard2"]
    archive = write(os.path.join(work, "a.cpio"), subprocess.run(
        ["cpio", "--quiet", "-o", "-H", fmt], input="\n".join(names).encode(), cwd=src,
        capture_output=True, check=True).stdout)
    theirs = os.path.join(work, "theirs")
    os.makedirs(theirs)
    with open(archive, "rb") as f:
        subprocess.run(["cpio", "--quiet", "-i", "-d"], stdin=f, cwd=theirs, check=True)
    out, rows = extract(work, archive)
    assert sorted(r[3] for r in rows) == sorted(names) and all(r[4] == "0" for r in rows), rows
    for name in names[1:]:
        assert read(os.path.join(out, name)) == read(os.path.join(theirs, name)), name
    sizes = {r[3]: r[2] for r in rows}
    assert sizes["f"] == sizes["d/hard"] == sizes["hard2"] == 3600 and sizes["e2"] == 0
    # one member extracted on its own gets the data too
    one = os.path.join(work, "one")
    rows = entries(run_tool("extract", archive, one, "f").stdout)
    assert read(os.path.join(one, "f")) == b"linked data\n" * 300


def test_cpio_damage_limits_and_lengths_near_4_gib(work):
    good = newc([("a", b"A" * 3000, 0o100644), ("b", b"B" * 10, 0o100644)])
    huge_name = good.replace(b"%08X" % 2 + b"00000000", b"FFFFFFFC" + b"00000000", 1)
    huge_size = bytearray(good)
    huge_size[54:62] = b"FFFFFFFF"
    cases = [
        # (bytes, extra args, codes, bytes of "a")
        (good[:1000], [], ["7"], 1000 - 112),
        (good, ["--limit", "100"], ["29", "0"], 100),
        # a length that would carry the next header past 4 GiB ends the listing with one
        # entry that reports the damage (8), never as an empty archive
        (bytes(huge_size), [], ["8"], None),
        (huge_name, [], ["8"], None),
        # a header damaged or cut midway, before the trailer: the same
        (good.replace(b"070701", b"070709", 2).replace(b"070709", b"070701", 1), [],
         ["0", "8"], 3000),
        (good[:good.index(b"070701", 10) + 50], [], ["0", "8"], 3000),
    ]
    for i, (data, extra, codes, size_a) in enumerate(cases):
        out, rows = extract(work, "d%d.cpio" % i, data, *extra)
        assert [r[4] for r in rows] == codes, (i, rows)
        if size_a is not None:
            assert len(read(os.path.join(out, "a"))) == size_a, i


def test_cpio_hostile_names_stay_below_the_destination(work):
    cases = [("../../x", "x"), ("a/../../x", "a/x"), ("/abs/x", "abs/x"), ("./a/./b", "a/b"),
             ("C:\\temp\\a.txt", "temp/a.txt"), ("..", None)]
    for i, (name, landed) in enumerate(cases):
        out, rows = extract(work, "h%d.cpio" % i, newc([(name, b"payload", 0o100644)]))
        assert [r[4] for r in rows] == (["0"] if landed else ["5"]), name
        if landed:
            assert read(os.path.join(out, landed)) == b"payload", name
    assert not os.path.exists(os.path.join(work, "x"))
    assert not os.path.exists("/abs/x")


def rpm2cpio(path):
    return subprocess.run(["rpm2cpio", path], capture_output=True, check=True).stdout


def decompress(data):
    tool = "bzip2" if data.startswith(b"BZh") else "gzip"
    return subprocess.run([tool, "-dc"], input=data, capture_output=True, check=True).stdout


@pytest.mark.parametrize("fixture,member", [("foo-gz.rpm", "foo-1.0-1.src.cpio.gz"),
                                            ("foo-bz2.rpm", "foo-1.0-1.src.cpio.bz2")])
def test_rpm_payload_is_what_rpm2cpio_writes(work, fixture, member):
    path = os.path.join(FIXTURES, fixture)
    assert run_tool("type", path).stdout.strip() == "32"
    out, rows = extract(work, path)
    assert [(r[3], r[4]) for r in rows] == [(member, "0")]
    payload = read(os.path.join(out, member))
    assert decompress(payload) == rpm2cpio(path)
    # the payload opens again as an archive, and its cpio holds the packaged files
    inner = os.path.join(work, "inner")
    os.makedirs(inner)
    rows = entries(run_tool("extract", os.path.join(out, member), inner).stdout)
    cpio = os.path.join(inner, rows[0][3])
    names = [r[3] for r in entries(run_tool("list", cpio).stdout)]
    assert "./usr/share/foo/numbers.txt" in names
    # a limit below the payload size cuts it and says so
    out, rows = extract(work, path, None, "--limit", "100")
    assert [r[4] for r in rows] == ["29"] and len(read(os.path.join(out, member))) == 100
    # the signature header's size ends the payload: a package cut short fails (rpm2cpio
    # fails too) with what it holds written, and bytes after the package are no payload
    whole = read(path)
    for i, (data, code, size) in enumerate([(whole[:-600], "7", len(payload) - 600),
                                            (whole + b"trailing bytes\n", "0", len(payload))]):
        changed = write(os.path.join(work, "c%d.rpm" % i), data)
        assert (subprocess.run(["rpm2cpio", changed], capture_output=True).returncode == 0) == (
            code == "0")
        out, rows = extract(work, changed)
        assert [(r[2], r[4]) for r in rows] == [(len(payload), code)], i
        assert read(os.path.join(out, member)) == payload[:size]
    # cut inside its headers: one failing entry, never an empty listing (rpm2cpio fails too)
    for cut in (100, 400):
        changed = write(os.path.join(work, "h%d.rpm" % cut), whole[:cut])
        assert subprocess.run(["rpm2cpio", changed], capture_output=True).returncode != 0
        out, rows = extract(work, changed)
        assert [r[4] for r in rows] == ["8"] and os.listdir(out) == [], cut


def rpm_header(entries_, store):
    index = b"".join(tag.to_bytes(4, "big") + typ.to_bytes(4, "big") + off.to_bytes(4, "big") +
                     (1).to_bytes(4, "big") for tag, typ, off in entries_)
    return (b"\x8e\xad\xe8\x01" + b"\0" * 4 + len(entries_).to_bytes(4, "big") +
            len(store).to_bytes(4, "big") + index + store)


def test_rpm_without_payload_tags_and_with_padded_signature(work):
    lead = b"\xed\xab\xee\xdb\x03\x00" + b"\0" * 90
    store = b"foo-1.0-1.src.rpm\0"
    main = rpm_header([(1044, 6, 0)], store)
    payload = bzip2(b"payload data")
    sig_store = b"12345"  # 5 bytes: the main header follows after 3 bytes of padding
    cases = [
        (lead + rpm_header([], b"") + main + payload, "foo-1.0-1.src.bz2"),
        (lead + rpm_header([(1000, 7, 0)], sig_store) + b"\0" * 3 + main + payload,
         "foo-1.0-1.src.bz2"),
        (lead + rpm_header([], b"") + rpm_header([(1044, 6, 0), (1124, 6, 18), (1125, 6, 23)],
                                                 store + b"cpio\0gzip\0") + b"\x1f\x8b\x08",
         "foo-1.0-1.src.cpio.gz"),
    ]
    for i, (data, member) in enumerate(cases):
        out, rows = extract(work, "p%d.rpm" % i, data)
        assert [(r[3], r[4]) for r in rows] == [(member, "0")], i
        if member.endswith("bz2"):
            assert read(os.path.join(out, member)) == payload
    # damaged headers and huge counts: one entry that fails (8), and the listing ends
    for i, data in enumerate([lead, lead + b"\x8e\xad\xe8\x01" + b"\xff" * 12,
                              lead + rpm_header([], b"") + b"\x8e\xad\xe8\x01\0\0\0\0" +
                              b"\xff" * 8]):
        out, rows = extract(work, "bad%d.rpm" % i, data, "--type", "32")
        assert [(r[3], r[4]) for r in rows] == [("unknown0", "8")], i


@pytest.mark.skipif(not os.path.isdir(CLAM), reason="clamav-testfiles is not installed")
def test_clamav_cpio_samples(work):
    clam = read(os.path.join(CLAM, "clam.exe"))
    out, rows = extract(work, os.path.join(CLAM, "clam.newc.cpio"))
    got = [r for r in rows if r[1] == "file"]
    assert got and all(r[4] == "0" for r in got)
    assert any(read(os.path.join(out, r[3])) == clam for r in got)
    # the older formats are named, not read: one entry that fails with 18
    for old in ("clam.odc.cpio", "clam.bin-be.cpio", "clam.bin-le.cpio"):
        out, rows = extract(work, os.path.join(CLAM, old))
        assert [(r[3], r[4]) for r in rows] == [("unknown0", "18")], old
