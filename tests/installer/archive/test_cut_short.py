# Archives made by Debian's tar, gzip, cpio, arj, gcab and jlha, cut short where a listing could
# take the cut for the archive's end: where the real tool reports the archive as cut, one
# entry fails and the entries before the cut still extract whole; where the real tool reads
# it as complete, so does archive-tool.
import os
import subprocess

import pytest

from format_cases import write
from test_archive_tool import entries, read, run_tool, work  # noqa: F401 (fixture)

FILES = (("first", b"first line\n" * 300), ("second", b"second\n" * 20), ("third", b"3rd!\n"))


def make(maker, src, archive):
    names = [name for name, _ in FILES]
    commands = {
        "tar": ["tar", "-cf", archive, *names],
        "gz": ["sh", "-c", 'tar -cf - "$@" | gzip > ' + archive, "-", *names],
        "cpio-newc": ["sh", "-c", 'printf "%s\\n" "$@" | cpio -o -H newc > ' + archive, "-",
                      *names],
        "cpio-crc": ["sh", "-c", 'printf "%s\\n" "$@" | cpio -o -H crc > ' + archive, "-",
                     *names],
        "arj": ["arj", "a", archive, *names],
        "cab": ["gcab", "-c", archive, *names],
        "lzh": ["lha", "c", archive, *names],
    }
    subprocess.run(commands[maker], cwd=src, check=True, capture_output=True)
    return read(archive)


def check(maker, path):
    """True when the real tool reads the whole archive without an error."""
    commands = {"tar": ["tar", "-tf", path], "gz": ["gzip", "-t", path], "arj": ["arj", "t", path],
                "cab": ["cabextract", "-t", path], "lzh": ["lhasa", "t", path]}
    if maker.startswith("cpio"):
        with open(path, "rb") as f:
            return subprocess.run(["cpio", "-it"], stdin=f, capture_output=True).returncode == 0
    return subprocess.run(commands[maker], capture_output=True).returncode == 0


def data_end(data, name):
    """Where the data of the member holding name's bytes end in an archive that stores them."""
    content = dict(FILES)[name]
    return data.index(content) + len(content)


# (maker, where the cut falls, cut position from the archive's bytes, whole for the tool)
CASES = [
    ("tar", "inside the padding after a member", lambda d: data_end(d, "second") + 30, False),
    ("tar", "at a header boundary", lambda d: d.index(b"third\0"), True),
    ("gz", "inside the header", lambda d: 9, False),
    ("cpio-newc", "before the trailer", lambda d: d.index(b"TRAILER!!!") - 110, False),
    ("cpio-crc", "before the trailer", lambda d: d.index(b"TRAILER!!!") - 110, False),
    ("cpio-newc", "inside the padding after a member", lambda d: data_end(d, "third") + 1,
     False),
    ("arj", "before the end-of-archive header", lambda d: len(d) - 4, False),
    ("arj", "inside the end-of-archive header", lambda d: len(d) - 2, False),
    ("arj", "inside a file's header", lambda d: d.index(b"third\0") + 2, False),
    ("cab", "inside the cabinet header", lambda d: 20, False),
    ("lzh", "before the end byte", lambda d: len(d) - 1, True),
]


@pytest.mark.parametrize("maker,where,cut,whole", CASES,
                         ids=["%s %s" % (c[0], c[1]) for c in CASES])
def test_an_archive_cut_short_is_reported_like_the_real_tool(work, maker, where, cut, whole):
    src = os.path.join(work, "src")
    os.makedirs(src)
    for name, content in FILES:
        write(os.path.join(src, name), content)
    data = make(maker, src, os.path.join(work, "whole." + maker.split("-")[0]))
    path = write(os.path.join(work, "cut." + maker.split("-")[0]), data[:cut(data)])
    assert check(maker, path) == whole, where
    out = os.path.join(work, "out")
    os.makedirs(out)
    rows = entries(run_tool("extract", path, out, ok=(0, 1)).stdout)
    codes = [code for *_, code in rows]
    if whole:
        assert codes and all(code == "0" for code in codes), rows
    else:
        assert any(code != "0" for code in codes), rows
    for _, kind, _, name, code in rows:
        if code == "0" and kind == "file":
            assert read(os.path.join(out, name)) == dict(FILES)[name], (where, name)
