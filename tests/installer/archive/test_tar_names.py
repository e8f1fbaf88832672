# TAR names and links against Debian's tar: names of 100 to 300 characters in GNU, ustar
# and pax archives list and extract whole, hard links to files extracted before become
# copies of them, a name that cannot be held whole fails its entry, damaged headers are
# reported rather than listed as an empty archive, and hard links among thousands of members
# still find their targets.
import os
import shutil
import subprocess

import pytest

from format_cases import write
from test_archive_tool import entries, read, run_tool, work  # noqa: F401  (fixture)


def build_tree(root, fmt):
    """Files under names of 100-300 characters (ustar: what its prefix and name fields can
    hold) and hard links to some of them; the names in archive order."""
    names = []
    long_dir = "d" * 120 if fmt == "ustar" else "d" * 150
    os.makedirs(os.path.join(root, long_dir))
    lengths = (99, 100, 101, 150, 255) if fmt != "ustar" else (99, 100)
    for n in lengths:
        name = ("f%03d-" % n) + "x" * (n - 5)
        with open(os.path.join(root, name), "wb") as f:
            f.write(name.encode() * 3)
        names.append(name)
    inner = os.path.join(long_dir, "i" * (99 if fmt == "ustar" else 140))
    with open(os.path.join(root, inner), "w") as f:
        f.write("inner file\n")
    names.append(inner)
    os.link(os.path.join(root, names[3 if fmt != "ustar" else 1]), os.path.join(root, "hard"))
    # ustar holds a link's target in 100 bytes only
    os.link(os.path.join(root, inner if fmt != "ustar" else names[0]),
            os.path.join(root, "h" * 180 if fmt != "ustar" else "h"))
    names += ["hard", "h" * 180 if fmt != "ustar" else "h"]
    return names


@pytest.mark.parametrize("fmt", ["gnu", "ustar", "posix"])
def test_long_names_and_hard_links_extract_like_tar(work, fmt):
    src = os.path.join(work, "src")
    os.makedirs(src)
    names = build_tree(src, fmt)
    archive = os.path.join(work, "a.tar")
    subprocess.run(["tar", "--format=" + fmt, "-cf", archive, "-C", src, *names], check=True)
    listed = subprocess.run(["tar", "-tf", archive], capture_output=True, text=True,
                            check=True).stdout.splitlines()
    ours, theirs = os.path.join(work, "ours"), os.path.join(work, "theirs")
    os.makedirs(ours)
    os.makedirs(theirs)
    done = entries(run_tool("extract", archive, ours).stdout)
    assert [name for *_, name, _ in done] == listed
    assert all(code == "0" for *_, code in done), done
    subprocess.run(["tar", "-xf", archive, "-C", theirs], check=True)
    files = 0
    for folder, _, found in os.walk(theirs):
        for name in found:
            rel = os.path.relpath(os.path.join(folder, name), theirs)
            assert read(os.path.join(ours, rel)) == read(os.path.join(theirs, rel)), rel
            files += 1
    assert files == len(names)
    assert sorted(os.listdir(ours)) == sorted(os.listdir(theirs))


def test_a_name_longer_than_the_library_holds_fails_its_entry(work):
    src = os.path.join(work, "src")
    deep = os.path.join(*["p%02d" % i + "q" * 197 for i in range(6)])  # 1200 characters
    os.makedirs(os.path.join(src, deep))
    with open(os.path.join(src, deep, "file"), "w") as f:
        f.write("deep\n")
    with open(os.path.join(src, "after"), "w") as f:
        f.write("after\n")
    for fmt in ("gnu", "posix"):
        archive = os.path.join(work, fmt + ".tar")
        subprocess.run(["tar", "--format=" + fmt, "-cf", archive, "-C", src,
                        os.path.join(deep, "file"), "after"], check=True)
        out = os.path.join(work, "out-" + fmt)
        os.makedirs(out)
        done = {name: code for *_, name, code in
                entries(run_tool("extract", archive, out, ok=(1,)).stdout)}
        assert len(done) == 2 and done["after"] == "0", done
        [cut] = [n for n in done if n != "after"]
        assert done[cut] == "5" and cut == (deep + "/file")[:1023]
        assert os.listdir(out) == ["after"]  # nothing under a cut name


def test_hard_link_without_its_target_in_this_run_is_reported(work):
    src = os.path.join(work, "src")
    os.makedirs(src)
    with open(os.path.join(src, "target"), "w") as f:
        f.write("target\n")
    os.link(os.path.join(src, "target"), os.path.join(src, "link"))
    archive = os.path.join(work, "a.tar")
    subprocess.run(["tar", "-cf", archive, "-C", src, "target", "link"], check=True)
    out = os.path.join(work, "out")
    os.makedirs(out)
    rows = {name: (kind, code) for _, kind, _, name, code in
            entries(run_tool("extract", archive, out, "link", ok=(1,)).stdout)}
    assert rows == {"target": ("file", "-"), "link": ("link", "25")}
    assert os.listdir(out) == []


def patch_header(data, offset, field):
    """Puts field at offset of the first header and sets its checksum again."""
    block = bytearray(data[:512])
    block[offset:offset + len(field)] = field
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block) + data[512:]


def test_damaged_or_unusual_headers_are_read_or_reported(work):
    src = os.path.join(work, "src")
    os.makedirs(src)
    high = "caf\u00e9-\u00fc.txt"
    with open(os.path.join(src, high), "w") as f:
        f.write("accented\n")
    with open(os.path.join(src, "plain"), "w") as f:
        f.write("plain\n")
    # a v7 header with name bytes of 0x80 and more (its checksum counts them unsigned)
    v7 = os.path.join(work, "v7.tar")
    subprocess.run(["tar", "--format=v7", "-cf", v7, "-C", src, high, "plain"], check=True)
    out = os.path.join(work, "out-v7")
    os.makedirs(out)
    proc = subprocess.run([os.environ["ARCHIVE_TOOL"], "extract", v7, out], capture_output=True)
    assert proc.returncode == 0, proc
    assert [line.split(b"\t")[6] for line in proc.stdout.splitlines()] == [
        high.encode(), b"plain"]
    assert read(os.path.join(out, high)) == b"accented\n"
    # a size field of all sevens: more than the archive holds, and more than 32 bits
    ustar = os.path.join(work, "u.tar")
    subprocess.run(["tar", "--format=ustar", "-cf", ustar, "-C", src, "plain"], check=True)
    sevens = os.path.join(work, "sevens.tar")
    with open(sevens, "wb") as f:
        f.write(patch_header(read(ustar), 124, b"77777777777\0"))
    assert subprocess.run(["tar", "-tf", sevens], capture_output=True).returncode != 0
    out = os.path.join(work, "out-sevens")
    os.makedirs(out)
    [(_, _, _, name, code)] = entries(run_tool("extract", sevens, out, ok=(1,)).stdout)
    assert (name, code) == ("plain", "8") and os.listdir(out) == []
    # a block that is no header where the next member should be
    broken = os.path.join(work, "broken.tar")
    data = read(ustar)
    with open(broken, "wb") as f:
        f.write(data[:1024] + b"\x01" * 512 + data[1024:])
    rows = entries(run_tool("extract", broken, os.path.join(work, "out-broken"), ok=(1,)).stdout)
    assert [(name, code) for *_, name, code in rows] == [("plain", "0"), ("unknown1", "8")]


@pytest.mark.parametrize("fmt", ["gnu", "ustar", "pax"])
def test_a_header_with_a_wrong_checksum_is_refused_like_tar(work, fmt):
    src = os.path.join(work, "src")
    os.makedirs(src)
    for name in ("first", "second", "third"):
        with open(os.path.join(src, name), "w") as f:
            f.write(name * 100)
    archive = os.path.join(work, "a.tar")
    subprocess.run(["tar", "--format=" + fmt, "-cf", archive, "-C", src, "first", "second",
                    "third"], check=True)
    data = read(archive)
    # the second member's own header: the last block before its data that holds its name
    at = data.rindex(b"second\0", 0, data.index(b"second" * 100))
    cases = [
        (at, ord("S")),                          # name changed, checksum kept
        (at + 124 + 10, ord("3")),               # size changed, checksum kept
        (at + 148, ord("7") if data[at + 148] != ord("7") else ord("6")),  # checksum itself
    ]
    for i, (offset, byte) in enumerate(cases):
        bad = os.path.join(work, "bad%d.tar" % i)
        with open(bad, "wb") as f:
            f.write(data[:offset] + bytes([byte]) + data[offset + 1:])
        theirs = os.path.join(work, "theirs%d" % i)
        os.makedirs(theirs)
        assert subprocess.run(["tar", "-xf", bad, "-C", theirs],
                              capture_output=True).returncode != 0, i
        out = os.path.join(work, "out%d" % i)
        rows = entries(run_tool("extract", bad, out, ok=(1,)).stdout)
        codes = {name.lower(): code for *_, name, code in rows}
        assert codes == {"first": "0", "second": "14", "third": "0"}, (i, rows)
        assert sorted(os.listdir(out)) == ["first", "third"], i
        assert read(os.path.join(out, "third")) == b"third" * 100, i


# (tar options, holes): old GNU headers (whose map goes on in blocks outside the size past
# four parts) and the pax versions 0.0 (offset and length records), 0.1 (one map record) and
# 1.0 (the map at the start of the data, the real name in a record)
SPARSE = [(["--format=gnu"], 1), (["--format=gnu"], 30),
          (["--format=pax", "--sparse-version=0.0"], 3),
          (["--format=pax", "--sparse-version=0.1"], 3),
          (["--format=pax", "--sparse-version=1.0"], 1),
          (["--format=pax", "--sparse-version=1.0"], 30)]


@pytest.mark.parametrize("options,holes", SPARSE,
                         ids=["%s-%d" % (o[-1].split("=")[1], h) for o, h in SPARSE])
def test_a_sparse_file_lists_and_extracts_like_tar(work, options, holes):
    src = os.path.join(work, "src")
    os.makedirs(src)
    with open(os.path.join(src, "sparse"), "wb") as f:
        for i in range(holes):
            f.seek(100000 * (i + 1))
            f.write(b"part %d" % i)
        f.truncate(100000 * (holes + 2))
    with open(os.path.join(src, "plain"), "w") as f:
        f.write("plain\n")
    archive = os.path.join(work, "a.tar")
    subprocess.run(["tar", "--sparse", *options, "-cf", archive, "-C", src, "sparse",
                    "plain"], check=True)
    theirs = os.path.join(work, "theirs")
    os.makedirs(theirs)
    subprocess.run(["tar", "-xf", archive, "-C", theirs], check=True)
    out = os.path.join(work, "out")
    rows = entries(run_tool("extract", archive, out).stdout)
    assert [(name, size, code) for _, _, size, name, code in rows] == [
        ("sparse", 100000 * (holes + 2), "0"), ("plain", 6, "0")]
    assert read(os.path.join(out, "sparse")) == read(os.path.join(theirs, "sparse"))
    assert read(os.path.join(out, "plain")) == b"plain\n"
    # the size limit cuts the rebuilt file, holes and parts alike
    limited = os.path.join(work, "limited")
    rows = entries(run_tool("extract", "--limit", "150000", archive, limited, ok=(1,)).stdout)
    assert [code for *_, code in rows] == ["29", "0"]
    assert read(os.path.join(limited, "sparse")) == read(os.path.join(theirs, "sparse"))[:150000]


def ustar_header(name, size, kind):
    block = bytearray(512)
    block[:len(name)] = name
    block[100:108] = b"0000644\0"
    block[124:136] = b"%011o\0" % size
    block[156:157] = kind
    block[257:265] = b"ustar\x0000"
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block)


def padded(data):
    return data + b"\0" * (-len(data) % 512)


def pax_member(name, data, records=()):
    """A ustar member, behind a pax extended header of records when there are any; the
    size field says 0 when the records are there to give the size."""
    if not records:
        return ustar_header(name, len(data), b"0") + padded(data)
    text = b""
    for key, value in records:
        body = b" %s=%s\n" % (key, value)
        n = len(body) + 1
        while len(b"%d" % n) + len(body) != n:
            n += 1
        text += b"%d" % n + body
    return ustar_header(b"PaxHeaders/" + name, len(text), b"x") + padded(text) + \
        ustar_header(name, 0, b"0") + padded(data)


def test_a_pax_size_record_stands_for_the_size_field_like_tar(work):
    # the data of "inner" hold a whole tar member: read by the size field (0) it would be
    # listed as a member of its own, which tar does not see
    hidden = pax_member(b"hidden", b"smuggled\n")
    data = pax_member(b"inner", hidden, [(b"size", b"%d" % len(hidden))]) + \
        pax_member(b"after", b"after\n") + b"\0" * 1024
    archive = write(os.path.join(work, "a.tar"), data)
    listed = subprocess.run(["tar", "-tf", archive], capture_output=True, text=True,
                            check=True).stdout.split()
    assert listed == ["inner", "after"]
    out = os.path.join(work, "out")
    rows = entries(run_tool("extract", archive, out).stdout)
    assert [(name, size, code) for _, _, size, name, code in rows] == [
        ("inner", len(hidden), "0"), ("after", 6, "0")]
    assert read(os.path.join(out, "inner")) == hidden
    # a size record that is no number leaves the member unreadable: damage, not a guess
    bad = write(os.path.join(work, "bad.tar"),
                pax_member(b"inner", hidden, [(b"size", b"12x")]) + b"\0" * 1024)
    assert subprocess.run(["tar", "-tf", bad], capture_output=True).returncode != 0
    rows = entries(run_tool("extract", bad, os.path.join(work, "out-bad"), ok=(1,)).stdout)
    assert [code for *_, code in rows] == ["8"]



def test_hard_links_among_thousands_of_members_copy_their_targets(work):
    # The files written so far are looked up for each hard link: the lookup holds when
    # their number grows well past its first size, for targets written first, in the
    # middle and last.
    src = os.path.join(work, "src", "many")
    os.makedirs(src)
    count = 5000
    for i in range(count):
        with open(os.path.join(src, "member-%05d" % i), "w") as f:
            f.write("content %d\n" % i)
    targets = (0, count // 2, count - 1)
    for i in targets:
        os.link(os.path.join(src, "member-%05d" % i), os.path.join(src, "zlink-%05d" % i))
    archive = os.path.join(work, "many.tar")
    subprocess.run(["tar", "-cf", archive, "-C", os.path.join(work, "src"), "many"], check=True)
    shutil.rmtree(src)
    out = os.path.join(work, "out")
    rows = entries(run_tool("extract", archive, out).stdout)
    assert len(rows) == count + len(targets) + 1
    for i in targets:
        assert read(os.path.join(out, "many", "zlink-%05d" % i)) == b"content %d\n" % i
