# Cabinet data blocks whose stored checksum no longer matches: cabinets made by gcab and
# damaged here, checked against cabextract's test.
import os
import subprocess

import pytest

from format_cases import extract_rows, write
from test_archive_tool import read, work  # noqa: F401 (fixture)


@pytest.mark.parametrize("compress,damage", [([], "data"), ([], "sum"), (["-z"], "sum")],
                         ids=["stored-data", "stored-sum", "mszip-sum"])
def test_checksum_mismatch_is_a_crc_error_like_cabextract(work, compress, damage):
    src = os.path.join(work, "src")
    os.makedirs(src)
    big = b"".join(b"cabinet line %d\n" % i for i in range(4000))
    write(os.path.join(src, "big.txt"), big)
    write(os.path.join(src, "small.txt"), b"small\n")
    cab = os.path.join(work, "a.cab")
    subprocess.run(["gcab", "-c", *compress, cab, "big.txt", "small.txt"], cwd=src, check=True)
    _, rows = extract_rows(work, cab)
    assert [(r[3], r[4]) for r in rows] == [("big.txt", "0"), ("small.txt", "0")]
    data = bytearray(read(cab))
    # the folder's first data block: its checksum is set
    first = int.from_bytes(data[36:40], "little")
    assert int.from_bytes(data[first:first + 4], "little") != 0
    data[first + 8 + 40 if damage == "data" else first] ^= 0x01
    bad = write(os.path.join(work, "bad.cab"), bytes(data))
    said = subprocess.run(["cabextract", "-t", bad], capture_output=True, text=True)
    assert said.returncode != 0 and "checksum" in (said.stdout + said.stderr).lower()
    out, rows = extract_rows(work, bad)
    # the first block holds the start of big.txt only; the file is left as written
    assert [(r[3], r[4]) for r in rows] == [("big.txt", "16"), ("small.txt", "0")]
    expect = bytearray(big)
    if damage == "data":
        expect[40] ^= 0x01
    assert read(os.path.join(out, "big.txt")) == bytes(expect)
    assert read(os.path.join(out, "small.txt")) == b"small\n"
