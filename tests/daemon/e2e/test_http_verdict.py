# Verdicts on scanned downloads: the alert page, quarantine copy, INDEX line and alert mail
# of an infected file; how the Block* options decide on archive findings and scan errors;
# pages and mails from templates in TemplateDir, with values escaped in pages only.
import os
import re
import socket

import pytest

from harness import WAIT, Client, eicar, pattern_bytes, request_bytes, wait_until

RECIPIENT = "virus-admin@example.com"


@pytest.fixture
def closed_port():
    """A loopback port that refuses connections: bound for the test, never listening."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    yield s.getsockname()[1]
    s.close()


def quarantine_of(e2e):
    return os.path.join(e2e.directory, "quarantine")


def quarantined(e2e):
    """The quarantine copies (name -> bytes) and the INDEX lines."""
    d = quarantine_of(e2e)
    copies = {}
    for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
        if name != "INDEX":
            with open(os.path.join(d, name), "rb") as f:
                copies[name] = f.read()
    index = os.path.join(d, "INDEX")
    lines = []
    if os.path.exists(index):
        with open(index, "rb") as f:
            lines = f.read().decode("latin-1").split("\n")
        assert lines[-1] == "", "INDEX must end with a line end"
        lines = lines[:-1]
    return copies, lines


def split_page(raw):
    head, sep, body = raw.partition(b"\r\n\r\n")
    assert sep, raw[:300]
    return head.decode("latin-1"), body.decode("latin-1")


# ----------------------------------------------------------------------------------------
# An infected download: page, access line, quarantine, INDEX, one mail.

# body held in memory, or in a temporary file (bigger than MemoryCacheSize)
@pytest.mark.parametrize("padding", [0, 64 * 1024], ids=["in-memory", "in-file"])
def test_eicar_download_is_blocked_quarantined_and_mailed(e2e, origin, mailbox, padding):
    body = pattern_bytes(padding, seed=3) + eicar()
    origin.serve("/dl/eicar.com", body)
    palisar = e2e.start(MoveConcerningFilesTo=quarantine_of(e2e), EmailTo=RECIPIENT)
    url = origin.url("/dl/eicar.com")

    with Client(palisar.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", url))
        raw = c.read_to_close()
    head, page = split_page(raw)
    assert head.startswith("HTTP/1.0 403 Forbidden\r\n"), head
    assert b"EICAR-STANDARD" not in raw
    assert "<title>Quellor Alert!</title>" in page
    assert "Ormak Palisar ALERT" in page
    # The alert line, escaped: the object, " <<< ", name, type and description.
    alert = re.search(r"<b>(\S+ &lt;&lt;&lt; Eicar-Test-Signature ; virus ; [^<]*)</b>",
                      page)
    assert alert, page
    assert url in page

    lines = [t for lv, t in palisar.access_lines() if url in t]
    assert len(lines) == 1 and lines[0].endswith(" ; file blocked"), palisar.access_lines()
    assert palisar.log_matching(re.escape(url) + r".* ; file blocked$", "ALERT")

    copies, index = quarantined(e2e)
    assert list(copies.values()) == [body]
    name = list(copies)[0]
    assert re.fullmatch(r"kspl_qf_[A-Za-z0-9]{6}", name)
    assert index == ["%s/%s %s" % (quarantine_of(e2e), name, url)]
    palisar.wait_log(r"^file quarantined in %s/%s$" % (re.escape(quarantine_of(e2e)), name),
                     "INFO")

    mails = wait_until(mailbox, "the alert mail")
    assert len(mails) == 1, mails
    mail = mails[0]
    assert mail["args"] == ["-oi", RECIPIENT]
    text = mail["message"]
    assert text.startswith("To: %s\nSubject: Ormak Palisar Alert\n\n" % RECIPIENT), text
    assert "* * * * * * * * * * * * Ormak Palisar ALERT * * * * * * * * * * * * *\n" in text
    assert "Ormak Palisar has blocked the following response:\n" in text
    assert "Requested URL:   %s\n" % url in text
    assert "Client address:  127.0.0.1\n" in text
    assert "Server address:  127.0.0.1\n" in text
    # Mail text stays raw: the alert line as the scanner wrote it.
    assert re.search(r"\nALERT: \S+ <<< Eicar-Test-Signature ; virus ; ", text), text
    assert "Product version: 3.2.0.34\n" in text
    assert "Engine version:  8.3.64.2\n" in text
    assert "VDF version:     8.19.3.114\n" in text


def test_notification_process_sends_the_alert_mail(e2e, origin, mailbox):
    """With NotificationProcess on, the mail goes out through the daemon's notification
    process rather than the session thread; the process ends with the daemon."""
    origin.serve("/np/eicar.com", eicar())
    palisar = e2e.start(EmailTo=RECIPIENT, NotificationProcess="1")
    url = origin.url("/np/eicar.com")
    with Client(palisar.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", url))
        head, _ = split_page(c.read_to_close())
    assert head.startswith("HTTP/1.0 403 Forbidden\r\n"), head
    mails = wait_until(mailbox, "the alert mail")
    assert len(mails) == 1, mails
    assert mails[0]["args"] == ["-oi", RECIPIENT]
    assert "Requested URL:   %s\n" % url in mails[0]["message"]
    # The process that ran the mail removes the notice file once the mail program has
    # ended, which is after the mail was recorded.
    wait_until(lambda: not [n for n in palisar.temp_files() if "kspl_notify_" in n],
               "the notice file to go")


def test_infected_upload_is_quarantined_under_the_client_address(e2e, origin, mailbox):
    origin.serve("/upload", b"never asked")
    palisar = e2e.start(MoveConcerningFilesTo=quarantine_of(e2e), EmailTo=RECIPIENT)
    body = b"field=" + eicar()
    raw = palisar.exchange_raw(request_bytes("POST", origin.url("/upload"), body))
    head, page = split_page(raw)
    assert head.startswith("HTTP/1.0 403 Forbidden\r\n")
    assert "&lt;&lt;&lt; Eicar-Test-Signature ; virus ; " in page
    assert origin.requests == []

    copies, index = quarantined(e2e)
    assert list(copies.values()) == [body]
    assert index == ["%s/%s 127.0.0.1" % (quarantine_of(e2e), list(copies)[0])]
    mails = wait_until(mailbox, "the alert mail")
    assert len(mails) == 1
    assert "Ormak Palisar has blocked the following request:\n" in mails[0]["message"]


def test_without_quarantine_or_recipients_nothing_is_kept_or_mailed(e2e, origin, mailbox):
    origin.serve("/eicar.com", eicar())
    palisar = e2e.start()
    raw = palisar.exchange_raw(request_bytes("GET", origin.url("/eicar.com")))
    assert raw.startswith(b"HTTP/1.0 403 Forbidden\r\n")
    assert not os.path.exists(quarantine_of(e2e))
    assert mailbox() == []
    assert not palisar.log_matching(r"quarantine|notification mail")


# ----------------------------------------------------------------------------------------
# Block* options on the scanner's findings.

# The stand-in answers by the extension of the scanned file, which the proxy takes from
# the requested file name.
VERDICT_SCRIPT = """
scan *.enc
  send 200 ENCRYPTED
end
scan *.vol
  send 200 PARTIAL
end
scan *.uns
  send 200 UNSUPPORTED
end
scan *.sus
  send 200 SUSPICIOUS
end
scan *.rat
  send 200 HIT_MAX_RATIO
end
scan *.bmb
  send 200 ARCH_BOMB
end
scan *.err
  send 200 PROC_ERROR
end
scan *.mix
  send 200 ENCRYPTED UNSUPPORTED
end
scan *.inc
  send 200 INCOMPLETE
end
scan *.bad
  send 350 cannot read the archive
end
"""

ALL_ON = dict(BlockEncryptedArchive="yes", BlockPartialArchive="yes",
              BlockUnsupportedArchive="yes", BlockSuspiciousFile="yes",
              BlockArchiveBomb="yes", BlockOnError="yes")
ALL_OFF = {k: "no" for k in ALL_ON}
DEFAULTS = {}  # BlockEncryptedArchive and BlockPartialArchive off, the others on

# extension -> expected outcome under each option set: None passes the file, a text is
# the reason on the 403 block page, 500 is the error page of a failed scan.
VERDICTS = {
    "enc": {"defaults": None, "on": "encrypted archive", "off": None},
    "vol": {"defaults": None, "on": "multi volume archive", "off": None},
    "uns": {"defaults": "unsupported archive", "on": "unsupported archive", "off": None},
    "sus": {"defaults": "suspicious archive", "on": "suspicious archive", "off": None},
    "rat": {"defaults": "suspicious archive", "on": "suspicious archive", "off": None},
    "bmb": {"defaults": "potential archive bomb", "on": "potential archive bomb",
            "off": None},
    "err": {"defaults": "error processing archive", "on": "error processing archive",
            "off": None},
    # the first flag whose option blocks decides
    "mix": {"defaults": "unsupported archive", "on": "encrypted archive", "off": None},
    "inc": {"defaults": "incomplete archive file", "on": "incomplete archive file",
            "off": None},
    "bad": {"defaults": 500, "on": 500, "off": 500},
}
OPTION_SETS = {"defaults": DEFAULTS, "on": ALL_ON, "off": ALL_OFF}


@pytest.mark.parametrize("option_set", list(OPTION_SETS))
def test_block_options_decide_on_archive_findings(e2e, origin, mailbox, option_set):
    e2e.scanner_args = ["--script", _write(e2e, "verdict.script", VERDICT_SCRIPT)]
    body = b"PK\x03\x04 not really an archive " + pattern_bytes(300, seed=5)
    for ext in VERDICTS:
        origin.serve("/files/archive." + ext, body)
    e2e.expect_error(r"^failed to scan ")  # the scan error's own lines
    palisar = e2e.start(MoveConcerningFilesTo=quarantine_of(e2e), EmailTo=RECIPIENT,
                        **OPTION_SETS[option_set])

    blocked = []
    for ext, outcome in VERDICTS.items():
        expected = outcome[option_set]
        url = origin.url("/files/archive." + ext)
        with Client(palisar.port, timeout=WAIT) as c:
            c.send(request_bytes("GET", url))
            resp = c.response()
        page = resp.body.decode("latin-1")
        if expected is None:
            assert resp.status == 200 and resp.body == body, (ext, resp.start_line)
        elif expected == 500:
            assert resp.start_line == "HTTP/1.0 500 Internal Server Error", (ext, page)
            assert "<title>Error: 500 Internal Server Error</title>" in page
        else:
            assert resp.start_line == "HTTP/1.0 403 Forbidden", (ext, resp.start_line)
            assert "<title>Quellor Alert!</title>" in page
            assert "<b>BLOCKED</b>" in page
            assert "<p><b>%s</b></p>" % expected in page, (ext, page)
            assert url in page
            blocked.append((url, expected))

    copies, index = quarantined(e2e)
    assert len(copies) == len(blocked) and all(c == body for c in copies.values())
    assert sorted(l.split(" ", 1)[1] for l in index) == sorted(u for u, _ in blocked)

    # Mails are sent before the page goes out; the wait is only a bound.
    mails = mailbox()
    if blocked:
        mails = wait_until(lambda: (lambda m: m if len(m) >= len(blocked) else None)(
            mailbox()), "one mail per blocked file")
    assert len(mails) == len(blocked), mails
    for url, reason in blocked:
        texts = [m["message"] for m in mails if "Requested URL:   %s\n" % url in m["message"]]
        assert len(texts) == 1, (url, mails)
        text = texts[0]
        assert text.startswith("To: %s\nSubject: Ormak Palisar Notice\n\n" % RECIPIENT)
        assert "Ormak Palisar WARNING" in text
        assert "\nReason: %s\n" % reason in text, text


def _write(e2e, name, text):
    path = os.path.join(e2e.directory, name)
    with open(path, "w") as f:
        f.write(text)
    return path


# ----------------------------------------------------------------------------------------
# Templates in TemplateDir.

BLOCKED_TEMPLATE = ("<html><!-- own page -->%PRODUCT_NAME% is 100%% sure: "
                    "[%blocked_reason%] [%REQUESTED_URL%] [%NO_SUCH%PRODUCT_VERSION%] "
                    "[%DATA_DIRECTION%] [%SERVER_HOST%] [%unterminated</html>\n")

BLOCKED_MAIL_TEMPLATE = "Mail for %REQUESTED_URL%: %BLOCKED_REASON%, 50%% %NOPE%\n"

ERROR_TEMPLATE = "<html>%ERROR_CODE% %ERROR_REASON% at [%REQUESTED_URL%] %ERROR_DESC%</html>"


def test_custom_templates_replace_the_built_in_ones(e2e, origin, mailbox, closed_port):
    templates = os.path.join(e2e.directory, "templates")
    os.makedirs(templates)
    _write(e2e, "templates/blocked.html", BLOCKED_TEMPLATE)
    _write(e2e, "templates/blocked.mail", BLOCKED_MAIL_TEMPLATE)
    _write(e2e, "templates/error.html", ERROR_TEMPLATE)
    e2e.scanner_args = ["--script",
                        _write(e2e, "s.script", "scan *.enc\n  send 200 ENCRYPTED\nend\n")]
    path = '/x"<script>alert(1)</script>&.enc'
    origin.serve(path, b"sealed")
    palisar = e2e.start(TemplateDir=templates, BlockEncryptedArchive="yes",
                        EmailTo=RECIPIENT)
    url = origin.url(path)

    with Client(palisar.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", url))
        raw = c.read_to_close()
    head, page = split_page(raw)
    assert head.startswith("HTTP/1.0 403 Forbidden\r\n")
    escaped = url.replace("&", "&amp;").replace('"', "&quot;").replace(
        "<", "&lt;").replace(">", "&gt;")
    assert page == ("<html><!-- own page -->Ormak Palisar is 100%% sure: "
                    "[encrypted archive] [%s] [%%NO_SUCH3.2.0.34] [response] [N/A] "
                    "[%%unterminated</html>\n" % escaped), page
    assert "<script>" not in page

    mails = wait_until(mailbox, "the blocked mail")
    assert [m["message"] for m in mails] == [
        "To: %s\nSubject: Ormak Palisar Notice\n\n"
        "Mail for %s: encrypted archive, 50%% %%NOPE%%\n" % (RECIPIENT, url)]

    # The error page of an origin that cannot be reached comes from error.html too.
    closed = "http://127.0.0.1:%d/<b>gone</b>" % closed_port
    raw = palisar.exchange_raw(request_bytes("GET", closed))
    head, page = split_page(raw)
    assert head.startswith("HTTP/1.0 503 Service Unavailable\r\n"), head
    assert re.fullmatch(r"<html>503 Service Unavailable at "
                        r"\[http://127\.0\.0\.1:\d+/&lt;b&gt;gone&lt;/b&gt;\] [^<>]*</html>",
                        page), page


def test_built_in_error_page_escapes_the_url(e2e, closed_port):
    palisar = e2e.start()
    url = "http://127.0.0.1:%d/a?q=<script>alert('x')</script>" % closed_port
    raw = palisar.exchange_raw(request_bytes("GET", url))
    head, page = split_page(raw)
    assert head.startswith("HTTP/1.0 503 Service Unavailable\r\n"), head
    assert "<title>Error: 503 Service Unavailable</title>" in page
    assert "<script>" not in page
    assert "/a?q=&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;" in page, page
    assert "Generated by Ormak Palisar 3.2.0.34" in page
    assert len(raw) > 512
