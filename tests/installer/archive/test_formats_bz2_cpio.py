# archive-tool on bzip2 files made by Debian's bzip2 and cpio archives made by Debian's cpio:
# the bytes must be those the real tools extract; damage ends with the documented codes.
import os
import subprocess

import pytest

from test_archive_tool import entries, read, run_tool, work  # noqa: F401 (fixture)

CLAM = "/usr/share/clamav-testfiles"


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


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
