# What already sits below the target folder never redirects or blocks extraction: a link to
# a folder elsewhere on an entry's path is never followed, and a FIFO, socket or link at an
# output path is replaced by the entry's regular file, never opened; an entry whose name is
# longer than an entry holds is never written under the part that fitted; a colon in a name
# is part of it, not a drive. Archives made by Debian's tar, zip, 7zz, cpio, arj, jlha, gcab
# and uuencode.
import os
import shutil
import socket
import subprocess

import pytest

from test_archive_tool import entries, run_tool, work  # noqa: F401  (fixture)

FILES = ("sub/file", "sub/deep/inner", "top")
# archive kind -> (the tool it needs, the shell command run in the source folder)
MAKERS = {
    "tar": ("tar", 'tar cf "$0" sub top'),
    "zip": ("zip", 'zip -qr "$0" sub top'),
    "7zz": ("7zz", '7zz a -bd -tzip "$0" sub top >/dev/null'),
    "cpio": ("cpio", 'find sub top | cpio -o -H newc >"$0" 2>/dev/null'),
    "arj": ("arj", 'arj a -r "$0" "sub/*" top >/dev/null'),
    "lzh": ("jlha", 'jlha a "$0" sub top >/dev/null'),
    "cab": ("gcab", 'gcab -cz "$0" ' + " ".join(FILES)),
}


def make_archive(work, kind):
    tool, command = MAKERS[kind]
    if not shutil.which(tool):
        pytest.skip(tool + " is not installed")
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "sub", "deep"))
    for name in FILES:
        with open(os.path.join(src, name), "w") as f:
            f.write(os.path.basename(name) + "\n")
    archive = os.path.join(work, "a." + kind)
    subprocess.run(["sh", "-c", command, archive], cwd=src, check=True)
    return archive


def codes(stdout):
    # cabinets keep their names with backslashes, listed as \x5c
    return {name.replace("\\x5c", "/"): code for *_, name, code in entries(stdout)}


@pytest.mark.parametrize("kind", sorted(MAKERS))
@pytest.mark.parametrize("link", ["sub", "sub/deep"])
def test_a_folder_link_on_the_path_is_never_followed(work, kind, link):
    archive = make_archive(work, kind)
    out, elsewhere = os.path.join(work, "out"), os.path.join(work, "elsewhere")
    os.makedirs(os.path.join(out, os.path.dirname(link)), exist_ok=True)
    os.makedirs(os.path.join(elsewhere, "deep"))
    os.symlink(elsewhere, os.path.join(out, link))
    done = codes(run_tool("extract", archive, out, ok=(1,)).stdout)
    # nothing lands through the link; the entries below it fail, the others are written
    assert sorted(os.listdir(elsewhere)) == ["deep"] and os.listdir(elsewhere + "/deep") == []
    assert os.path.islink(os.path.join(out, link))
    below = [n for n in done if n.rstrip("/").startswith(link + "/")]
    assert below and all(done[n] != "0" for n in below), done
    assert done["top"] == "0" and open(os.path.join(out, "top")).read() == "top\n"


def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.close()


def make_dangling_link(path):
    os.symlink("/nonexistent/target", path)


@pytest.mark.parametrize("kind", sorted(MAKERS))
@pytest.mark.parametrize("plant", [make_fifo, make_socket, make_dangling_link],
                         ids=["fifo", "socket", "link"])
def test_a_special_file_at_an_output_path_is_replaced(work, kind, plant):
    archive = make_archive(work, kind)
    out = os.path.join(work, "out")
    os.makedirs(os.path.join(out, "sub"))
    plant(os.path.join(out, "sub", "file"))
    # a FIFO without reader used to block the open for ever; the tool's timeout ends that
    done = codes(run_tool("extract", archive, out).stdout)
    assert all(code == "0" for code in done.values()), done
    path = os.path.join(out, "sub", "file")
    assert not os.path.islink(path) and open(path).read() == "file\n"
    assert not os.path.exists("/nonexistent/target")


CONTROL_NAMES = [b"nl\n1\tfile\t0\t0\t00000000\t0\tforged", b"esc\x1b[2Jclear", b"cr\rover",
                 b"dir\n/in\x1bx"]
CONTROL_MAKERS = {
    "tar": lambda archive, src, names: subprocess.run(
        ["tar", "cf", archive, "-C", src, "--null", "-T", "-"],
        input=b"\0".join(names) + b"\0", check=True),
    "cpio": lambda archive, src, names: subprocess.run(
        ["cpio", "-o", "--null", "-H", "newc", "-F", archive], cwd=src,
        input=b"\0".join(names) + b"\0", capture_output=True, check=True),
    "gz": lambda archive, src, names: subprocess.run(
        ["sh", "-c", 'gzip -N -c "$1" > "$2"', "-", os.path.join(src, names[0]), archive],
        check=True),
}


@pytest.mark.parametrize("kind", sorted(CONTROL_MAKERS))
def test_control_bytes_in_names_stay_in_one_line_and_below_the_target(work, kind):
    # names are kept as they are: written below the target with their bytes, listed with
    # the control bytes escaped, so no name makes a second line of the listing
    src, out = os.path.join(work.encode(), b"src"), os.path.join(work.encode(), b"out")
    names = CONTROL_NAMES[:1] if kind == "gz" else CONTROL_NAMES
    for name in names:
        os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
        with open(os.path.join(src, name), "wb") as f:
            f.write(b"data of " + name)
    os.makedirs(out)
    archive = os.path.join(work, "a." + kind)
    CONTROL_MAKERS[kind](archive, src, names)
    proc = subprocess.run([os.environ["ARCHIVE_TOOL"], "extract", archive, out],
                          capture_output=True, timeout=120)
    assert proc.returncode == 0, proc
    files = [line.split(b"\t") for line in proc.stdout.split(b"\n")[:-1]]
    listed = {f[6]: f[7] for f in files if f[1] == b"file"}

    def escaped(name):
        return b"".join(b"\\x%02x" % c if c < 0x20 or c in (0x5C, 0x7F) else bytes([c])
                        for c in name)
    assert all(len(f) == 8 for f in files) and listed == {escaped(n): b"0" for n in names}
    for name in names:
        assert open(os.path.join(out, name), "rb").read() == b"data of " + name
    assert sorted(os.listdir(work.encode())) == [b"a." + kind.encode(), b"out", b"src"]


# names that hold a colon, as Linux allows them; the tools write each under its own name
COLON_NAMES = ("a:b", "b", "x:", "sub/c:d")
# archive kind -> (the tool it needs, the shell command run in the source folder, the shell
# command run in an empty folder that extracts "$0" as the tool itself does)
COLON_MAKERS = {
    "tar": ("tar", 'tar cf "$0" a:b b x: sub', 'tar xf "$0"'),
    "zip": ("zip", 'zip -qr "$0" a:b b x: sub', 'unzip -qq "$0"'),
    "7zz": ("7zz", '7zz a -bd -tzip "$0" a:b b x: sub >/dev/null', 'unzip -qq "$0"'),
    "cpio": ("cpio", 'find a:b b x: sub | cpio -o -H newc >"$0" 2>/dev/null',
             'cpio -id <"$0" 2>/dev/null'),
}


@pytest.mark.parametrize("kind", sorted(COLON_MAKERS))
def test_a_colon_in_a_name_is_kept_like_the_tool_keeps_it(work, kind):
    # "a:b" is no drive "a:": cut so, it would be written over "b", both reported done
    tool, make, unpack = COLON_MAKERS[kind]
    if not shutil.which(tool):
        pytest.skip(tool + " is not installed")
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "sub"))
    for name in COLON_NAMES:
        with open(os.path.join(src, name), "w") as f:
            f.write("data of %s\n" % name)
    archive = os.path.join(work, "a." + kind)
    subprocess.run(["sh", "-c", make, archive], cwd=src, check=True)
    theirs, out = os.path.join(work, "theirs"), os.path.join(work, "out")
    os.makedirs(theirs)
    subprocess.run(["sh", "-c", unpack, archive], cwd=theirs, check=True)
    done = codes(run_tool("extract", archive, out).stdout)
    assert all(done[name] == "0" for name in COLON_NAMES), done
    for name in COLON_NAMES:
        with open(os.path.join(theirs, name)) as f:
            assert f.read() == "data of %s\n" % name, name
        with open(os.path.join(out, name)) as f:
            assert f.read() == "data of %s\n" % name, name
    assert sorted(os.listdir(out)) == sorted(os.listdir(theirs))

# a folder of 1100 characters: its files' names are longer than the 1023 bytes an entry keeps
LONG_DIR = "/".join("d%02d" % i + "x" * 62 for i in range(17))
LONG_MAKERS = {
    "zip": ("zip", 'zip -qr "$0" "$1" top'),
    "7zz": ("7zz", '7zz a -bd -tzip "$0" "$1" top >/dev/null'),
    "cpio": ("cpio", 'find "$1" top | cpio -o -H newc >"$0" 2>/dev/null'),
    "cab": ("gcab", 'gcab -cz "$0" "$1/first" "$1/second" top'),
    "uue": ("uuencode", 'for f in "$1/first" "$1/second" top; do uuencode "$f" "$f"; done >"$0"'),
}


@pytest.mark.parametrize("kind", sorted(LONG_MAKERS))
def test_a_name_longer_than_an_entry_holds_is_never_written_cut(work, kind):
    # the two names share the 1023 bytes kept: written cut, the second would overwrite the
    # first under a name neither has. Extracted into the current folder (an empty target),
    # where the cut name alone would fit a path
    tool, command = LONG_MAKERS[kind]
    if not shutil.which(tool):
        pytest.skip(tool + " is not installed")
    src, out = os.path.join(work, "src"), os.path.join(work, "out")
    os.makedirs(os.path.join(src, LONG_DIR))
    os.makedirs(out)
    for name in (LONG_DIR + "/first", LONG_DIR + "/second", "top"):
        with open(os.path.join(src, name), "w") as f:
            f.write(os.path.basename(name) + "\n")
    archive = os.path.join(work, "a." + kind)
    subprocess.run(["sh", "-c", command, archive, LONG_DIR], cwd=src, check=True)
    proc = subprocess.run([os.environ["ARCHIVE_TOOL"], "extract", archive, ""], cwd=out,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1, proc
    rows = [(name.replace("\\x5c", "/"), code) for *_, name, code in entries(proc.stdout)]
    # the folders whose names fit are made; every entry listed under a part of its name fails
    cut = [code for name, code in rows if not os.path.exists(os.path.join(src, name))]
    assert len(cut) >= 2 and set(cut) == {"5"}, rows
    assert ("top", "0") in rows
    # only the real folders that fit, and "top"
    made = []
    for folder, dirs, files in os.walk(out):
        made += [os.path.relpath(os.path.join(folder, n), out) for n in files]
        assert all(os.path.isdir(os.path.join(src, os.path.relpath(folder, out), d))
                   for d in dirs), dirs
    assert made == ["top"]
