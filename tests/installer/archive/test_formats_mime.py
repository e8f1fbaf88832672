# archive-tool on mail messages made by Python's email package and by mpack: the parts it
# extracts must be those munpack writes; names, encodings and limits as the reader defines.
import os
import subprocess
import tempfile
from email.message import EmailMessage

import pytest

from format_cases import extract_raw as extract, write
from test_archive_tool import TOOL, read, work  # noqa: F401 (fixture)

CLAM = "/usr/share/clamav-testfiles"
DATA = bytes((i * 13 + (i >> 3)) & 0xFF for i in range(6000))


def message(*parts, subject="test"):
    m = EmailMessage()
    m["From"], m["To"], m["Subject"] = "a@example.com", "b@example.com", subject
    m.set_content("The body.\n")
    for data, maintype, subtype, kw in parts:
        m.add_attachment(data, maintype=maintype, subtype=subtype, **kw)
    return bytes(m)


def raw(headers, body):
    return ("From: a@example.com\nTo: b@example.com\nSubject: s\nMIME-Version: 1.0\n" +
            headers + "\n\n" + body).encode("latin-1")


def test_single_parts_are_named_from_type_and_parameters(work):
    cases = [
        (raw("Content-Type: text/html", "<p>hi</p>\n"), [(b"file0.html", "0")], b"<p>hi</p>\n"),
        (raw("Content-Type: application/pdf; name=a.pdf", "%PDF\n"), [(b"a.pdf", "0")], b"%PDF\n"),
        (raw("Content-Type: application/octet-stream; name=\"x.bin\"\n"
             "Content-Transfer-Encoding: base64", "QQ==\nignored after the padding\n"),
         [(b"x.bin", "0")], b"A"),
    ]
    for data, expect, content in cases:
        out, rows = extract(work, data)
        assert rows == expect
        assert read(os.path.join(out, expect[0][0].decode())) == content
    # LF-only and CR LF mail are both recognised
    for data in (raw("Content-Type: text/plain", "x\n"),
                 raw("Content-Type: text/plain", "x\n").replace(b"\n", b"\r\n")):
        assert subprocess.run([TOOL, "type", write(os.path.join(work, "t.eml"), data)],
                              capture_output=True, text=True).stdout.strip() == "15"


def test_attachments_equal_what_munpack_writes(work):
    data = message((DATA, "application", "octet-stream", {"filename": "a.bin"}),
                   (b"second\nattachment = with = signs\n" * 20, "text", "plain",
                    {"filename": "qp.txt", "cte": "quoted-printable"}),
                   (DATA[:999], "image", "png", {"filename": "c.png"}))
    out, rows = extract(work, data)
    assert rows == [(b"file0.txt", "0"), (b"a.bin", "0"), (b"qp.txt", "0"), (b"c.png", "0")]
    mu = tempfile.mkdtemp(dir=work)
    subprocess.run(["munpack", "-q", "-C", mu, write(os.path.join(mu, "m.eml"), data)],
                   capture_output=True, check=True)
    for name in ("a.bin", "qp.txt", "c.png"):
        assert read(os.path.join(out, name)) == read(os.path.join(mu, name)), name


def test_mpack_message_extracts_the_file(work):
    src = write(os.path.join(work, "payload.bin"), DATA)
    msg = os.path.join(work, "mpack.eml")
    subprocess.run(["mpack", "-s", "subject", "-o", msg, src], capture_output=True, check=True)
    out, rows = extract(work, read(msg))
    assert (b"payload.bin", "0") in rows
    assert read(os.path.join(out, "payload.bin")) == DATA


B = "BOUNDARY"


def multipart(*parts, preamble="", epilogue=""):
    body = preamble
    for p in parts:
        body += "--%s\n%s" % (B, p)
    body += "--%s--\n%s" % (B, epilogue)
    return raw('Content-Type: multipart/mixed; boundary="%s"' % B, body)


def test_multipart_names_encodings_nesting_and_forwarded_mail(work):
    nested = ("Content-Type: multipart/alternative; boundary=\"inner\"\n\n--inner\n"
              "Content-Type: text/plain\n\nplain\n--inner--\n")
    forwarded = ("Content-Type: text/plain\n\nSee below.\n\n"
                 "From: c@example.com\nTo: d@example.com\nSubject: fwd\nMIME-Version: 1.0\n"
                 "Content-Type: application/octet-stream; name=inner.bin\n\ninner data\n")
    data = multipart(
        "Content-Type: application/octet-stream\nContent-Disposition: attachment; "
        "filename==?iso-8859-1?Q?=E4b.txt?=\n\nq-named\n",
        "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n"
        "Content-Disposition: attachment; filename=qp.txt\n\nabc=\n",
        nested,
        "Content-Type: application/octet-stream; name=\"=?utf-8?B?YmFzZS50eHQ=?=\"\n"
        "Content-Transfer-Encoding: x-uue\n\nbegin 644 x\n#86)C\n`\nend\n",
        forwarded)
    out, rows = extract(work, data)
    assert rows == [(b"\xe4b.txt", "0"), (b"qp.txt", "0"), (b"file2.mim", "0"),
                    (b"base.txt", "0"), (b"file4.mim", "0"), (b"inner.bin", "0")]
    assert read(os.path.join(out.encode(), b"\xe4b.txt")) == b"q-named\n"
    assert read(os.path.join(out, "qp.txt")) == b"abc"
    assert read(os.path.join(out, "file2.mim")).startswith(b"Content-Type: multipart/alternative")
    assert read(os.path.join(out, "file2.mim")).endswith(b"--inner--\n")
    assert read(os.path.join(out, "base.txt")) == b"abc"
    assert read(os.path.join(out, "file4.mim")) == b"See below.\n\n"
    assert read(os.path.join(out, "inner.bin")) == b"inner data\n"


@pytest.mark.parametrize("param,landed", [
    ('filename="../../x"', "x"), ('filename="/abs/x"', "abs/x"),
    ("filename==?utf-8?Q?..=2F..=2Fy?=", "y"), ('filename="C:\\\\t\\\\x"', "t/x")])
def test_hostile_part_names_stay_below(work, param, landed):
    data = multipart("Content-Type: application/octet-stream\n"
                     "Content-Disposition: attachment; %s\n\npayload\n" % param)
    out, rows = extract(work, data)
    assert [code for _, code in rows] == ["0"]
    # unencoded data run up to the boundary line, the line break before it included
    assert read(os.path.join(out, landed)) == b"payload\n"
    assert not os.path.exists(os.path.join(work, "x")) and not os.path.exists("/abs/x")


def test_limit_and_damage(work):
    data = message((DATA, "application", "octet-stream", {"filename": "a.bin"}),
                   (DATA, "application", "octet-stream", {"filename": "q.bin",
                                                          "cte": "quoted-printable"}))
    out, rows = extract(work, data, "--limit", "1000")
    assert rows[1:] == [(b"a.bin", "29"), (b"q.bin", "29")]
    assert read(os.path.join(out, "a.bin")) == DATA[:1000]
    assert read(os.path.join(out, "q.bin")) == DATA[:1000]
    # cut anywhere, the message still ends with codes
    for cut in (100, 700, len(data) // 2, len(data) - 10):
        extract(work, data[:cut], ok=(0, 1, 3))
    # uuencoded data without "end" is cut short
    _, rows = extract(work, multipart("Content-Type: application/octet-stream; name=u\n"
                                      "Content-Transfer-Encoding: x-uue\n\nbegin 644 u\n#86)C\n"))
    assert rows == [(b"u", "19")]


CUT_PARTS = [  # (last part, what it holds, its name)
    ("Content-Type: application/octet-stream; name=r.bin\n\nraw data\nmore\n",
     b"raw data\nmore\n", b"r.bin"),
    ("Content-Type: application/octet-stream; name=a.bin\nContent-Transfer-Encoding: base64\n\n"
     "QUJDREVG\nR0hJ\n", b"ABCDEFGHI", b"a.bin"),
    ("Content-Type: application/octet-stream; name=p.bin\nContent-Transfer-Encoding: base64\n\n"
     "QUI=\n", b"AB", b"p.bin"),
    ("Content-Type: text/plain; name=q.txt\nContent-Transfer-Encoding: quoted-printable\n\n"
     "abc=3D\ndef=\n", b"abc=\ndef", b"q.txt"),
    ("Content-Type: application/octet-stream; name=u\nContent-Transfer-Encoding: x-uue\n\n"
     "begin 644 u\n#86)C\n`\nend\n", b"abc", b"u"),
    ("Content-Type: multipart/alternative; boundary=\"in\"\n\n--in\nContent-Type: text/plain\n\n"
     "x\n--in--\n", None, b"file1.mim"),
]


@pytest.mark.parametrize("part,content,name", CUT_PARTS)
def test_a_multipart_message_cut_before_its_closing_boundary_reports_its_last_part(
        work, part, content, name):
    # Python's email package reads the same cut message with a missing closing boundary
    # defect; the last part is extracted as far as it goes, and reported as cut (19)
    first = "Content-Type: text/plain\n\nfirst\n"
    whole = multipart(first, part)
    cut = whole[:whole.rindex(b"--%s--" % B.encode())]
    from email import message_from_bytes
    assert any(type(d).__name__ == "CloseBoundaryNotFoundDefect"
               for d in message_from_bytes(cut).defects)
    for data, code in ((whole, "0"), (cut, "19")):
        out, rows = extract(work, data)
        assert rows == [(b"file0.txt", "0"), (name, code)], (data, rows)
        if content is not None:
            assert read(os.path.join(out.encode(), name)) == content
    # a message without parts runs to its end
    out, rows = extract(work, raw("Content-Type: application/octet-stream; name=s.bin", "s\n"))
    assert rows == [(b"s.bin", "0")] and read(os.path.join(out, "s.bin")) == b"s\n"


@pytest.mark.skipif(not os.path.isdir(CLAM), reason="clamav-testfiles is not installed")
def test_clamav_mail_yields_clam_exe(work):
    out, rows = extract(work, read(os.path.join(CLAM, "clam.mail")), "--type", "15")
    clam = read(os.path.join(CLAM, "clam.exe"))
    assert any(read(os.path.join(out.encode(), n)) == clam for n, c in rows if c == "0"), rows
