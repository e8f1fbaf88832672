# What already sits below the target folder never redirects or blocks extraction: a link to
# a folder elsewhere on an entry's path is never followed, and a FIFO, socket or link at an
# output path is replaced by the entry's regular file, never opened. Archives made by
# Debian's tar and zip.
import os
import socket
import subprocess

import pytest

from test_archive_tool import entries, run_tool, work  # noqa: F401  (fixture)

MAKERS = {
    "tar": lambda archive, src, names: ["tar", "cf", archive, "-C", src, *names],
    "zip": lambda archive, src, names: ["sh", "-c", 'cd "$1" && shift && zip -qr "$@"', "-",
                                        src, archive, *names],
}


def make_archive(work, kind):
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "sub", "deep"))
    for name, text in (("sub/file", "file\n"), ("sub/deep/inner", "inner\n"), ("top", "top\n")):
        with open(os.path.join(src, name), "w") as f:
            f.write(text)
    archive = os.path.join(work, "a." + kind)
    subprocess.run(MAKERS[kind](archive, src, ["sub", "top"]), check=True)
    return archive


def codes(stdout):
    return {name: code for *_, name, code in entries(stdout)}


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
