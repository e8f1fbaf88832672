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


def test_pst_of_the_64_bit_layout_lists_nothing_and_version_15_is_read(work):
    m, _ = mailbox()
    data = bytearray(m.write())
    data[10] = 23
    out, rows = extract(work, write(os.path.join(work, "unicode.pst"), bytes(data)))
    assert rows == []
    data[10] = 15
    out, rows = extract(work, write(os.path.join(work, "v15.pst"), bytes(data)))
    assert [r[3] for r in rows] == NAMES


def many_messages():
    """A mailbox whose node B-tree has two leaves below its root: the first holds the store,
    the folders and 27 messages, the second the 13 others."""
    m = pst_builder.Mailbox()
    inbox = m.folder("Inbox")
    for i in range(40):
        m.message(inbox, subject="m%d" % i, body="body %d" % i)
    return m.write()


def page_at(data, header_field, child=None):
    """The position of a B-tree's root page (its header field at 188 or 196), or of the root's
    child number child."""
    root = struct.unpack_from("<I", data, header_field)[0]
    return root if child is None else struct.unpack_from("<I", data, root + 12 * child + 8)[0]


def pst_damage_cases():
    data = many_messages()
    nodes, blocks = 188, 196
    leaf = page_at(data, nodes, 1)

    def patched(at, value, fmt="<B"):
        b = bytearray(data)
        struct.pack_into(fmt, b, at, value)
        return bytes(b)

    root = page_at(data, nodes)
    return {
        # (file, entries listed before the damage, the code of the entry standing for it)
        "sound": (data, 40, None),
        "leaf of the block tree's type": (patched(leaf + 500, 0x80), 27, "11"),
        "type repeat differs": (patched(leaf + 501, 0x80), 27, "11"),
        "count beyond what the page holds": (patched(leaf + 496, 0x2020, "<H"), 27, "11"),
        "count above its maximum": (patched(leaf + 497, 12), 27, "11"),
        "child beyond the file": (patched(root + 12 + 8, len(data) + 4096, "<I"), 27, "8"),
        "child is the root itself": (patched(root + 12 + 8, root, "<I"), 27, "11"),
        "node tree root of another type": (patched(root + 500, 0x80), 0, "11"),
        "block tree root of another type":
            (patched(page_at(data, blocks) + 500, 0x81), 0, "11"),
        "header cut short": (data[:300], 0, "8"),
    }


@pytest.mark.parametrize("case", sorted(pst_damage_cases()))
def test_pst_damaged_btree_page_is_reported_after_what_was_read(work, case):
    # a damaged B-tree page loses what lies below it: the messages read before the damage
    # are listed and extract, then one entry stands for the loss and fails with the
    # damage's code (never an empty or short listing that passes for a whole mailbox)
    data, before, code = pst_damage_cases()[case]
    out, rows = extract(work, write(os.path.join(work, "d.pst"), data), ok=(1,) if code else (0,))
    assert [r[4] for r in rows[:before]] == ["0"] * before
    assert [(r[3], r[4]) for r in rows[before:]] == ([("unknown%d" % before, code)] if code else [])
    if before:
        assert read(os.path.join(out, rows[26][3])) == b"body 26"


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
