"""Drives the catalogue tool ksrc through its command line: build, check, embed, format."""
import os
import shutil
import struct
import subprocess
import tempfile
import zlib

import pytest

KSRC = os.environ["KSRC"]
PROGRAM = os.environ["KSRC_PROGRAM"]  # a test program carrying both catalogues
CAT_EN = os.environ["KSRC_CATALOGUE_EN"]
CAT_DE = os.environ["KSRC_CATALOGUE_DE"]
CC = os.environ.get("CC", "cc")

EN = (
    "# fixture\n"
    "1\tcopying {1} to {2}\n"
    "2\tchar [{1}] int [{2}] uint [{3}] long [{4}] ulong [{5}] str [{6}]\n"
    "3\t\n"
    "7\tGr\u00f6\u00dfe {1}\n"
)
DE = (
    "1\t{2}: Kopie von {1}\n"
    "2\tZeichen [{1}] int [{2}] uint [{3}] long [{4}] ulong [{5}] str [{6}]\n"
    "3\t\n"
    "7\tGr\u00f6\u00dfe {1}\n"
)


@pytest.fixture
def tmp():
    path = tempfile.mkdtemp(prefix="ksrc.")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def ksrc(*args, lang=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
    if lang is not None:
        env["LANG"] = lang
    return subprocess.run([KSRC, *args], capture_output=True, env=env, timeout=60)


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def build(tmp, name, text):
    src = write(os.path.join(tmp, name + ".txt"), text)
    out = os.path.join(tmp, name + ".ksr")
    r = ksrc("build", src, out)
    assert r.returncode == 0, r.stderr
    return out


def inflate_image(path):
    with open(path, "rb") as f:
        img = f.read()
    magic, version, highest, off, csize, usize = struct.unpack_from("<4sIIIII", img)
    assert img[24:36] == bytes(12)
    body = zlib.decompress(img[off:off + csize])
    assert len(body) == usize and off + csize == len(img)
    return magic, version, highest, off, body


def test_build_writes_slots_texts_and_insertion_records(tmp):
    out = build(tmp, "m", "5\tab {2}c{1}\\{\\\\\\t\\n\n2\t\n9\t{1}{1}\n")
    magic, version, highest, off, body = inflate_image(out)
    assert (magic, version, highest, off) == (b"\0KSR", 2, 9, 36)
    slots = [struct.unpack_from("<IIII", body, i * 16) for i in range(10)]
    assert [s[0] == 0 for s in slots] == [True, True, False, True, True, False,
                                           True, True, True, False]
    # Entries follow the table in id order: id 2 (empty), id 5, id 9.
    assert slots[2] == (160, 0, 0, 0)
    assert body[160:164] == bytes(4)
    text5 = b"ab c{\\\t\n"
    assert slots[5] == (164, len(text5), len(text5), 2)
    e = 164 + len(text5)
    assert body[164:e] == text5
    assert struct.unpack_from("<IIIII", body, e) == (2, 3, 1, 4, 0)
    e9 = e + 20
    assert slots[9] == (e9, 0, 0, 2)
    assert struct.unpack_from("<IIIII", body, e9) == (1, 0, 1, 0, 0)
    assert len(body) == e9 + 20


@pytest.mark.parametrize("source,line,words", [
    ("1\ta\n1\tb\n", 2, "duplicate id 1"),
    ("x1\ta\n", 1, "not a number"),
    ("# c\n\n-1\ta\n", 3, "not a number"),
    ("12 a\n", 1, "<TAB>"),
    ("1\ta {x}\n", 1, "malformed placeholder"),
    ("1\ta {}\n", 1, "malformed placeholder"),
    ("1\ta {1\n", 1, "malformed placeholder"),
    ("1\ta {0}\n", 1, "out of range"),
    ("1\ta \\q\n", 1, "unknown escape"),
    ("1\ta \\\n", 1, "backslash at the end"),
    ("2\tok\n1\t\xff\n", 2, "UTF-8"),
    ("1000000\ta\n", 1, "above the largest id"),
])
def test_build_rejects_malformed_sources_with_file_and_line(tmp, source, line, words):
    src = os.path.join(tmp, "bad.txt")
    with open(src, "wb") as f:
        f.write(source.encode("latin-1"))
    out = os.path.join(tmp, "bad.ksr")
    with open(out, "wb") as f:
        f.write(b"old")
    r = ksrc("build", src, out)
    assert r.returncode == 1
    err = r.stderr.decode()
    assert f"{src}:{line}:" in err and words in err, err
    # A failed build leaves the old output and no temporary file behind.
    with open(out, "rb") as f:
        assert f.read() == b"old"
    assert sorted(os.listdir(tmp)) == ["bad.ksr", "bad.txt"]


@pytest.mark.parametrize("de,words", [
    (None, None),
    ("1\t{2}: Kopie von {1}\n3\tx\n", "id 7: only in"),
    ("1\t{2}: Kopie von {1}\n3\tx\n7\ty {1}\n8\tz\n", "id 8: only in"),
    ("1\tKopie von {1}\n3\tx\n7\ty {1}\n", "id 1: highest parameter 2 in"),
    ("1\t{2}: Kopie {3} von {1}\n3\tx\n7\ty {1}\n", "id 1: highest parameter 2 in"),
    ("1\t{2}: Kopie\n3\tx\n7\ty {1}\n", "id 1: parameters {1,2} in"),
])
def test_check_lists_differences_in_ids_and_parameters(tmp, de, words):
    en = write(os.path.join(tmp, "en.txt"), "1\tcopying {1} to {2}\n3\tx\n7\ty {1}\n")
    de_path = write(os.path.join(tmp, "de.txt"),
                    de if de is not None else "1\t{2}: Kopie von {1} ({1})\n3\t\n7\t{1}\n")
    r = ksrc("check", en, de_path)
    if words is None:
        assert r.returncode == 0, r.stderr
    else:
        assert r.returncode == 1
        assert words in r.stderr.decode(), r.stderr


def test_check_of_the_shipped_sources_passes():
    r = ksrc("check", os.environ["KSRC_MESSAGES_EN"], os.environ["KSRC_MESSAGES_DE"])
    assert r.returncode == 0, r.stderr


def test_embedded_catalogue_is_found_in_a_linked_program(tmp):
    cat = build(tmp, "fixture_de", DE)
    gen = os.path.join(tmp, "embed.c")
    r = ksrc("embed", "fixture_de.ksr", cat, gen)
    assert r.returncode == 0, r.stderr
    main = write(os.path.join(tmp, "main.c"), "int main(void) { return 0; }\n")
    prog = os.path.join(tmp, "prog")
    # With section garbage collection the data survives only through its "used" mark
    # and being an object of the program.
    subprocess.run([CC, "-O2", "-Wall", "-Wextra", "-Werror", "-ffunction-sections",
                    "-fdata-sections", "-Wl,--gc-sections", "-o", prog, main, gen],
                   check=True)
    r = ksrc("format", prog, "fixture_de.ksr", "1", "6:/a", "6:/b", lang="C.UTF-8")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"/b: Kopie von /a\n"
    r = ksrc("embed", "x.ksr", gen, os.path.join(tmp, "x.c"))
    assert r.returncode == 1 and b"not a KSR catalogue" in r.stderr


FORMAT_ARGS = ["4:c", "1:-5", "8:4000000000", "2:-9000000000", "3:18446744073709551615",
               "6:s p"]


@pytest.mark.parametrize("lang,which,msg_id,args,out", [
    ("C", "en", 2, FORMAT_ARGS,
     b"char [c] int [-5] uint [4000000000] long [-9000000000] "
     b"ulong [18446744073709551615] str [s p]\n"),
    ("C.UTF-8", "de", 1, ["6:/a", "6:/b"], b"/b: Kopie von /a\n"),
    ("C.UTF-8", "en", 1, ["6:/a", "6:/b"], b"copying /a to /b\n"),
    ("C.UTF-8", "de", 7, ["6:x"], "Gr\u00f6\u00dfe x\n".encode()),
    ("C.UTF-8", "en", 3, [], b"\n"),
    ("C.UTF-8", "en", 7, ["6:"], "Gr\u00f6\u00dfe \n".encode()),
])
def test_format_renders_fixture_texts(tmp, lang, which, msg_id, args, out):
    cat = build(tmp, "fixture_" + which, EN if which == "en" else DE)
    r = ksrc("format", cat, "fixture_" + which + ".ksr", str(msg_id), *args, lang=lang)
    assert r.returncode == 0, r.stderr
    assert r.stdout == out


def test_format_transliterates_for_an_ascii_locale(tmp):
    cat = build(tmp, "fixture_de", DE)
    r = ksrc("format", cat, "fixture_de.ksr", "7", "6:x", lang="C")
    assert r.returncode == 0, r.stderr
    text = r.stdout
    assert all(b < 0x80 for b in text), text
    assert text.startswith(b"Gr") and text.endswith(b"e x\n") and len(text) >= 8


@pytest.mark.parametrize("lang", ["C", "C.UTF-8"])
def test_format_of_the_shipped_english_catalogue(lang):
    r = ksrc("format", CAT_EN, "resource_en.ksr", "21", "6:/x", lang=lang)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"error: path too long (/x)\n"


def test_format_of_the_german_catalogue_embedded_in_a_program():
    r = ksrc("format", PROGRAM, "resource_de.ksr", "21", "6:/x", lang="C")
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith(b"/x)\n") and r.stdout != b"error: path too long (/x)\n"
    assert all(b < 0x80 for b in r.stdout)
    plain = ksrc("format", CAT_DE, "resource_de.ksr", "21", "6:/x", lang="C")
    assert plain.stdout == r.stdout


@pytest.mark.parametrize("args,code,stdout", [
    ([CAT_EN, "resource_en.ksr", "100370"], "-4", b""),
    ([CAT_EN, "resource_en.ksr", "50"], "-4", b""),
    ([CAT_EN, "resource_en.ksr", "21"], "-6", b"error: path too long ()\n"),
    ([CAT_EN, "resource_en.ksr", "21", "6:/x", "1:2"], "-6", b"error: path too long (/x)\n"),
    ([CAT_EN, "resource_en.ksr", "21", "5:0"], "-5", b""),
    (["/nonexistent/file", "resource_en.ksr", "21"], "-2", b""),
    ([KSRC + ".none", "resource_en.ksr", "21"], "-2", b""),
])
def test_format_reports_the_library_result(args, code, stdout):
    r = ksrc("format", *args, lang="C")
    assert r.returncode == 1
    assert code in r.stderr.decode(), r.stderr
    assert r.stdout == stdout


def test_format_of_a_file_without_the_catalogue_fails():
    r = ksrc("format", KSRC, "resource_en.ksr", "21", "6:/x", lang="C")
    assert r.returncode == 1 and b"-3" in r.stderr


@pytest.mark.parametrize("args", [
    [],
    ["frobnicate"],
    ["build", "only-one"],
    ["check", "a"],
    ["embed", "n", "in"],
    ["format", CAT_EN, "resource_en.ksr"],
    ["format", CAT_EN, "resource_en.ksr", "x21"],
    ["format", CAT_EN, "resource_en.ksr", "21", "/x"],
    ["format", CAT_EN, "resource_en.ksr", "21", "1:abc"],
    ["format", CAT_EN, "resource_en.ksr", "21", "4:ab"],
    ["format", CAT_EN, "resource_en.ksr", "21", "8:-1"],
])
def test_bad_usage_exits_2(args):
    r = ksrc(*args)
    assert r.returncode == 2
    assert b"usage:" in r.stderr
