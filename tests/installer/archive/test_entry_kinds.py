# Entry kinds against the real tools: an empty file is listed as a file, as the tool that
# reads the format makes it, and only a folder as a folder, in archives of tar, cpio, zip,
# 7zz, lha, arj, gcab and chmcmd, in ACE archives of the test encoder (checked with unace)
# and RAR archives of the test builder (checked with unrar-free); what is extracted is what
# the tool extracts.
import os
import shutil
import subprocess

import pytest

import ace_encoder  # beside this file
import rar_build
from format_cases import extract_rows, write
from test_archive_tool import read, work  # noqa: F401 (fixture)

FULL = b"a file with data\n" * 20
NAMES = ("full.txt", "empty.txt", "sub/empty-too")

CHM_PROJECT = ("[OPTIONS]\nCompatibility=1.1 or later\nCompiled file=a.chm\n"
               "Default topic=full.txt\nTitle=T\n\n[FILES]\n" + "".join(n + "\n" for n in NAMES))


def ace_archive(archive):
    write(archive, ace_encoder.archive([(b"full.txt", FULL, 1), (b"empty.txt", b"", 0),
                                        (b"sub/empty-too", b"", 0), (b"folder/", b"", 0)]))


def rar_archive(archive):
    write(archive, rar_build.archive([
        rar_build.stored("full.txt", FULL), rar_build.stored("empty.txt", b""),
        rar_build.stored("sub\\empty-too", b""),
        rar_build.file_header("folder", b"", 0, flags=0xE0, attr=0x10)]))


# kind -> (tool that must be installed, command run in the source folder to make "$0" (or a
# function of the archive path), command run in an empty folder to extract "$0" as the tool
# itself does)
MAKERS = {
    "tar": ("tar", 'tar cf "$0" full.txt empty.txt sub folder', 'tar xf "$0"'),
    "cpio": ("cpio", 'find full.txt empty.txt sub folder | cpio -o -H newc >"$0" 2>/dev/null',
             'cpio -id <"$0" 2>/dev/null'),
    "zip": ("zip", 'zip -qr "$0" full.txt empty.txt sub folder', 'unzip -qq "$0"'),
    "7zz": ("7zz", '7zz a -bd -tzip "$0" full.txt empty.txt sub folder >/dev/null',
            'unzip -qq "$0"'),
    "lzh": ("lha", 'lha cq "$0" full.txt empty.txt sub folder', 'lhasa xq "$0"'),
    "arj": ("arj", 'arj a -r "$0" full.txt empty.txt sub >/dev/null', 'arj x -y "$0" >/dev/null'),
    "cab": ("gcab", 'gcab -c "$0" full.txt empty.txt sub/empty-too', 'cabextract -q "$0"'),
    "chm": ("chmcmd", 'chmcmd a.hhp >/dev/null && mv a.chm "$0"', 'extract_chmLib "$0" .'),
    "ace": ("unace", ace_archive, 'unace x -y "$0" >/dev/null'),
    "rar": ("unrar-free", rar_archive, 'unrar-free -x "$0" >/dev/null'),
}


def kinds(root):
    """{relative name: "dir" or "file"} of everything below root."""
    got = {}
    for folder, dirs, files in os.walk(root):
        for n in dirs:
            got[os.path.relpath(os.path.join(folder, n), root)] = "dir"
        for n in files:
            got[os.path.relpath(os.path.join(folder, n), root)] = "file"
    return got


@pytest.mark.parametrize("kind", sorted(MAKERS))
def test_empty_files_are_listed_and_extracted_as_the_tool_makes_them(work, kind):
    tool, make, unpack = MAKERS[kind]
    if not shutil.which(tool):
        pytest.skip(tool + " is not installed")
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "sub"))
    os.makedirs(os.path.join(src, "folder"))
    write(os.path.join(src, "full.txt"), FULL)
    write(os.path.join(src, "empty.txt"), b"")
    write(os.path.join(src, "sub", "empty-too"), b"")
    write(os.path.join(src, "a.hhp"), CHM_PROJECT.encode())
    archive = os.path.join(work, "a." + kind)
    if callable(make):
        make(archive)
    else:
        subprocess.run(["sh", "-c", make, archive], cwd=src, check=True)
    theirs = os.path.join(work, "theirs")
    os.makedirs(theirs)
    subprocess.run(["sh", "-c", unpack, archive], cwd=theirs, check=True)
    expected = kinds(theirs)
    assert expected["empty.txt"] == expected["sub/empty-too"] == "file", expected

    out, rows = extract_rows(work, archive)
    assert all(code == "0" for *_, code in rows), rows
    # each entry the tool made is listed as what the tool made of it
    listed = {}
    for _, listed_kind, _, name, _ in rows:
        path = os.path.normpath(name.replace("\\x5c", "/").lstrip("/"))
        if path in expected:
            listed[path] = listed_kind
    assert listed == {n: expected[n] for n in listed}, rows
    assert all(n in listed for n in NAMES), rows
    assert kinds(out) == expected
    assert read(os.path.join(out, "full.txt")) == FULL
