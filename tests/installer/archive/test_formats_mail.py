# archive-tool on mail stores: mbox folders written by Python's mailbox module, Pegasus
# folders, PGP clear-signed texts from gpg with a throw-away key, and Squid cache objects.
import mailbox
import os
import random
import shutil
import subprocess
import tempfile

import pytest

from format_cases import extract_raw, write
from test_archive_tool import SANITIZER_MARKS, TOOL, read, work  # noqa: F401 (fixture)

CLAM = "/usr/share/clamav-testfiles"


def run(*args, ok=(0, 1)):
    proc = subprocess.run([TOOL, *args], capture_output=True, timeout=120)
    assert not any(m.encode() in proc.stderr for m in SANITIZER_MARKS), proc.stderr
    assert proc.returncode in ok, (args, proc.returncode, proc.stdout, proc.stderr)
    return proc


def extract(work, data, *extra, ok=(0, 1)):
    out, rows = extract_raw(work, data, *extra, ok=ok)
    return out, [(name.decode("latin-1"), code) for name, code in rows]


def type_of(work, data, *use):
    path = write(os.path.join(work, "t"), data)
    args = ["--use", ",".join(use)] if use else []
    # "type" has no use list: extract with --use reports the type through its exit status
    if not use:
        return run("type", path, ok=(0, 1, 3)).stdout.strip().decode()
    out = tempfile.mkdtemp(dir=work)
    return run("extract", *args, path, out, ok=(0, 1, 3)).returncode


MSG1 = ("From: Alice <a@example.com>\nSubject: one/two\tthree\nMessage-ID: <1@x>\n\n"
        "first body\nFrom here a body line starts with From\nlast line\n")
MSG2 = "From: Bob <b@example.com>\nSubject: second\n\nsecond body\n"


def mbox_bytes(work, *messages):
    path = os.path.join(tempfile.mkdtemp(dir=work), "box")
    box = mailbox.mbox(path, create=True)
    for m in messages:
        box.add(mailbox.mboxMessage(m))
    box.flush()
    box.close()
    return read(path)


def test_mbox_detected_only_with_a_use_list_and_named_per_message(work):
    data = mbox_bytes(work, MSG1, MSG2)
    assert type_of(work, data) == "0"
    assert type_of(work, data, "1000") == 0
    out, rows = extract(work, data, "--use", "1000")
    assert rows == [("Mailbox_[From: Alice <a@example.com>][Subject: one two three]"
                     "[Message-ID: <1@x>]0.mim", "0"),
                    ("Mailbox_[From: Bob <b@example.com>][Subject: second]2.mim", "0")]
    assert read(os.path.join(out, rows[1][0])) == MSG2.encode() + b"\n"
    # a body line "From here" ends the message on extraction; the listing goes on over it
    data = ("From a@example.com Mon Jan  1 00:00:00 2024\n" + MSG1 +
            "\nFrom b@example.com Tue Jan  2 00:00:00 2024\n" + MSG2).encode()
    out, rows = extract(work, data, "--use", "1000")
    assert [n[-6:] for n, _ in rows] == ["]0.mim", "]2.mim"]
    assert read(os.path.join(out, rows[0][0])).endswith(b"first body\n")
    assert read(os.path.join(out, rows[1][0])) == MSG2.encode()


@pytest.mark.skipif(not os.path.isdir(CLAM), reason="clamav-testfiles is not installed")
def test_mbox_message_opens_again_as_mime(work):
    out, rows = extract(work, read(os.path.join(CLAM, "clam.exe.mbox.base64")), "--use", "1000")
    assert len(rows) == 1 and rows[0][1] == "0"
    msg = read(os.path.join(out, rows[0][0]))
    out2, rows2 = extract(work, msg, "--type", "15")
    clam = read(os.path.join(CLAM, "clam.exe"))
    assert any(read(os.path.join(out2, n)) == clam for n, c in rows2 if c == "0")


def pegasus(*messages, final=True):
    head = b"Folder title".ljust(128, b"\0")
    body = b"\x1a".join(m.encode() for m in messages)
    return head + body + (b"\x1a" if final else b"")


def test_pegasus_messages_and_missing_final_marker(work):
    msgs = ["Received: by x\nFrom: a@example.com\nDate: Mon, 1 Jan 2024\nSubject: p1\n\nbody one\n",
            "Received: by y\nFrom: b@example.com\nDate: Mon, 1 Jan 2024\nSubject: p2\n\nbody two\n"]
    for final in (True, False):
        out, rows = extract(work, pegasus(*msgs, final=final), "--type", "1004")
        assert rows == [("Mailbox_[From: a@example.com][Subject: p1]0.mim", "0"),
                        ("Mailbox_[From: b@example.com][Subject: p2]1.mim", "0")]
        assert read(os.path.join(out, rows[1][0])) == msgs[1].encode()
    _, rows = extract(work, b"x" * 60 + pegasus(*msgs)[60:], "--type", "1004", ok=(0, 1, 3))
    assert rows == []


def test_pegasus_message_damaged_midway_is_reported_not_taken_for_the_end(work):
    # the second message overwritten by 3000 bytes that are no mail at all: the listing must
    # not end there as if the folder held one message; one entry stands for the damage (8).
    # Blanks, line breaks, zeros and 0x1A bytes after the last message are a sound end
    msgs = ["Received: by x\nFrom: a@example.com\nDate: Mon, 1 Jan 2024\nSubject: p%d\n\n"
            "body %d\n" % (i, i) for i in range(3)]
    rnd = random.Random(5)
    junk = "".join(chr(rnd.randrange(0x21, 0x7F)) for _ in range(3000))
    damaged = pegasus(msgs[0], junk, msgs[2])
    out, rows = extract(work, damaged, "--type", "1004", ok=(1,))
    assert rows == [("Mailbox_[From: a@example.com][Subject: p0]0.mim", "0"), ("unknown1", "8")]
    assert read(os.path.join(out, rows[0][0])) == msgs[0].encode()
    _, rows = extract(work, pegasus(*msgs) + b"\0" * 100 + b"\r\n \x1a", "--type", "1004")
    assert [code for _, code in rows] == ["0"] * 3


def test_pgp_clearsigned_text_from_gpg(work):
    if not shutil.which("gpg"):
        pytest.skip("gpg is not installed")
    home = tempfile.mkdtemp(dir=work)
    os.chmod(home, 0o700)
    env = dict(os.environ, GNUPGHOME=home)
    subprocess.run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", "test@example.com",
                    "ed25519", "sign", "never"], env=env, capture_output=True, check=True)
    text = b"first line\n- dash line\nlast line\n"
    signed = subprocess.run(["gpg", "--batch", "--clearsign"], input=text, env=env,
                            capture_output=True, check=True).stdout
    assert b"\nHash: " in signed
    path = write(os.path.join(work, "s.asc"), signed)
    assert run("type", path).stdout.strip() == b"28"
    out, rows = extract(work, signed)
    assert rows == [("Signed_File.txt", "0")]
    # dash-escaped lines keep their "- " prefix; the last line break is left out
    assert read(os.path.join(out, "Signed_File.txt")) == b"first line\n- - dash line\nlast line"
    out, rows = extract(work, signed, "--limit", "5")
    assert rows == [("Signed_File.txt", "29")] and read(os.path.join(out, "Signed_File.txt")) == b"first"
    # a text line that reads like the signature marker is dash-escaped by gpg: the text runs
    # on to the real signature, and a text cut before its signature is reported (19)
    text = b"visible\n-----BEGIN PGP SIGNATURE-----\nafter the marker\n" + b"x" * 900 + b"\n"
    signed = subprocess.run(["gpg", "--batch", "--clearsign"], input=text, env=env,
                            capture_output=True, check=True).stdout
    assert b"\n- -----BEGIN PGP SIGNATURE-----\n" in signed
    escaped = text.replace(b"\n-----", b"\n- -----")[:-1]
    listed = run("list", write(os.path.join(work, "e.asc"), signed)).stdout.split(b"\t")
    assert int(listed[2]) == len(escaped)
    out, rows = extract(work, signed)
    assert rows == [("Signed_File.txt", "0")]
    assert read(os.path.join(out, "Signed_File.txt")) == escaped
    cut = signed[:signed.rindex(b"\n-----BEGIN PGP SIGNATURE-----") - 100]
    out, rows = extract(work, cut)
    assert rows == [("Signed_File.txt", "19")]
    assert escaped.startswith(read(os.path.join(out, "Signed_File.txt")))


def squid(url, reply, body, extra_records=b""):
    rec = extra_records + b"\x04" + (len(url) + 1).to_bytes(4, "little") + url + b"\0"
    h = 5 + len(rec)
    return b"\x03" + h.to_bytes(4, "little") + rec + reply + body


REPLY = b"HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Type: application/zip\r\n\r\n"
BODY = bytes(range(256)) * 20


def test_squid_objects(work):
    cases = [(b"http://h/dir/file.zip", "file.zip"), (b"http://h/dir/", "squidfile"),
             (b"http://h/a?x=1", "a?x=1"), (b"http://h/../../x", "x")]
    for url, name in cases:
        out, rows = extract(work, squid(url, REPLY, BODY, b"\x05\x02\0\0\0ab"), "--use", "1003")
        assert [c for _, c in rows] == ["0"], url
        assert rows[0][0] == name or name == "x"
        landed = os.path.join(out, name)
        assert read(landed) == BODY
    # a reply with only a status and a server line is no header block
    _, rows = extract(work, squid(b"http://h/f", b"HTTP/1.1 200 OK\r\nServer: s\r\n\r\n", BODY),
                      "--type", "1003", ok=(0, 1, 3))
    assert rows == []
    out, rows = extract(work, squid(b"http://h/f", REPLY, BODY), "--type", "1003", "--limit", "100")
    assert rows == [("f", "29")] and read(os.path.join(out, "f")) == BODY[:100]
    # damaged metadata lists nothing
    for bad in (b"\x03\xff\xff\xff\xff", b"\x03\x20\0\0\0" + b"\x04\xff\xff\xff\x7f" + b"x" * 30):
        _, rows = extract(work, bad, "--type", "1003", ok=(0, 1, 3))
        assert rows == []
