# Links in every format that stores them, as the real tools write them (LZH and RAR links
# as LHa for UNIX and a UNIX RAR lay them out, checked with lhasa and unar): a hard link
# gives the data of the file it links to, as tar, cpio and arj extract it; a symbolic link
# is listed as a link and never made, so no entry can lead out of the target folder.
import io
import os
import shutil
import subprocess

import pytest

from format_cases import extract_rows as extract, write
from lzh_builders import crc16, lzh_entry, lzh_unix_link
from rar_build import archive as rar_archive, stored as rar_stored
from test_archive_tool import entries, read, run_tool, work  # noqa: F401  (fixture)

# archive kind -> (tool, command run in the source folder to make "$0", command run in an
# empty folder to extract "$0" as the tool itself does, or None where the tool cannot make
# the links it stored: then the source folder is what the archive holds)
HARD_LINK_MAKERS = {
    "tar": ("tar", 'tar cf "$0" data copy sub', 'tar xf "$0"'),
    "cpio": ("cpio", 'find data copy sub | cpio -o -H newc >"$0" 2>/dev/null',
             'cpio -idm <"$0" 2>/dev/null'),
    # the set archived again with other data behind the first (cpio -A): each member of
    # a set without data takes the data stored with the set behind it
    "cpio appended": ("cpio", 'find data copy sub | cpio -o -H newc >"$0" 2>/dev/null && '
                      'echo changed >>data && '
                      'find data copy sub | cpio -o -A -H newc -F "$0" 2>/dev/null',
                      'cpio -idu <"$0" 2>/dev/null'),
    # ARJ for UNIX: the later names of a set as "UNIX special" entries naming the first
    "arj": ("arj", 'arj a -r -hbfu "$0" data copy sub >/dev/null', 'arj x -y "$0" >/dev/null'),
    # arj keeps a link's target as it was given ("./data") and the entry's name without "./"
    "arj ./": ("arj", 'arj a -r -hbfu "$0" ./data ./copy ./sub >/dev/null', None),
}


def tool_extraction(work, src, unpack, archive):
    """The folder the tool extracted archive into (the source folder when unpack is None)."""
    if unpack is None:
        return src
    theirs = os.path.join(work, "theirs")
    os.makedirs(theirs)
    subprocess.run(["sh", "-c", unpack, archive], cwd=theirs, check=True)
    return theirs


def regular_files(root):
    """{relative name: bytes} of the regular files below root; links are left out."""
    got = {}
    for folder, _, files in os.walk(root):
        for name in files:
            full = os.path.join(folder, name)
            if not os.path.islink(full):
                got[os.path.relpath(full, root)] = read(full)
    return got


def made(root):
    """Every name below root, folders included."""
    return sorted(os.path.relpath(os.path.join(folder, n), root)
                  for folder, dirs, files in os.walk(root) for n in dirs + files)


@pytest.mark.parametrize("kind", sorted(HARD_LINK_MAKERS))
def test_hard_links_extract_their_data_like_the_tool(work, kind):
    tool, make, unpack = HARD_LINK_MAKERS[kind]
    if not shutil.which(tool):
        pytest.skip(tool + " is not installed")
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "sub"))
    write(os.path.join(src, "data"), b"linked data\n" * 100)
    os.link(os.path.join(src, "data"), os.path.join(src, "copy"))
    os.link(os.path.join(src, "data"), os.path.join(src, "sub", "again"))
    archive = os.path.join(work, "a." + kind.split()[0])
    subprocess.run(["sh", "-c", make, archive], cwd=src, check=True)
    theirs = tool_extraction(work, src, unpack, archive)
    expected = regular_files(theirs)
    assert sorted(expected) == ["copy", "data", "sub/again"]

    out, rows = extract(work, archive)
    assert all(r[4] == "0" for r in rows), rows
    assert regular_files(out) == expected
    # a link extracted alone gets its data where the archive holds them for it (arj);
    # where only the file extracted before holds them (tar), it is reported, never left empty
    for _, listed, _, name, _ in rows:
        if listed == "link":
            alone = os.path.join(work, "alone-" + os.path.basename(name))
            proc = run_tool("extract", archive, alone, name, ok=(0, 1))
            codes = {r[3]: r[4] for r in entries(proc.stdout)}
            if kind == "tar":
                assert codes[name] == "25", codes
                assert made(alone) == []
            else:
                assert codes[name] == "0", codes
                assert regular_files(alone) == {name: expected[name]}


@pytest.mark.parametrize("kind", sorted(HARD_LINK_MAKERS))
def test_a_hard_link_to_a_symbolic_link_is_a_link_too(work, kind):
    # as cp -al and rsync --link-dest leave them: tar stores the second name as a hard link
    # to the first, cpio as a second symbolic link; the tools make both as links, and here
    # neither is made nor fails
    tool, make, unpack = HARD_LINK_MAKERS[kind]
    if not shutil.which(tool):
        pytest.skip(tool + " is not installed")
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "sub"))
    write(os.path.join(src, "sub", "again"), b"linked to\n")
    os.symlink("sub/again", os.path.join(src, "data"))
    os.link(os.path.join(src, "data"), os.path.join(src, "copy"), follow_symlinks=False)
    archive = os.path.join(work, "a." + kind.split()[0])
    subprocess.run(["sh", "-c", make, archive], cwd=src, check=True)
    theirs = tool_extraction(work, src, unpack, archive)
    assert all(os.path.islink(os.path.join(theirs, n)) for n in ("data", "copy"))

    out, rows = extract(work, archive)
    assert {r[3]: (r[1], r[4]) for r in rows if r[3] in ("data", "copy")} == {
        "data": ("link", "0"), "copy": ("link", "0")}, rows
    assert all(r[4] == "0" for r in rows), rows
    assert sorted(regular_files(theirs)) == ["sub/again"]
    assert regular_files(out) == regular_files(theirs)
    assert made(out) == ["sub", "sub/again"]


def tar_hard_link_to(archive, target):
    import tarfile
    with tarfile.open(archive, "w", format=tarfile.GNU_FORMAT) as t:
        info = tarfile.TarInfo("data")
        info.size = 5
        t.addfile(info, io.BytesIO(b"data\n"))
        link = tarfile.TarInfo("copy")
        link.type, link.linkname = tarfile.LNKTYPE, target
        t.addfile(link)


HOSTILE_LINK_MAKERS = {"tar": (None, tar_hard_link_to)}


@pytest.mark.parametrize("kind", sorted(HOSTILE_LINK_MAKERS))
@pytest.mark.parametrize("target", ["../../../../etc/passwd", "/etc/passwd"])
def test_a_hard_link_never_copies_a_file_from_outside(work, kind, target):
    """A hard link's target is only ever a file the same extraction wrote: one that names a
    file outside the target folder fails (25) and writes nothing."""
    tool, maker = HOSTILE_LINK_MAKERS[kind]
    if tool and not shutil.which(tool):
        pytest.skip(tool + " is not installed")
    src = os.path.join(work, "src")
    os.makedirs(src)
    archive = os.path.join(src, "a." + kind)
    maker(archive, target)
    out, rows = extract(work, archive)
    assert [(r[1], r[3], r[4]) for r in rows] == [("file", "data", "0"), ("link", "copy", "25")]
    assert made(out) == ["data"]


# (link name, target) of the symbolic links stored below
LINKS = [("sym", "data"), ("up", "../../../outside"), ("abs", "/etc/passwd"),
         ("sub/inner", "../sub/deep/data")]


def lzh_with_links(archive, level):
    """LHa for UNIX's layout of files and links (no tool here writes links into LZH
    archives: jlha stores what a link points to)."""
    def regular(name, data):
        return lzh_entry(name, data, len(data), method=b"-lh0-", level=level, crc=crc16(data),
                         os_id=b"U", mode=0o100644)
    data = regular(b"data", b"data\n")
    data += b"".join(lzh_unix_link(n.encode(), t.encode(), level) for n, t in LINKS)
    write(archive, data + regular(b"after", b"after\n") + b"\0")


def rar_with_links(archive, solid):
    """A UNIX RAR's layout of files and links (host 3, the mode in the attributes, a link's
    target as its data; no tool here writes RAR archives)."""
    def entry(name, data, mode, first=False):
        return rar_stored(name.replace("/", "\\"), data, host_os=3, attr=mode,
                          flags=0x10 if solid and not first else 0)
    entries = [entry("data", b"data\n", 0o100644, first=True)]
    entries += [entry(n, t.encode(), 0o120777) for n, t in LINKS]
    entries.append(entry("after", b"after\n", 0o100644))
    write(archive, rar_archive(entries, main_flags=0x08 if solid else 0))


def run_in(src, command):
    def make(archive):
        subprocess.run(["sh", "-c", command, archive], cwd=src, check=True)
    return make


# archive kind -> (tool the archive needs, maker of the archive from the source folder)
SYMLINK_MAKERS = {
    "tar": ("tar", lambda src: run_in(src, 'tar cf "$0" data sym up abs sub after')),
    "cpio": ("cpio", lambda src: run_in(
        src, 'printf "%s\\n" data sym up abs sub sub/inner after | '
             'cpio -o -H newc >"$0" 2>/dev/null')),
    "zip": ("zip", lambda src: run_in(src, 'zip -qy "$0" data sym up abs sub/inner after')),
    "arj": ("arj", lambda src: run_in(
        src, 'arj a -r -hbfu "$0" data sym up abs sub after >/dev/null')),
    "7zz": ("7zz", lambda src: run_in(
        src, '7zz a -bd -tzip -snl "$0" data sym up abs sub/inner after >/dev/null')),
    "rar": (None, lambda src: lambda archive: rar_with_links(archive, False)),
    "rar solid": (None, lambda src: lambda archive: rar_with_links(archive, True)),
    "lzh level 0": (None, lambda src: lambda archive: lzh_with_links(archive, 0)),
    "lzh level 1": (None, lambda src: lambda archive: lzh_with_links(archive, 1)),
    "lzh level 2": (None, lambda src: lambda archive: lzh_with_links(archive, 2)),
}


@pytest.mark.parametrize("kind", sorted(SYMLINK_MAKERS))
def test_symbolic_links_are_listed_as_links_and_never_made(work, kind):
    tool, maker = SYMLINK_MAKERS[kind]
    if tool and not shutil.which(tool):
        pytest.skip(tool + " is not installed")
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "sub"))
    write(os.path.join(src, "data"), b"data\n")
    write(os.path.join(src, "after"), b"after\n")
    for name, target in LINKS:
        os.symlink(target, os.path.join(src, name))
    archive = os.path.join(work, "a.arc")
    maker(src)(archive)
    if kind.startswith("lzh") and shutil.which("lhasa"):
        # lhasa reads the stand-in's entries as the links they stand for
        listed = subprocess.run(["lhasa", "l", archive], capture_output=True, text=True,
                                check=True, timeout=60).stdout
        assert all("%s -> %s" % link in listed for link in LINKS), listed
    if kind.startswith("rar") and shutil.which("unar"):
        # unar makes the stand-in's links
        theirs = os.path.join(work, "unar")
        subprocess.run(["unar", "-q", "-D", "-o", theirs, archive], capture_output=True,
                       check=True, timeout=60)
        assert all(os.readlink(os.path.join(theirs, n)) == t for n, t in LINKS)

    out, rows = extract(work, archive)
    # RAR keeps its names with backslashes, listed as \x5c
    links = {r[3].replace("\\x5c", "/"): (r[1], r[4]) for r in rows
             if r[3].replace("\\x5c", "/") in dict(LINKS)}
    assert links == {name: ("link", "0") for name, _ in LINKS}, rows
    assert all(r[4] == "0" for r in rows), rows
    assert regular_files(out) == {"data": b"data\n", "after": b"after\n"}
    assert not [n for n in made(out) if os.path.islink(os.path.join(out, n)) or "|" in n]
