# archive-tool against archives made by Debian's tar and gzip: what it extracts must be the
# bytes that tar -x extracts; damaged and random input must end with a code, never a crash.
import os
import random
import shutil
import subprocess
import tempfile

import pytest

TOOL = os.environ.get("ARCHIVE_TOOL", "")
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")

SIZES = {"f0": 0, "f511": 511, "f512": 512, "f513": 513, "f1m": 1 << 20}
LONG = "long-" + "n" * 120
SPLIT_DIR, SPLIT_NAME = "p" * 60, "q" * 60


def run_tool(*args, ok=(0,)):
    proc = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=120)
    assert not any(m in proc.stderr for m in SANITIZER_MARKS), proc.stderr
    assert proc.returncode in ok, (args, proc.returncode, proc.stdout, proc.stderr)
    return proc


def entries(stdout):
    """(index, kind, size, name, code) of each line archive-tool printed."""
    rows = []
    for line in stdout.splitlines():
        f = line.split("\t")
        rows.append((int(f[0]), f[1], int(f[2]), f[6], f[7] if len(f) > 7 else None))
    return rows


@pytest.fixture
def work():
    assert TOOL, "ARCHIVE_TOOL must name the built archive-tool"
    d = tempfile.mkdtemp(prefix="archive-tool-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def make_tree(root, fmt):
    """Files of the edge sizes, directories and links; long names where the format has them."""
    rnd = random.Random(7)
    names = []
    for name, size in SIZES.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(bytes(rnd.getrandbits(8) for _ in range(min(size, 4096))) * (size // 4096)
                    if size >= 4096 else bytes(rnd.getrandbits(8) for _ in range(size)))
        names.append(name)
    os.makedirs(os.path.join(root, "sub", "deep"))
    with open(os.path.join(root, "sub", "deep", "inner.txt"), "w") as f:
        f.write("inner\n")
    names.append("sub")
    os.symlink("f511", os.path.join(root, "soft"))
    os.link(os.path.join(root, "f512"), os.path.join(root, "hard"))
    names += ["soft", "hard"]
    if fmt == "gnu":
        with open(os.path.join(root, LONG), "w") as f:
            f.write("long name\n")
        names.append(LONG)
    if fmt == "ustar":
        os.makedirs(os.path.join(root, SPLIT_DIR))
        with open(os.path.join(root, SPLIT_DIR, SPLIT_NAME), "w") as f:
            f.write("split\n")
        names.append(os.path.join(SPLIT_DIR, SPLIT_NAME))
    return names


def read(path):
    with open(path, "rb") as f:
        return f.read()


def compare_with_tar(ours, theirs, fmt):
    """Every regular file tar wrote (links aside) has the same bytes in ours."""
    checked = 0
    for folder, _, files in os.walk(theirs):
        for name in files:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, theirs)
            if os.path.islink(full):
                assert not os.path.lexists(os.path.join(ours, rel)), rel
                continue
            # whole names (long names, the ustar prefix); a hard link is a copy
            assert read(os.path.join(ours, rel)) == read(full), rel
            checked += 1
    assert checked >= len(SIZES) + 1
    assert os.path.isdir(os.path.join(ours, "sub", "deep"))


@pytest.mark.parametrize("fmt", ["gnu", "ustar", "v7"])
def test_tar_formats_extract_like_tar(work, fmt):
    src = os.path.join(work, "src")
    os.makedirs(src)
    names = make_tree(src, fmt)
    archive = os.path.join(work, "a.tar")
    subprocess.run(["tar", "--format=" + fmt, "-cf", archive, "-C", src, *names], check=True)
    assert run_tool("type", archive).stdout.strip() == "5"
    listed = entries(run_tool("list", archive).stdout)
    kinds = {name: kind for _, kind, _, name, _ in listed}
    assert kinds["soft"] == "link" and kinds["hard"] == "link"
    assert kinds["sub/"] == "dir" or kinds.get("sub") == "dir"
    assert "././@LongLink" not in kinds
    ours, theirs = os.path.join(work, "ours"), os.path.join(work, "theirs")
    os.makedirs(ours)
    os.makedirs(theirs)
    done = entries(run_tool("extract", archive, ours).stdout)
    assert all(code == "0" for *_, code in done), done
    subprocess.run(["tar", "-xf", archive, "-C", theirs], check=True)
    compare_with_tar(ours, theirs, fmt)


def test_tar_czf_package_extracts_member_then_entries(work):
    src = os.path.join(work, "src")
    os.makedirs(src)
    names = make_tree(src, "gnu")
    archive = os.path.join(work, "pkg.tar.gz")
    subprocess.run(["tar", "czf", archive, "-C", src, *names], check=True)
    assert run_tool("type", archive).stdout.strip() == "3"
    [(index, kind, size, name, _)] = entries(run_tool("list", archive).stdout)
    assert (index, kind, name) == (0, "file", "pkg.tar")
    unpack = os.path.join(work, "unpack")
    os.makedirs(unpack)
    run_tool("extract", archive, unpack)
    member = os.path.join(unpack, "pkg.tar")
    assert os.path.getsize(member) == size
    subprocess.run(["gzip", "-t", archive], check=True)
    ours, theirs = os.path.join(work, "ours"), os.path.join(work, "theirs")
    os.makedirs(ours)
    os.makedirs(theirs)
    run_tool("extract", member, ours)
    subprocess.run(["tar", "xzf", archive, "-C", theirs], check=True)
    compare_with_tar(ours, theirs, "gnu")


def test_gzip_c_keeps_the_stored_name_and_bytes(work):
    data = os.path.join(work, "notes.txt")
    with open(data, "wb") as f:
        f.write(b"line\n" * 5000)
    archive = os.path.join(work, "renamed.gz")
    with open(archive, "wb") as f:
        subprocess.run(["gzip", "-c", data], stdout=f, check=True)
    [(_, kind, size, name, _)] = entries(run_tool("list", archive).stdout)
    assert (kind, size, name) == ("file", 25000, "notes.txt")
    out = os.path.join(work, "out")
    os.makedirs(out)
    run_tool("extract", archive, out)
    assert read(os.path.join(out, "notes.txt")) == read(data)


def test_damaged_and_random_input_ends_with_codes(work):
    data = os.path.join(work, "data.bin")
    rnd = random.Random(11)
    with open(data, "wb") as f:
        f.write(bytes(rnd.getrandbits(8) for _ in range(3000)) * 20)
    good = subprocess.run(["gzip", "-c", data], capture_output=True, check=True).stdout
    cases = {
        "cut-header.gz": (good[:9], (1,)),  # one entry for the header cut short
        "cut-data.gz": (good[: len(good) // 2], (1,)),
        "cut-trailer.gz": (good[:-4], (1,)),
        "random.bin": (bytes(rnd.getrandbits(8) for _ in range(5000)), (3,)),
    }
    for name, (content, codes) in cases.items():
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(content)
        out = os.path.join(work, "out-" + name)
        os.makedirs(out)
        proc = run_tool("extract", path, out, ok=codes)
        if name == "cut-header.gz":
            assert [r[4] for r in entries(proc.stdout)] == ["8"] and os.listdir(out) == []
    # a tar that says it holds more than it does: the bytes there, and code 7
    tarred = os.path.join(work, "cut.tar")
    subprocess.run(["tar", "cf", tarred, "-C", work, "data.bin"], check=True)
    with open(tarred, "r+b") as f:
        f.truncate(512 + 1000)
    out = os.path.join(work, "out-cut-tar")
    os.makedirs(out)
    [(*_, code)] = entries(run_tool("extract", tarred, out, ok=(1,)).stdout)
    assert code == "7"
    assert read(os.path.join(out, "data.bin")) == read(data)[:1000]


@pytest.mark.parametrize("fmt", ["ustar", "v7"])
def test_tar_header_with_a_zeroed_first_byte_midway_is_not_taken_for_the_end(work, fmt):
    # the second header's first byte zeroed: tar skips it ("Skipping to next header") and
    # lists the third member; the listing must not end there as if at the end-of-archive
    # block. A ustar header (its magic intact) is refused for its checksum (14) and the
    # members behind it still list; an old-style one fails the header test (8)
    src = os.path.join(work, "src")
    os.makedirs(src)
    for name in ("one", "two", "three"):
        with open(os.path.join(src, name), "wb") as f:
            f.write(name.encode() * 300)
    path = os.path.join(work, "t.tar")
    subprocess.run(["tar", "cf", path, "--format", fmt, "-C", src, "one", "two", "three"],
                   check=True)
    data = bytearray(read(path))
    data[data.index(b"two\0")] = 0
    with open(path, "wb") as f:
        f.write(data)
    assert subprocess.run(["tar", "tf", path], capture_output=True).returncode != 0
    out = os.path.join(work, "out")
    rows = [(r[3], r[4]) for r in entries(run_tool("extract", "--type", "5", path, out,
                                                   ok=(1,)).stdout)]
    if fmt == "ustar":
        assert rows == [("one", "0"), ("unknown1", "14"), ("three", "0")]
        assert read(os.path.join(out, "three")) == b"three" * 300
    else:
        assert rows == [("one", "0"), ("unknown1", "8")]
    assert read(os.path.join(out, "one")) == b"one" * 300


FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


@pytest.mark.parametrize("reader", sorted(f for f in os.listdir(FIXTURES) if f.endswith(".reader")))
def test_fixtures_extract_what_the_real_reader_extracted(work, reader):
    """Each fixture (made by make-fixtures) against the reader output recorded beside it:
    regular files with the same MD5 (a hard link: its target's), symbolic links listed but
    not created."""
    import hashlib
    fixture = os.path.join(FIXTURES, reader[: -len(".reader")])
    out = os.path.join(work, "out")
    os.makedirs(out)
    listed = {name: kind for _, kind, _, name, code in
              entries(run_tool("extract", fixture, out).stdout) if code == "0"}
    with open(os.path.join(FIXTURES, reader)) as f:
        recorded = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    for row in recorded:
        name = row[0]
        assert name in listed, (name, listed)
        if listed[name] == "link" and len(row) == 1:
            assert not os.path.lexists(os.path.join(out, name))
        elif len(row) > 1:
            digest = hashlib.md5(read(os.path.join(out, name))).hexdigest()
            assert digest == row[1], name


def bgzf(data, block=4000):
    """BGZF as bgzip writes it: gzip members of at most block input bytes, each with an
    extra field "BC" giving the member's size, and an empty member at the end."""
    import struct
    import zlib
    out = b""
    for at in list(range(0, len(data), block)) + [len(data)]:
        piece = data[at:at + block]
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        raw = c.compress(piece) + c.flush()
        size = 12 + 6 + len(raw) + 8
        out += (b"\x1f\x8b\x08\x04" + bytes(4) + b"\x00\xff" + struct.pack("<H", 6) +
                b"BC" + struct.pack("<HH", 2, size - 1) + raw +
                struct.pack("<II", zlib.crc32(piece), len(piece)))
    return out


def with_header_crc(data, name):
    """One gzip member with a stored name and a header CRC (FHCRC)."""
    import struct
    import zlib
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    head = b"\x1f\x8b\x08\x0a" + bytes(4) + b"\x00\x03" + name + b"\0"
    head += struct.pack("<H", zlib.crc32(head) & 0xFFFF)
    return head + c.compress(data) + c.flush() + struct.pack("<II", zlib.crc32(data), len(data))


def test_gzip_extra_field_and_header_crc_are_read_like_gzip(work):
    data = b"".join(b"line %d of the data\n" % i for i in range(3000))
    cases = {"blocks.gz": (bgzf(data), "blocks"), "hcrc.gz": (with_header_crc(data, b"named"),
                                                              "named")}
    for name, (content, member) in cases.items():
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(content)
        assert subprocess.run(["gzip", "-dc", path], capture_output=True,
                              check=True).stdout == data
        out = os.path.join(work, "out-" + name)
        os.makedirs(out)
        [(_, kind, _, listed, code)] = entries(run_tool("extract", path, out).stdout)
        assert (kind, listed, code) == ("file", member, "0"), name
        assert read(os.path.join(out, member)) == data, name


def test_gzip_damaged_trailers_and_header_crcs_are_judged_like_gzip(work):
    """Whatever gzip -t rejects for a damaged trailer or header CRC never extracts as a
    success."""
    data = b"".join(b"row %d\n" % i for i in range(2000))
    good = subprocess.run(["gzip", "-c", "-n"], input=data, capture_output=True,
                          check=True).stdout
    second = subprocess.run(["gzip", "-c", "-n"], input=b"tail\n", capture_output=True,
                            check=True).stdout

    def flip(blob, at):
        b = bytearray(blob)
        b[at] ^= 1
        return bytes(b)

    # name: (file, bytes it extracts to when good, code archive-tool gives)
    cases = {
        "members": (good + second, data + b"tail\n", "0"),
        "crc": (flip(good, -8), None, "16"),
        "isize": (flip(good, -1), None, "11"),
        "isize-of-first": (flip(good, -1) + second, None, "11"),
        "isize-of-second": (good + flip(second, -4), None, "11"),
        "hcrc": (with_header_crc(data, b"hcrc"), data, "0"),
        "hcrc-field": (flip(with_header_crc(data, b"hcrc-field"), 21), None, "8"),
        "hcrc-name": (flip(with_header_crc(data, b"hcrc-Name"), 14), None, "8"),
        "hcrc-of-second": (good + flip(with_header_crc(b"x", b"n"), 12), None, "8"),
    }
    for name, (content, want, code) in cases.items():
        path = os.path.join(work, name + ".gz")
        with open(path, "wb") as f:
            f.write(content)
        gzip_ok = subprocess.run(["gzip", "-t", path], capture_output=True).returncode == 0
        assert gzip_ok == (code == "0"), name
        out = os.path.join(work, "out-" + name)
        os.makedirs(out)
        [(*_, got)] = entries(run_tool("extract", path, out, ok=(0, 1)).stdout)
        assert got == code, name
        if want is not None:
            assert read(os.path.join(out, name)) == want, name


# Names that would break or disguise a listing line: Unicode line and format controls in
# UTF-8 and C1 control bytes outside UTF-8. Each must come out as \xHH per byte, the rest
# of the name as it is.
SNEAKY_NAMES = [
    ("nel\u0085x", "nel\\xc2\\x85x"),
    ("ls\u2028x", "ls\\xe2\\x80\\xa8x"),
    ("ps\u2029x", "ps\\xe2\\x80\\xa9x"),
    ("rlo\u202etxt.exe", "rlo\\xe2\\x80\\xaetxt.exe"),
    ("zw\u200bx", "zw\\xe2\\x80\\x8bx"),
    ("bom\ufeffx", "bom\\xef\\xbb\\xbfx"),
    ("tag\U000e0041x", "tag\\xf3\\xa0\\x81\\x81x"),
    ("raw\udc85nel", "raw\\x85nel"),          # the byte 0x85 alone
    ("raw\udc9b2J", "raw\\x9b2J"),            # the byte 0x9B alone
    ("kept-\u00fc\u20ac", "kept-\u00fc\u20ac"),  # letters stay as they are
]


def sneaky_archive(work, tool):
    src = os.path.join(work, "src")
    os.makedirs(src)
    for name, _ in SNEAKY_NAMES:
        with open(os.path.join(src.encode(), os.fsencode(name)), "wb") as f:
            f.write(b"x")
    names = [os.fsencode(n) for n, _ in SNEAKY_NAMES]
    out = os.path.join(work, "a")
    if tool == "tar":
        subprocess.run([b"tar", b"cf", out.encode(), *names], cwd=src, check=True)
    elif tool == "zip":
        subprocess.run([b"zip", b"-q", out.encode() + b".zip", *names], cwd=src, check=True)
        out += ".zip"
    elif tool == "cpio":
        subprocess.run(["cpio", "-o", "-H", "newc", "-O", out], cwd=src, check=True,
                       input=b"".join(n + b"\n" for n in names), capture_output=True)
    elif tool == "arj":
        subprocess.run([b"arj", b"a", out.encode() + b".arj", *names], cwd=src, check=True,
                       capture_output=True)
        out += ".arj"
    return out


@pytest.mark.parametrize("tool", ["tar", "zip", "cpio", "arj"])
def test_line_and_format_controls_in_names_are_escaped(work, tool):
    archive = sneaky_archive(work, tool)
    proc = subprocess.run([TOOL, "list", archive], capture_output=True, timeout=120)
    assert not any(m.encode() in proc.stderr for m in SANITIZER_MARKS), proc.stderr
    assert proc.returncode == 0, proc.stderr
    # one line per entry, however the reader of the listing splits lines
    lines = proc.stdout.decode("utf-8", "surrogateescape").splitlines()
    assert len(lines) == len(SNEAKY_NAMES), lines
    listed = sorted(line.split("\t")[6] for line in lines)
    assert listed == sorted(shown for _, shown in SNEAKY_NAMES)
