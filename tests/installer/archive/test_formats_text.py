# archive-tool on UUE, Base64, BinHex and MacBinary files made by Debian's uuencode, base64,
# binhex and hexbin, and on crafted files for the edge cases those tools do not write.
import os
import subprocess
import tempfile

import pytest

from format_cases import extract_rows, write
from test_archive_tool import entries, read, run_tool, work  # noqa: F401 (fixture)

CLAM = "/usr/share/clamav-testfiles"
DATA = bytes((i * 7 + (i >> 5)) & 0xFF for i in range(5000))


def tool(args, data):
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def extract(work, name, data, *extra, ok=(0, 1)):
    return extract_rows(work, write(os.path.join(work, name), data), *extra, ok=ok)


def codes(rows):
    return [(r[3], r[4]) for r in rows]


# ---- UUE ----

def uu_lines(data):
    """uuencoded lines of data (as uuencode writes them, without begin and end)."""
    text = tool(["uuencode", "x"], data).decode()
    return text.split("\n")[1:-3]


def test_uue_from_uuencode_names_and_bytes(work):
    enc = tool(["uuencode", "bin.dat"], DATA)
    path = write(os.path.join(work, "a.uu"), enc)
    assert run_tool("type", path).stdout.strip() == "8"
    out, rows = extract(work, "a.uu", b"preamble\n" + enc + b"\n" + tool(["uuencode", "two"], b"2"))
    assert codes(rows) == [("bin.dat", "0"), ("two", "0")]
    assert read(os.path.join(out, "bin.dat")) == DATA and read(os.path.join(out, "two")) == b"2"


def test_uue_begin_lines_counts_and_damage(work):
    body = "\n".join(uu_lines(b"A" * 45)) + "\n`\nend\n"
    assert uu_lines(b"A" * 45)[0][0] == "M"
    cases = [
        ("begin 644 a.txt\n" + body, [("a.txt", "0")], b"A" * 45),
        ("begin 0644 a.txt\n" + body, [("a.txt", "0")], b"A" * 45),
        ("begin 644\n" + body + "begin 644 \n" + body, [("unkwn0", "0"), ("unkwn1", "0")], None),
        # an 'M' line of 64 characters is skipped
        ("begin 644 s\nM" + "A" * 63 + "\n" + body, [("s", "0")], b"A" * 45),
        ("begin 644 cut\n" + "\n".join(uu_lines(b"A" * 45)) + "\n", [("cut", "19")], b"A" * 45),
        ("begin 644 big\n" + "\n".join(uu_lines(DATA)) + "\n`\nend\n", [("big", "29")], None),
    ]
    for i, (text, expect, data) in enumerate(cases):
        extra = ["--type", "8"] + (["--limit", "1000"] if i == 5 else [])
        out, rows = extract(work, "c%d.uue" % i, text.encode(), *extra)
        assert codes(rows) == expect, i
        if data is not None:
            assert read(os.path.join(out, expect[0][0])) == data, i
        if i == 5:
            assert read(os.path.join(out, "big")) == DATA[:1000]


@pytest.mark.parametrize("name,landed", [("../../x", "x"), ("/abs/x", "abs/x"),
                                         ("a/../../x", "a/x"), ("C:\\t\\x", "t/x")])
def test_uue_hostile_begin_names_stay_below(work, name, landed):
    enc = ("begin 644 %s\n" % name).encode() + tool(["uuencode", "x"], b"payload").split(b"\n", 1)[1]
    out, rows = extract(work, "h.uu", enc)
    assert codes(rows) == [(name.replace("\\", "\\x5c"), "0")]
    assert read(os.path.join(out, landed)) == b"payload"
    assert not os.path.exists(os.path.join(work, "x")) and not os.path.exists("/abs/x")


# ---- Base64 ----

@pytest.mark.parametrize("width,lines_needed", [(76, 4), (60, 6)])
def test_base64_shape_needs_full_lines(work, width, lines_needed):
    enc = tool(["base64", "-w", str(width)], DATA).split(b"\n")
    enough = b"\n".join(enc[:lines_needed]) + b"\n"
    short = b"\n".join(enc[:lines_needed - 1]) + b"\n"
    assert run_tool("type", write(os.path.join(work, "e.b64"), enough)).stdout.strip() == "27"
    assert run_tool("type", write(os.path.join(work, "s.b64"), short),
                    ok=(0, 3)).stdout.strip() != "27"


def test_base64_from_coreutils_decodes_and_honours_the_limit(work):
    enc = tool(["base64"], DATA)
    out, rows = extract(work, "d.b64", enc)
    assert codes(rows) == [("Unknown.txt", "0")]
    assert read(os.path.join(out, "Unknown.txt")) == DATA
    out, rows = extract(work, "l.b64", enc, "--limit", "1000")
    assert codes(rows) == [("Unknown.txt", "29")]
    assert read(os.path.join(out, "Unknown.txt")) == DATA[:1000]
    # stray characters are skipped; the data end at the first padding
    out, rows = extract(work, "q.b64", b"QQ==\nQUJD\n", "--type", "27")
    assert read(os.path.join(out, "Unknown.txt")) == b"A"
    out, rows = extract(work, "r.b64", b"Q U*J\x01D\n", "--type", "27")
    assert read(os.path.join(out, "Unknown.txt")) == b"ABC"


# ---- BinHex ----

HQX = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr"


def crc16(data, crc=0):
    for byte in data + b"\0\0":
        for i in range(7, -1, -1):
            top = crc & 0x8000
            crc = ((crc << 1) | ((byte >> i) & 1)) & 0xFFFF
            if top:
                crc ^= 0x1021
    return crc


def binhex_text(name, data, rle_data=None, bad_crc=False):
    """A BinHex 4.0 text: the header and the data fork; rle_data, when given, is written in
    place of data as the already run-length coded bytes (the CRC covers data)."""
    n = name.encode("latin-1")
    head = bytes([len(n)]) + n + b"\0" + b"TEXTMACA" + b"\0\0" + len(data).to_bytes(4, "big") + \
        (0).to_bytes(4, "big")
    dcrc = crc16(data) ^ (1 if bad_crc else 0)
    raw = head + crc16(head).to_bytes(2, "big") + (data if rle_data is None else rle_data) + \
        dcrc.to_bytes(2, "big") + (0).to_bytes(2, "big")
    raw = raw.replace(b"\x90", b"\x90\x00") if rle_data is None else raw
    bits = "".join("{:08b}".format(b) for b in raw)
    bits += "0" * (-len(bits) % 6)
    chars = "".join(HQX[int(bits[i:i + 6], 2)] for i in range(0, len(bits), 6))
    chars = ":" + chars + ":"
    lines = [chars[i:i + 64] for i in range(0, len(chars), 64)]
    return ("(This file must be converted with BinHex 4.0)\n\n" + "\n".join(lines) + "\n").encode()


def test_binhex_from_macutils_and_crafted(work):
    write(os.path.join(work, "notes.txt"), DATA)
    enc = subprocess.run(["binhex", "-d", "notes.txt"], cwd=work, capture_output=True,
                         check=True).stdout
    path = write(os.path.join(work, "n.hqx"), enc)
    assert run_tool("type", path).stdout.strip() == "23"
    out, rows = extract(work, "n.hqx", enc)
    assert codes(rows) == [("notes.txt", "0")]
    assert read(os.path.join(out, "notes.txt")) == DATA
    # what hexbin makes of our own encoder's text matches, so the crafted cases are sound
    mine = write(os.path.join(work, "mine.hqx"), binhex_text("m.bin", DATA))
    subprocess.run(["hexbin", "-d", mine], cwd=work, capture_output=True, check=True)
    assert read(os.path.join(work, "m.bin.data")) == DATA
    cases = [
        (binhex_text("run", b"A" * 5, rle_data=b"\x41\x90\x05"), [("run", "0")], b"A" * 5),
        (binhex_text("lit", b"\x90x"), [("lit", "0")], b"\x90x"),
        (binhex_text("bad", DATA, bad_crc=True), [("bad", "16")], DATA),
        (binhex_text("lim", DATA), [("lim", "29")], DATA[:1000]),
        # a header that cannot be read (a name of 64 bytes, or cut short) is one failing
        # entry, never an empty listing
        (binhex_text("n" * 64, b"x"), [("unknown0", "8")], None),
        (binhex_text("cut", DATA)[:60], [("unknown0", "8")], None),
        (binhex_text("../../x", b"payload"), [("../../x", "0")], None),
    ]
    for i, (text, expect, data) in enumerate(cases):
        extra = ["--limit", "1000"] if expect and expect[0][0] == "lim" else []
        out, rows = extract(work, "c%d.hqx" % i, text, *extra, ok=(0, 1, 3))
        assert codes(rows) == expect, i
        if data is not None:
            assert read(os.path.join(out, expect[0][0])) == data, i
    assert read(os.path.join(out, "x")) == b"payload"
    assert not os.path.exists(os.path.join(work, "x"))
    # a text cut inside the data fork
    out, rows = extract(work, "cut.hqx", binhex_text("cut", DATA)[:2000])
    assert codes(rows) == [("cut", "19")]


# ---- MacBinary ----

def macbinary(name, data, rsrc=b"", comment=b"", version=2):
    h = bytearray(128)
    n = name.encode("latin-1")
    h[1] = len(n)
    h[2:2 + len(n)] = n
    h[65:73] = b"TEXTMACA"
    h[83:87] = len(data).to_bytes(4, "big")
    h[87:91] = len(rsrc).to_bytes(4, "big")
    h[99:101] = len(comment).to_bytes(2, "big")
    if version >= 2:
        h[122], h[123] = 129, 129
    if version == 3:
        h[102:106] = b"mBIN"
    pad = lambda b: b + b"\0" * (-len(b) % 128)  # noqa: E731
    return bytes(h) + pad(data) + pad(rsrc) + pad(comment)


def test_macbinary_forks_comment_names_and_limit(work):
    rsrc, comment = b"R" * 300, b"a comment"
    out, rows = extract(work, "m.bin", macbinary("Doc", DATA, rsrc, comment), "--type", "29")
    assert codes(rows) == [("Doc", "0"), ("Doc.rsrc", "0"), ("Doc.info", "0")]
    assert [r[2] for r in rows] == [len(DATA), 300, len(comment)]
    assert read(os.path.join(out, "Doc")) == DATA
    assert read(os.path.join(out, "Doc.rsrc")) == rsrc
    assert read(os.path.join(out, "Doc.info")) == comment
    # MacBinary I has no comment entry; version III is found by its signature
    _, rows = extract(work, "m1.bin", macbinary("Old", b"d", b"r", b"c", version=1), "--type", "29")
    assert codes(rows) == [("Old", "0"), ("Old.rsrc", "0")]
    _, rows = extract(work, "m3.bin", macbinary("New", b"d", b"", b"", version=3), "--type", "29")
    assert codes(rows) == [("New", "0")]
    out, rows = extract(work, "l.bin", macbinary("Lim", DATA), "--type", "29", "--limit", "1000")
    assert codes(rows) == [("Lim", "29")] and len(read(os.path.join(out, "Lim"))) == 1000
    # no stored name: the archive path and ".data", cut to fit
    deep = os.path.join(work, *(["d" * 200] * 4))
    deep = os.path.join(deep, "e" * (1016 - len(deep) - len("/x.bin")))
    os.makedirs(deep)
    path = write(os.path.join(deep, "x.bin"), macbinary("", b"data"))
    rows = entries(run_tool("extract", "--type", "29", path, os.path.join(work, "o"),
                            ok=(0, 1)).stdout)
    names = [r[3] for r in rows]
    assert names == [(path + ".data")[:1023]]


@pytest.mark.parametrize("forks", [(b"", b"R" * 300, b"c"), (b"", b"R" * 300, b""),
                                   (b"D" * 10, b"", b"c"), (b"", b"", b"c")])
def test_macbinary_empty_forks_are_passed_over(work, forks):
    # an application or a font keeps everything in its resource fork: an empty data fork
    # (or resource fork) must not end the listing before the forks after it
    out, rows = extract(work, "e.bin", macbinary("App", *forks), "--type", "29")
    expect = [("App" + suffix, data) for suffix, data in zip(("", ".rsrc", ".info"), forks)
              if data]
    assert codes(rows) == [(name, "0") for name, _ in expect]
    for name, data in expect:
        assert read(os.path.join(out, name)) == data


def test_macbinary_from_hexbin(work):
    write(os.path.join(work, "t.txt"), DATA[:1000])
    hqx = subprocess.run(["binhex", "-d", "t.txt"], cwd=work, capture_output=True,
                         check=True).stdout
    d = tempfile.mkdtemp(dir=work)
    write(os.path.join(d, "t.hqx"), hqx)
    subprocess.run(["hexbin", "-b", "t.hqx"], cwd=d, capture_output=True, check=True)
    out, rows = extract(work, "t.bin", read(os.path.join(d, "t.txt.bin")), "--type", "29")
    assert codes(rows) == [("t.txt", "0")]
    assert read(os.path.join(out, "t.txt")) == DATA[:1000]


@pytest.mark.skipif(not os.path.isdir(CLAM), reason="clamav-testfiles is not installed")
@pytest.mark.parametrize("sample,args", [("clam.exe.binhex", []),
                                         ("clam.exe.mbox.uu", ["--type", "8"])])
def test_clamav_samples_yield_clam_exe(work, sample, args):
    out = tempfile.mkdtemp(dir=work)
    # the uuencoded sample ends inside its "end" line: all data, then code 19
    rows = entries(run_tool("extract", *args, os.path.join(CLAM, sample), out, ok=(0, 1)).stdout)
    assert rows[0][4] == ("19" if sample.endswith(".uu") else "0")
    assert read(os.path.join(out, rows[0][3])) == read(os.path.join(CLAM, "clam.exe"))
