"""zorbel-tool end to end: database files written by `build` (or by hand for hostile
ones), loaded and searched by `check` and `info`, and keys printed by `key`."""
import hashlib
import os
import struct
import subprocess

import pytest

TOOL = os.environ.get("ZORBEL_TOOL", "zorbel-tool")
ENV = dict(os.environ, TZ="UTC")


def run(*args, stdin=""):
    return subprocess.run([TOOL, *args], input=stdin.encode("latin-1"), capture_output=True,
                          env=ENV, timeout=60)


def build(path, entries="", *options):
    r = run("build", str(path), *options, stdin=entries)
    assert r.returncode == 0, r.stderr
    return path


def check(directory, *urls):
    r = run("check", str(directory), *urls)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode().splitlines()


def load_code(directory):
    """The code of a load that must fail, with its message checked."""
    r = run("info", str(directory))
    assert r.returncode != 0
    causes = {1: "a database file is missing or cannot be opened",
              2: "a database file cannot be read, or its header or chain is malformed",
              3: "a database file has an unsupported format or version"}
    assert r.stderr.decode() == "load failed: code %d (database %s: %s)\n" % (
        r.returncode, directory, causes[r.returncode])
    return r.returncode


def info(directory):
    r = run("info", str(directory))
    assert r.returncode == 0, r.stderr
    return dict(line.split(": ", 1) for line in r.stdout.decode().splitlines())


def raw_file(path, header=b"T", word=4, count=None, records=b""):
    if count is None:
        count = len(records) // 24
    path.write_bytes(header + b"\x1a" + struct.pack("<II", word, count) + records)


def md5(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


# --- keys ---------------------------------------------------------------------------

@pytest.mark.parametrize("url,key", [
    ("HTTP://Host.Example.COM./A/B/", "host.example.com/A/B"),
    ("host.example.com/A/B", "host.example.com/A/B"),
    ("example", "example"),
    ("host/?q=1", "host?q=1"),
    ("host?q=1", "host"),
    ("ftp://host/dir/", "host/dir"),
    ("0x7f.1/x", "127.0.0.1/x"),
    ("a/%41%2f%0a", "a/A%2F% A"),
    ("mailto:a@b.c", "mailto"),
    ("http://", "http"),  # read again as "http://http://"
    ("@", None),
])
def test_key_prints_key_and_digest(url, key):
    r = run("key", url)
    assert r.returncode == 0
    expected = "-" if key is None else "%s %s" % (key, md5(key))
    assert r.stdout.decode() == expected + "\n"


def test_key_added_prints_fixed_flag():
    r = run("key", "--added", "host/dir/", "host/dir", "")
    assert r.stdout.decode().splitlines() == [
        "host/dir %s 0" % md5("host/dir"), "host/dir %s 1" % md5("host/dir"), "-"]


# --- file rules -----------------------------------------------------------------------

def test_header_of_only_the_end_byte(tmp_path):
    empty = tmp_path / "empty-header"
    empty.write_bytes(b"")
    build(tmp_path / "zorbel0.dat", "example/ 4\n", "--header-file", str(empty))
    assert (tmp_path / "zorbel0.dat").read_bytes()[:1] == b"\x1a"
    assert info(tmp_path) == {"Title": "", "Version": "0.0.0.0", "Date": "0", "Entries": "1",
                              "Compiler": "0.0.0.0"}
    assert check(tmp_path, "a.example/x") == ["0 4"]


@pytest.mark.parametrize("size,code", [(65536, 0), (65537, 2)])
def test_header_length_limit(tmp_path, size, code):
    header = tmp_path / "header"
    header.write_bytes(b"x" * size)
    build(tmp_path / "zorbel0.dat", "example/ 4\n", "--header-file", str(header))
    if code:
        assert load_code(tmp_path) == code
    else:
        assert info(tmp_path)["Title"] == "x" * 127


def test_format_word_is_little_endian(tmp_path):
    raw_file(tmp_path / "zorbel0.dat", word=4)
    assert info(tmp_path)["Entries"] == "0"
    (tmp_path / "zorbel0.dat").write_bytes(b"T\x1a\x00\x00\x00\x04" + struct.pack("<I", 0))
    assert load_code(tmp_path) == 3


@pytest.mark.parametrize("value,date", [
    ("20.05.2010", "1274313600"),
    ("05/20/2010", "1274313600"),
    ("  20.05.2010  ", "1274313600"),
    ("2010-05-20", "0"),
    ("0.5.2010", "0"),
    ("13/20/2010", "0"),
    ("20.05", None),
])
def test_date_forms(tmp_path, value, date):
    build(tmp_path / "zorbel0.dat", "", "--date", value)
    if date is None:
        assert load_code(tmp_path) == 2
    else:
        assert info(tmp_path)["Date"] == date


@pytest.mark.parametrize("lines,fields", [
    (b"Version : 1.0.0.1", {"Version": "0.0.0.0"}),
    (b"Version:\t 1.0.0.2 \t", {"Version": "1.0.0.2"}),
    (b"Version: 1.0.0.1\r\n\r\n\nVersion: 1.0.0.3", {"Version": "1.0.0.3"}),
    (b"version: 1.0.0.1\r\nno colon here", {"Version": "0.0.0.0"}),
    (b"Compiler: 2.7", {"Compiler": "2.7.0.0"}),
    (b"Compiler: junk", {"Compiler": "0.0.0.0"}),
])
def test_header_key_lines(tmp_path, lines, fields):
    raw_file(tmp_path / "zorbel0.dat", header=b"\r\nTitle\r\n" + lines)
    got = info(tmp_path)
    assert got["Title"] == "Title"
    for k, v in fields.items():
        assert got[k] == v


@pytest.mark.parametrize("value", ["1.0.0", "x"])
def test_bad_version_refused(tmp_path, value):
    build(tmp_path / "zorbel0.dat", "", "--version", value)
    assert load_code(tmp_path) == 2


@pytest.mark.parametrize("first_version,code", [("1.0.0.4", 3), ("1.0.0.5", 0), (None, 0)])
def test_required_version(tmp_path, first_version, code):
    options = ["--next", "b.dat"] + (["--version", first_version] if first_version else [])
    build(tmp_path / "zorbel0.dat", "", *options)
    build(tmp_path / "b.dat", "", "--required-version", "1.0.0.5", "--version", "1.0.0.6")
    if code:
        assert load_code(tmp_path) == code
    else:
        assert info(tmp_path)["Version"] == "1.0.0.6"


def test_file_cut_inside_its_last_record(tmp_path):
    path = build(tmp_path / "zorbel0.dat", "a.example/ 1\nb.example/ 2\n")
    path.write_bytes(path.read_bytes()[:-1])
    assert load_code(tmp_path) == 2


def test_chain_with_deletion_records(tmp_path):
    build(tmp_path / "zorbel0.dat", "dup.example/ 4\nother.example/ 1\n",
          "--title", "First", "--next", "b.dat", "--date", "20.05.2010", "--compiler", "1.2.3.4")
    build(tmp_path / "b.dat", "dup.example/ 4\nkept.example/ 8\nport.example/ 2 port=8080\n",
          "--title", "Second", "--next", "c.dat")
    # One deletion cancels one of the two equal entries, and one entry whatever its port;
    # a deletion whose category or fixed flag differs cancels nothing.
    build(tmp_path / "c.dat", "dup.example/ 4 remove\nkept.example/ 2 remove\n"
          "kept.example 8 remove\nother.example/ 1 remove\nport.example/ 2 remove\n",
          "--title", "Third", "--version", "2.0.0.1")
    assert info(tmp_path) == {"Title": "Third", "Version": "2.0.0.1", "Date": "1274313600",
                              "Entries": "2", "Compiler": "1.2.3.4"}
    assert check(tmp_path, "dup.example", "kept.example/x", "other.example",
                 "port.example:8080") == ["0 4", "0 8", "5 0", "5 0"]


def test_missing_first_file(tmp_path):
    assert load_code(tmp_path) == 1
    build(tmp_path / "zorbel0.dat", "", "--next", "absent.dat")
    assert load_code(tmp_path) == 1


# --- lookups --------------------------------------------------------------------------

LOOKUP_ENTRIES = """
fixed.example 1
prefix.example/ 2
host.example/x/ 4
port.example/ 8 port=8080
any.example/ 8 port=0
twice.example/ 4
twice.example/ 2
zero.example/ 0
single/ 1
frag.example/a/ 2
"""


@pytest.mark.parametrize("url,result", [
    ("fixed.example", "0 1"),
    ("a.fixed.example", "0 1"),
    ("fixed.example/x", "5 0"),
    ("a.prefix.example/x", "0 2"),
    ("host.example/x/y", "0 4"),
    ("host.example/x?q", "0 4"),
    ("host.example/xy", "5 0"),
    ("port.example:8080/", "0 8"),
    ("port.example/", "5 0"),
    ("any.example:8080/a", "0 8"),
    ("https://any.example/a", "0 8"),
    ("twice.example", "0 2"),
    ("zero.example", "5 0"),
    ("single/x", "0 1"),
    ("other/single", "5 0"),
    ("frag.example/a?x", "0 2"),
    ("frag.example/a#x", "5 0"),
    ("frag.example/a/b#x", "0 2"),
])
def test_lookups(tmp_path, url, result):
    build(tmp_path / "zorbel0.dat", LOOKUP_ENTRIES)
    assert check(tmp_path, url) == [result]


def test_empty_table_rates_nothing(tmp_path):
    build(tmp_path / "zorbel0.dat", "")
    assert check(tmp_path, "example", "a.b") == ["5 0", "5 0"]


# --- hostile chains -----------------------------------------------------------------------

def test_next_cycle_refused(tmp_path):
    build(tmp_path / "zorbel0.dat", "a.example/ 1\n", "--next", "b.dat")
    build(tmp_path / "b.dat", "", "--next", "zorbel0.dat")
    assert load_code(tmp_path) == 2
    build(tmp_path / "zorbel0.dat", "", "--next", "zorbel0.dat")
    assert load_code(tmp_path) == 2
    os.link(tmp_path / "zorbel0.dat", tmp_path / "alias.dat")
    build(tmp_path / "b.dat", "", "--next", "alias.dat")
    build(tmp_path / "zorbel0.dat", "", "--next", "b.dat")
    os.unlink(tmp_path / "alias.dat")
    os.link(tmp_path / "zorbel0.dat", tmp_path / "alias.dat")
    assert load_code(tmp_path) == 2


def test_next_outside_the_directory_refused(tmp_path):
    inner = tmp_path / "db"
    inner.mkdir()
    build(tmp_path / "x.dat", "")
    build(inner / "zorbel0.dat", "", "--next", "../x.dat")
    assert load_code(inner) == 2


def test_next_holding_a_nul_byte_refused(tmp_path):
    raw_file(tmp_path / "zorbel0.dat", header=b"T\r\nNext: b.dat\0x")
    build(tmp_path / "b.dat", "")
    assert load_code(tmp_path) == 2


@pytest.mark.parametrize("name", ["..", ".", "fifo"])
def test_next_that_is_no_regular_file(tmp_path, name):
    os.mkfifo(tmp_path / "fifo")
    build(tmp_path / "zorbel0.dat", "", "--next", name)
    assert load_code(tmp_path) == 1


def test_chain_length_limit(tmp_path):
    for i in range(1000):
        name = "zorbel0.dat" if i == 0 else "f%d.dat" % i
        raw_file(tmp_path / name, header=b"T\r\nNext: f%d.dat" % (i + 1) if i < 999 else b"T")
    assert info(tmp_path)["Entries"] == "0"
    raw_file(tmp_path / "f999.dat", header=b"T\r\nNext: f1000.dat")
    raw_file(tmp_path / "f1000.dat")
    assert load_code(tmp_path) == 2


def test_record_count_beyond_the_file(tmp_path):
    path = tmp_path / "zorbel0.dat"
    raw_file(path, count=0xFFFFFFFF, records=b"r" * 24 * 3)
    path.write_bytes(path.read_bytes() + b"\0" * (100 - len(path.read_bytes())))
    assert len(path.read_bytes()) == 100
    assert load_code(tmp_path) == 2


@pytest.mark.parametrize("data", [b"", b"T", b"x" * (1 << 20)])
def test_header_without_end_byte(tmp_path, data):
    (tmp_path / "zorbel0.dat").write_bytes(data)
    assert load_code(tmp_path) == 2


@pytest.mark.parametrize("tail", [b"\x1a", b"\x1a\x04\x00", b"\x1a\x04\x00\x00\x00\x01"])
def test_file_ends_early(tmp_path, tail):
    (tmp_path / "zorbel0.dat").write_bytes(b"T" + tail)
    assert load_code(tmp_path) == 2


# --- build --------------------------------------------------------------------------------

@pytest.mark.parametrize("line,message", [
    ("example", "line 2: expected URL CATEGORY"),
    ("example x", "line 2: bad category: x"),
    ("example 0x100000000", "line 2: bad category"),
    ("example 1 port=65536", "line 2: bad port: port=65536"),
    ("example 1 sometimes", "line 2: unknown word: sometimes"),
    ("@ 1", "line 2: the URL has no key"),
])
def test_bad_line_writes_nothing(tmp_path, line, message):
    out = tmp_path / "zorbel0.dat"
    out.write_bytes(b"old")
    r = run("build", str(out), stdin="good.example/ 1\n" + line + "\nlater.example 2\n")
    assert r.returncode == 1
    assert message in r.stderr.decode()
    assert out.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["zorbel0.dat"]


def test_build_writes_records_as_given(tmp_path):
    out = build(tmp_path / "zorbel0.dat", "Example/A/ 0x10 port=8080 fixed\nb 7 prefix remove\n",
                "--title", "T", "--version", "1.2.3.4")
    data = out.read_bytes()
    header, rest = data.split(b"\x1a", 1)
    assert header == b"T\r\nVersion: 1.2.3.4\r\n"
    assert struct.unpack("<II", rest[:8]) == (4, 2)
    assert rest[8:32] == bytes.fromhex(md5("example/A")) + struct.pack("<IHBB", 16, 8080, 0, 1)
    assert rest[32:56] == bytes.fromhex(md5("b")) + struct.pack("<IHBB", 7, 0, 1, 0)
    assert os.stat(out).st_mode & 0o777 == 0o644


def test_usage_errors():
    assert run().returncode == 64
    assert run("frobnicate").returncode == 64
    assert run("build", "/tmp/x", "--title").returncode == 64
    assert run("build", "/tmp/x", "--title", "a\nb").returncode == 64
