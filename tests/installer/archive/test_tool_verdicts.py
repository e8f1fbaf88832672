# Archives made by the real tools, cut, followed by garbage, split into volumes or in a
# variant the library does not read: archive-tool must tell each apart as the tool does. The
# tool's own verdict is checked first, then archive-tool's type, entries and codes, and the
# entries it extracts must hold the tool's bytes.
import email
import email.errors
import email.policy
import os
import random
import subprocess
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

import pytest

from format_cases import extract_rows, write
from test_archive_tool import read, run_tool, work  # noqa: F401 (fixture)

BIG = b"".join(b"row %d of the big file\n" % i for i in range(8000))  # 184 KB
SMALL = b"small\n"
NOISE = random.Random(5).randbytes(100000)  # does not compress
FILES = {"big.txt": BIG, "small.txt": SMALL, "noise.bin": NOISE}


def tool(*args, stdin=None):
    """Exit status of a tool run (its output is not needed)."""
    with open(stdin or os.devnull, "rb") as f:
        return subprocess.run(list(args), stdin=f, capture_output=True).returncode


def sources(work):
    src = os.path.join(work, "src")
    os.makedirs(src, exist_ok=True)
    for name, data in FILES.items():
        write(os.path.join(src, name), data)
    return src


def sh(work, command, out):
    """Runs a shell command in the source folder; the path of out."""
    subprocess.run(["sh", "-c", command], cwd=sources(work), check=True, capture_output=True)
    return os.path.join(work, out)


# ---- makers: each returns the path archive-tool reads and the tool's exit status on it ----

def tnef_signature(work, key):
    # the stream's signature, with or without the two bytes of its key, nothing else
    path = write(os.path.join(work, "winmail.dat"), b"\x78\x9f\x3e\x22" + b"\x01\x00"[:key])
    return path, tool("tnef", "-t", path)


def mime_defects(path):
    """Python's email parser as the tool: 1 when it finds a multipart message without its
    first boundary line, else 0."""
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    return 1 if any(isinstance(d, email.errors.StartBoundaryNotFoundDefect)
                    for d in msg.defects) else 0


def mime_python_cut(work, where):
    msg = MIMEMultipart()
    msg["From"], msg["To"], msg["Subject"] = "a@example.org", "b@example.org", "report"
    msg.attach(MIMEText("see the attachment\n"))
    msg.attach(MIMEApplication(SMALL, Name="small.txt"))
    data = msg.as_bytes()
    path = write(os.path.join(work, "m.eml"), data[:data.index(where.encode()) + 3])
    return path, mime_defects(path)


def mime_mpack_cut(work):
    # mpack's header ends with the Content-Type line; cut before the first boundary line
    path = os.path.join(work, "mpack.eml")
    subprocess.run(["mpack", "-s", "report", "-o", path, os.path.join(sources(work), "small.txt")],
                   check=True, capture_output=True)
    data = read(path)
    write(path, data[:data.index(b"\n---\n")])
    return path, mime_defects(path)


def gzip_with_tail(work, tail):
    path = sh(work, "gzip -c -n big.txt > ../big.txt.gz", "big.txt.gz")
    write(path, read(path) + tail)
    return path, tool("gzip", "-t", path)


def cpio_format(work, fmt):
    path = sh(work, "printf 'big.txt\\nsmall.txt\\n' | cpio -o -H %s > ../a.cpio"
              % ("bin" if fmt == "bin-big-endian" else fmt), "a.cpio")
    if fmt == "bin-big-endian":
        write(path, swap_bin_headers(read(path)))
    return path, tool("cpio", "-it", stdin=path)


def swap_bin_headers(data):
    """The archive as a big-endian machine's cpio -H bin writes it: the 13 header words
    byte-swapped; names and data padded to even lengths stay as they are."""
    out, p = bytearray(), 0
    while p + 26 <= len(data):
        words = [data[p + i:p + i + 2] for i in range(0, 26, 2)]
        size_name = int.from_bytes(words[10], "little")
        size_data = (int.from_bytes(words[11], "little") << 16) | int.from_bytes(words[12],
                                                                                 "little")
        name_end = p + 26 + size_name + (size_name & 1)
        end = name_end + size_data + (size_data & 1)
        out += b"".join(w[::-1] for w in words) + data[p + 26:end]
        trailer = data[p + 26:p + 36] == b"TRAILER!!!"
        p = end
        if trailer:
            break
    return bytes(out)


def tar_labelled(work):
    path = sh(work, "tar -V 'backup label' -cf ../a.tar big.txt small.txt", "a.tar")
    return path, tool("tar", "-tf", path)


def tar_second_volume(work):
    # big.txt runs from the first volume into the second, which holds small.txt after it
    sh(work, "tar -c -M -L 100 -f ../v1.tar -f ../v2.tar big.txt small.txt", "v1.tar")
    path = os.path.join(work, "v2.tar")
    return path, tool("tar", "-xf", path, "-C", os.path.join(work, "src"))


def zip_split(work, part):
    # noise.bin does not fit the first 64 KB part; small.txt begins on the last one
    sh(work, "zip -q -s 64k ../split.zip noise.bin small.txt", "split.zip")
    path = os.path.join(work, part)
    return path, tool("unzip", "-t", path)


def zip_cut_at_end(work, what):
    # the archive comment after the end record cut short, or the record's last byte cut off
    path = sh(work, "zip -q ../a.zip big.txt small.txt && echo 'the comment' | zip -q -z ../a.zip",
              "a.zip")
    data = read(path)
    end = data.rindex(b"PK\x05\x06")
    write(path, data[:len(data) - 3] if what == "comment" else data[:end + 21])
    return path, tool("unzip", "-t", path)


# (case, maker, the tool's exit status, type, [(name, code)]); entries that extract with 0
# (or 100: the member whole, garbage after it) must hold the source's bytes
CASES = [
    ("tnef signature only", lambda w: tnef_signature(w, 0), 1, 16, [("unknown0", "8")]),
    ("tnef signature and key", lambda w: tnef_signature(w, 2), 0, 16, []),
    ("mime cut inside the header", lambda w: mime_python_cut(w, "Subject:"), 1, 15,
     [("unknown0", "8")]),
    ("mime cut before the first part", mime_mpack_cut, 1, 15, [("unknown0", "8")]),
    ("gzip then garbage", lambda w: gzip_with_tail(w, b"not gzip data\n"), 2, 3,
     [("big.txt", "100")]),
    ("gzip then zeros", lambda w: gzip_with_tail(w, bytes(1024)), 0, 3, [("big.txt", "0")]),
    ("gzip then zeros and garbage", lambda w: gzip_with_tail(w, bytes(600) + b"x"), 2, 3,
     [("big.txt", "100")]),
    ("gzip then a member's first byte", lambda w: gzip_with_tail(w, b"\x1f"), 1, 3,
     [("big.txt", "19")]),
    ("cpio odc", lambda w: cpio_format(w, "odc"), 0, 31, [("unknown0", "18")]),
    ("cpio hpodc", lambda w: cpio_format(w, "hpodc"), 0, 31, [("unknown0", "18")]),
    ("cpio bin", lambda w: cpio_format(w, "bin"), 0, 31, [("unknown0", "18")]),
    ("cpio bin big-endian", lambda w: cpio_format(w, "bin-big-endian"), 0, 31,
     [("unknown0", "18")]),
    ("tar with a volume label", tar_labelled, 0, 5, [("big.txt", "0"), ("small.txt", "0")]),
    ("tar second volume", tar_second_volume, 2, 5, [("big.txt", "28"), ("small.txt", "0")]),
    ("zip with its comment cut", lambda w: zip_cut_at_end(w, "comment"), 1, 2,
     [("big.txt", "0"), ("small.txt", "0"), ("unknown2", "19")]),
    ("zip with its end record cut", lambda w: zip_cut_at_end(w, "record"), 9, 2,
     [("big.txt", "0"), ("small.txt", "0"), ("unknown2", "19")]),
    ("zip split, first part", lambda w: zip_split(w, "split.z01"), 9, 2,
     [("unknown0", "28")]),
    ("zip split, last part", lambda w: zip_split(w, "split.zip"), 2, 2,
     [("noise.bin", "28"), ("small.txt", "0")]),
]


@pytest.mark.parametrize("case,maker,status,kind,rows", CASES, ids=[c[0] for c in CASES])
def test_archives_of_real_tools_are_judged_like_the_tools(work, case, maker, status, kind,
                                                          rows):
    path, said = maker(work)
    assert said == status, case
    assert run_tool("type", path).stdout.strip() == str(kind), case
    out, got = extract_rows(work, path)
    assert [(name, code) for *_, name, code in got] == rows, case
    for name, code in rows:
        # the data before trailing garbage are whole, as gzip writes them
        if code in ("0", "100"):
            assert read(os.path.join(out, name)) == FILES[name], (case, name)
