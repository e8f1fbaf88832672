# archive-tool on MSCOMPRESS (SZDD) files made by Debian's mscompress and checked with
# msexpand, and on TNEF streams written here and checked with tnef.
import os
import subprocess
import tempfile

import pytest

from format_cases import extract_rows as extract, write
from test_archive_tool import read, run_tool, work  # noqa: F401 (fixture)

CLAM = "/usr/share/clamav-testfiles"
DATA = b"".join(b"line %d of the setup text\r\n" % i for i in range(3000))


def szdd(work, data):
    d = tempfile.mkdtemp(dir=work)
    write(os.path.join(d, "f"), data)
    subprocess.run(["mscompress", "f"], cwd=d, capture_output=True, check=True)
    return read(os.path.join(d, "f_"))


def test_szdd_from_mscompress_equals_msexpand(work):
    packed = bytearray(szdd(work, DATA))
    packed[9] = ord("e")
    path = write(os.path.join(work, "setup.ex_"), bytes(packed))
    assert run_tool("type", path).stdout.strip() == "17"
    out, rows = extract(work, path)
    assert [(r[3], r[4]) for r in rows] == [("setup.exe", "0")]
    expanded = subprocess.run(["msexpand"], input=bytes(packed), capture_output=True,
                              check=True).stdout
    assert read(os.path.join(out, "setup.exe")) == expanded == DATA
    # names: "readme_" takes the stored character; a name without "_" stays as it is
    for name, listed in (("readme_", "readmee"), ("plain.bin", "plain.bin"), ("_x", "_x")):
        out, rows = extract(work, write(os.path.join(work, name), bytes(packed)))
        assert [r[3] for r in rows] == [listed]
    out, rows = extract(work, path, "--limit", "5000")
    assert rows[0][4] == "29" and read(os.path.join(out, "setup.exe")) == DATA[:5000]


def test_szdd_window_edges(work):
    lit = b"abcdefghijklmnop"
    cases = [
        # a match into the initial spaces
        (bytes([0x00, 0xF0, 0xF2]), b" " * 5),
        # exactly 16 bytes: written when the window wraps, nothing left for the end
        (bytes([0xFF]) + lit[:8] + bytes([0xFF]) + lit[8:], lit),
        # a match from 4080 of 18 bytes runs across the wrap over what it has just written
        (bytes([0xFF]) + lit[:8] + bytes([0xFF]) + lit[8:] + bytes([0x00, 0xF0, 0xFF]),
         lit + lit + lit[:2]),
    ]
    head = b"SZDD\x88\xf0\x27\x33A\0" + (0).to_bytes(4, "little")
    for i, (stream, expect) in enumerate(cases):
        path = write(os.path.join(work, "w%d._" % i), head + stream)
        out, rows = extract(work, path)
        assert read(os.path.join(out, rows[0][3])) == expect, i



def test_szdd_cut_short_of_its_declared_length_is_not_a_success(work):
    packed = szdd(work, DATA)
    # (file, code): whole, cut inside the stream, the header alone, the header cut short
    # (msexpand refuses it: nothing written); a length declared below what the stream holds
    # does not bound the output
    short = packed[:10] + (100).to_bytes(4, "little") + packed[14:]
    cases = [(packed, "0"), (packed[:2000], "19"), (packed[:14], "19"), (packed[:12], "3"),
             (short, "0")]
    for i, (content, code) in enumerate(cases):
        path = write(os.path.join(work, "c%d.tx_" % i), content)
        out, rows = extract(work, path, ok=(0, 1))
        assert [r[4] for r in rows] == [code], i
        expanded = subprocess.run(["msexpand"], input=content, capture_output=True)
        if code == "3":
            assert expanded.returncode != 0 and os.listdir(out) == [], i
        else:
            assert read(os.path.join(out, rows[0][3])) == expanded.stdout, i


def tnef_attr(attr_id, data, level=2, attr_type=1):
    return (bytes([level]) + attr_id.to_bytes(2, "little") + attr_type.to_bytes(2, "little") +
            len(data).to_bytes(4, "little") + data + (sum(data) & 0xFFFF).to_bytes(2, "little"))


def tnef(*attachments):
    out = (0x223E9F78).to_bytes(4, "little") + b"\x01\x00"
    out += tnef_attr(0x9006, b"\x00\x00", level=1)
    for title, data, title_after in attachments:
        out += tnef_attr(0x9002, b"\x00" * 14)
        parts = [tnef_attr(0x800F, data)]
        if title is not None:
            t = tnef_attr(0x8010, title + b"\0")
            parts = parts + [t] if title_after else [t] + parts
        out += b"".join(parts) + tnef_attr(0x9005, b"\x00" * 8, attr_type=6)
    return out


def test_tnef_attachments_names_and_tnef_agrees(work):
    data = tnef((b"first.txt", b"one" * 100, False), (None, b"two" * 50, False),
                (b"third.bin", b"three", True), (b"x" * 2000, b"long", False))
    path = write(os.path.join(work, "winmail.dat"), data)
    assert run_tool("type", path).stdout.strip() == "16"
    out, rows = extract(work, path, ok=(0, 1))
    names = [r[3] for r in rows]
    assert names[:3] == ["first.txt", "tnef-attachment1", "third.bin"]
    assert names[3] == "x" * 1023 and rows[3][4] == "5"  # the output name is too long
    assert read(os.path.join(out, "first.txt")) == b"one" * 100
    assert read(os.path.join(out, "tnef-attachment1")) == b"two" * 50
    assert read(os.path.join(out, "third.bin")) == b"three"
    listing = subprocess.run(["tnef", "-t", "-f", path], capture_output=True, text=True).stdout
    assert "first.txt" in listing and "third.bin" in listing
    out, rows = extract(work, path, "--limit", "10", ok=(0, 1))
    assert rows[0][4] == "29" and read(os.path.join(out, "first.txt")) == (b"one" * 100)[:10]


def tnef_damage_cases():
    good = tnef((b"a.txt", b"A" * 500, False), (b"b.txt", b"B" * 300, False),
                (b"c.txt", b"C" * 100, False))
    second = good.index(b"b.txt\0") - 9  # the second attachment's title attribute
    return {
        "cut inside a title": good[:second + 12],
        "cut inside an attribute header": good[:second + 4],
        "cut after a title": good[:good.index(b"B" * 300) - 9],
        "length beyond the file": good[:second + 5] + (0x7000000).to_bytes(4, "little") +
        good[second + 9:],
    }


@pytest.mark.parametrize("case", sorted(tnef_damage_cases()))
def test_tnef_damage_midway_is_reported_not_taken_for_the_end(work, case):
    # the stream cut or an attribute's length damaged inside the second attachment: one entry
    # stands for the damage (8) instead of a listing that ends quietly after the first
    path = write(os.path.join(work, "d.dat"), tnef_damage_cases()[case])
    out, rows = extract(work, path, "--type", "16", ok=(1,))
    assert [(r[3], r[4]) for r in rows] == [("a.txt", "0"), ("unknown1", "8")]
    assert read(os.path.join(out, "a.txt")) == b"A" * 500


def test_tnef_last_attachment_without_title_at_the_end_is_listed(work):
    # data without a title and nothing after them: the end of the file ends the attachment,
    # it is not dropped
    data = tnef((b"a.txt", b"A" * 50, False)) + tnef_attr(0x9002, b"\0" * 14) + \
        tnef_attr(0x800F, b"D" * 10)
    out, rows = extract(work, write(os.path.join(work, "t.dat"), data), "--type", "16")
    assert [(r[3], r[4]) for r in rows] == [("a.txt", "0"), ("tnef-attachment1", "0")]
    assert read(os.path.join(out, "tnef-attachment1")) == b"D" * 10


@pytest.mark.parametrize("title,landed", [(b"../../x", "x"), (b"/abs/x", "abs/x"),
                                          (b"C:\\t\\x", "t/x")])
def test_tnef_hostile_titles_stay_below(work, title, landed):
    path = write(os.path.join(work, "h.dat"), tnef((title, b"payload", False)))
    out, rows = extract(work, path)
    assert [r[4] for r in rows] == ["0"]
    assert read(os.path.join(out, landed)) == b"payload"
    assert not os.path.exists(os.path.join(work, "x")) and not os.path.exists("/abs/x")


def test_tnef_title_longer_than_an_entry_holds_is_never_written_cut(work):
    # the two titles share the 1023 bytes kept; written cut, the second would overwrite the
    # first under a name neither has. The "./" components, dropped from the output path, let
    # the part that fitted make a path that fits below the target
    folder = b"./" * 40 + b"/".join(b"d%02d" % i + b"x" * 62 for i in range(17))
    path = write(os.path.join(work, "long.dat"), tnef((folder + b"/first", b"first", False),
                                                      (folder + b"/second", b"second", False),
                                                      (b"top", b"top", False)))
    out, rows = extract(work, path)
    assert [r[4] for r in rows] == ["5", "5", "0"]
    assert [os.path.join(d, f) for d, _, files in os.walk(out) for f in files] == \
        [os.path.join(out, "top")]


def test_tnef_data_checksum_mismatch_is_a_crc_error_like_tnef(work):
    # one byte of the first attachment's data changed, its checksum kept: tnef refuses the
    # stream; the attachment is written but reported, the second one is sound
    good = tnef((b"a.txt", b"A" * 500, False), (b"b.txt", b"B" * 300, False))
    at = good.index(b"A" * 500)
    bad = good[:at + 7] + b"a" + good[at + 8:]
    path = write(os.path.join(work, "bad.dat"), bad)
    theirs = os.path.join(work, "theirs")
    os.makedirs(theirs)
    said = subprocess.run(["tnef", "-C", theirs, "-f", path], capture_output=True, text=True)
    assert "checksum" in said.stderr + said.stdout, said
    out, rows = extract(work, path)
    assert [(r[3], r[4]) for r in rows] == [("a.txt", "16"), ("b.txt", "0")]
    assert read(os.path.join(out, "a.txt")) == bad[at:at + 500]
    assert read(os.path.join(out, "b.txt")) == b"B" * 300
    out, rows = extract(work, write(os.path.join(work, "good.dat"), good))
    assert [r[4] for r in rows] == ["0", "0"]


def test_tnef_damage_ends_with_codes(work):
    good = tnef((b"a.txt", b"A" * 500, False))
    for i, data in enumerate([good[:6], good[:40], good[:-30],
                              good[:30] + b"\xff\xff\xff\x7f" + good[34:]]):
        path = write(os.path.join(work, "d%d.dat" % i), data)
        extract(work, path, "--type", "16", ok=(0, 1, 3))


@pytest.mark.skipif(not os.path.isdir(CLAM), reason="clamav-testfiles is not installed")
@pytest.mark.parametrize("sample", ["clam.exe.szdd", "clam.tnef"])
def test_clamav_samples_yield_clam_exe(work, sample):
    out, rows = extract(work, os.path.join(CLAM, sample))
    assert read(os.path.join(out, rows[0][3])) == read(os.path.join(CLAM, "clam.exe"))
