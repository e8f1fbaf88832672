# archive-tool on Outlook personal folder files written by pst_builder.py (nothing in Debian
# creates them) and checked with readpst: entry names, bodies and attachments, message
# classes, the compressible encryption, data trees, the size limit, hostile subjects and
# damaged files.
import email
import os
import random
import struct
import subprocess

import pytest

from format_cases import extract_rows, write
from test_archive_tool import read, run_tool, work  # noqa: F401 (fixture)
import pst_builder

PLAIN = "plain body text\nsecond line\n"
HTML = "<html><body><p>html body</p></body></html>"
DOC = bytes(random.Random(1).getrandbits(8) for _ in range(5000))
PDF = b"%PDF-1.4\n" + bytes(range(256)) * 20
NAMES = ["Mailbox_[Folder:Inbox][Subject:S][From:F]0.txt",
         "Mailbox_[Folder:Inbox][Subject:S][From:F]1.html",
         "Mailbox_[Folder:Inbox][Subject:S][From:F]2.a.doc",
         "Mailbox_[Folder:Inbox][Subject:S][From:F]3.b.pdf"]


def mailbox(crypt=0, chunk=pst_builder.BLOCK_MAX):
    m = pst_builder.Mailbox(crypt, chunk)
    inbox = m.folder("Inbox")
    m.message(inbox, subject="S", sender="F", body=PLAIN, html=HTML,
              attachments=[("a.doc", None, DOC), ("B~1.PDF", "b.pdf", PDF)])
    return m, inbox


def extract(work, path, *extra, ok=(0, 1)):
    return extract_rows(work, path, "--use", "1005", *extra, ok=ok)


def readpst(work, path):
    """readpst's message files and attachments of the Inbox: ({name: bytes}, [messages])."""
    out = os.path.join(work, "readpst-" + os.path.basename(path))
    os.makedirs(out)
    subprocess.run(["readpst", "-S", "-D", "-o", out, path], capture_output=True, check=True)
    files = {}
    for folder, _, names in os.walk(out):
        for n in names:
            files[n] = read(os.path.join(folder, n))
    messages = [email.message_from_bytes(v) for k, v in sorted(files.items()) if k.isdigit()]
    return files, messages


def part(message, ctype):
    for p in message.walk():
        if p.get_content_type() == ctype:
            return p.get_payload(decode=True)
    return None


@pytest.mark.parametrize("crypt", [0, 1])
def test_pst_entries_carry_what_readpst_shows(work, crypt):
    m, _ = mailbox(crypt)
    path = write(os.path.join(work, "mail%d.pst" % crypt), m.write())
    out, rows = extract(work, path)
    assert [r[3] for r in rows] == NAMES
    assert [r[4] for r in rows] == ["0"] * 4
    files, messages = readpst(work, path)
    assert len(messages) == 1
    assert read(os.path.join(out, NAMES[0])).decode().strip() == \
        part(messages[0], "text/plain").decode().strip() == PLAIN.strip()
    assert read(os.path.join(out, NAMES[1])).decode() == \
        part(messages[0], "text/html").decode().strip() == HTML
    assert read(os.path.join(out, NAMES[2])) == files["1-a.doc"] == DOC
    assert read(os.path.join(out, NAMES[3])) == files["1-b.pdf"] == PDF


def test_pst_detected_only_when_asked_for(work):
    m, _ = mailbox()
    path = write(os.path.join(work, "m.pst"), m.write())
    assert run_tool("type", path).stdout.strip() == "0"
    run_tool("extract", path, work, ok=(3,))
    out, rows = extract(work, path)
    assert len(rows) == 4


def test_pst_message_classes_names_and_places(work):
    m, inbox = mailbox()
    m.message(inbox, subject="appointment", body="no", cls="IPM.Appointment")
    m.message(inbox, subject="signed", sender="x@y", body="smime body", cls="IPM.Note.SMIME")
    m.message(inbox, subject="a/b\\c\td", body="odd subject")
    m.message(pst_builder.NID_ROOT, body="nowhere")
    m.message(inbox, subject="old", body="topic", extra=[(0x0070, pst_builder.PT_STRING8, "new")])
    path = write(os.path.join(work, "classes.pst"), m.write())
    out, rows = extract(work, path)
    names = [r[3] for r in rows]
    assert names[4:] == ["Mailbox_[Folder:Inbox][Subject:signed][From:x@y]4.txt",
                         "Mailbox_[Folder:Inbox][Subject:a b c d]5.txt",
                         "Mailbox_6.txt",
                         "Mailbox_[Folder:Inbox][Subject:new]7.txt"]
    assert read(os.path.join(out, names[4])) == b"smime body"
    assert read(os.path.join(out, names[6])) == b"nowhere"
    assert not any("appointment" in n for n in names)


def test_pst_data_tree_of_many_blocks_and_the_limit(work):
    big = b"".join(b"line %05d of a long body\n" % i for i in range(3000))
    m = pst_builder.Mailbox(1, chunk=200)
    inbox = m.folder("Inbox")
    m.message(inbox, subject="big", sender="F", body=big, attachments=[("big.bin", None, big[::-1])])
    path = write(os.path.join(work, "big.pst"), m.write())
    out, rows = extract(work, path)
    assert [r[4] for r in rows] == ["0", "0"]
    assert len(big) // 200 > 255
    assert read(os.path.join(out, rows[0][3])) == big
    assert read(os.path.join(out, rows[1][3])) == big[::-1]
    files, messages = readpst(work, path)
    assert files["1-big.bin"] == big[::-1]
    out, rows = extract(work, path, "--limit", "1000")
    assert [r[4] for r in rows] == ["29", "29"]
    assert read(os.path.join(out, rows[0][3])) == big[:1000]


def test_pst_structures_that_list_nothing(work):
    m, _ = mailbox()
    data = bytearray(m.write())
    cases = {}
    unicode = bytearray(data)
    unicode[10] = 23
    cases["unicode"] = unicode
    # a block B-tree whose root page names itself as its child
    loop = bytearray(data)
    at = len(loop)
    page = struct.pack("<III", 4, 0x999, at) + b"\0" * 484 + bytes([1, 41, 12, 1, 0x80, 0x80]) + \
        b"\0" * 10
    loop += page + b"\0" * 512
    struct.pack_into("<I", loop, 196, at)
    cases["loop"] = loop
    too_many = bytearray(data)
    bbt = struct.unpack_from("<I", too_many, 196)[0]
    too_many[bbt + 496] = 200
    cases["count"] = too_many
    for name, content in cases.items():
        out, rows = extract(work, write(os.path.join(work, name + ".pst"), bytes(content)))
        assert rows == [], name


def test_pst_damage_ends_with_codes(work):
    m, _ = mailbox(1)
    data = m.write()
    rnd = random.Random(9)
    for i in range(40):
        damaged = bytearray(data)
        for _ in range(12):
            damaged[rnd.randrange(512, len(damaged))] = rnd.randrange(256)
        extract(work, write(os.path.join(work, "d%d.pst" % i), bytes(damaged)), ok=(0, 1, 3))
    for cut in (100, 600, len(data) // 2, len(data) - 600):
        extract(work, write(os.path.join(work, "c%d.pst" % cut), data[:cut]), ok=(0, 1, 3))
