# Control bytes from the wire (a terminal escape, a bell, a backspace) never reach the
# log file raw: requests carrying them in a head are refused (HTTP, ICAP), and every log
# and access line writes the others as "\xHH" (FTP commands, origins' status lines).
# So do C1 controls, line separators and bytes that are no character of the log's
# character set (the locale's), in log lines and in mails alike; traps carry them as
# the octet strings they are.
# Lines logged while the daemon has no descriptor free still reach the log file.
import os
import re
import socket
import subprocess

import pytest

from harness import (WAIT, Client, eicar, icap_request, read_text, request_bytes,
                     require_test_seams, wait_until)
from test_resource_exhaustion import OUT_OF_DESCRIPTORS, limit_free, restore_limit

# ESC "[2J" clears a terminal, BEL rings it, BS and DEL rub out what a reader sees.
HOSTILE = "\x1b[2J\x07\x08\x7f"
SHOWN = r"\x1b[2J\x07\x08\x7f"
CONTROLS = re.compile(rb"[\x00-\x09\x0b\x0c\x0e-\x1f\x7f]")


def raw_log(daemon):
    with open(daemon.options["LogFile"], "rb") as f:
        return f.read()


def assert_escaped(daemon, marker):
    """The line with marker arrives, shows the hostile bytes escaped, and the file holds
    no control byte other than line ends."""
    wait_until(lambda: marker in read_text(daemon.options["LogFile"]), "line with " + marker)
    text = raw_log(daemon)
    assert CONTROLS.search(text) is None, CONTROLS.search(text)
    lines = [l for l in text.decode("latin-1").splitlines() if marker in l]
    assert any(SHOWN in l for l in lines), lines


def get_plain_head():
    return b"GET http://h/f HTTP/1.1\r\nHost: h\r\n\r\n"


def test_icap_values_with_control_bytes_are_refused_and_never_logged_raw(e2e):
    daemon = e2e.start(ICAPPort="free")
    req = ("GET http://h/f HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 10.9.9.9%s\r\n\r\n"
           % HOSTILE).encode("latin-1")
    res = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"
    hostile_client = ["X-Client-IP: 10.0.0.1" + HOSTILE, "X-Server-IP: 10.0.0.2" + HOSTILE]
    # Refused like the HTTP proxy's requests: in the ICAP head with ICAP 400, in an
    # encapsulated request head with the HTTP error page 400 in place of the message.
    for headers, req_head in ((hostile_client, get_plain_head()), ([], req)):
        data = icap_request("RESPMOD", "icap://127.0.0.1:%d/x" % daemon.icap_port,
                            headers=headers, req_head=req_head, res_head=res, body=b"ok")
        with daemon.icap() as c:
            c.send(data)
            answer = c.answer()
            if headers:
                assert answer.status == 400
            else:
                assert answer.status == 200
                assert answer.heads["res-hdr"].startswith(b"HTTP/1.0 400 Bad Request\r\n")
    # A later request is logged, and nothing before it reached the log raw.
    with daemon.icap() as c:
        c.send(icap_request("RESPMOD", "icap://127.0.0.1:%d/x" % daemon.icap_port,
                            req_head=get_plain_head(), res_head=res, body=b"ok"))
        assert c.answer().status == 200
    daemon.wait_log("ICAP request from 127\\.0\\.0\\.1 : RESPMOD")
    text = raw_log(daemon)
    assert CONTROLS.search(text) is None, CONTROLS.search(text)


def test_ftp_command_lines_are_escaped(e2e):
    daemon = e2e.start(FTPPort="free")
    with daemon.ftp() as ctl:
        ctl.reply()
        reply = ctl.command("USER bob%s" % HOSTILE)
        assert reply[-1].startswith("501 ")
    assert_escaped(daemon, "USER bob")


def test_http_request_and_response_values_are_escaped(e2e, origin):
    def hostile_reason(conn, req):
        conn.send(("HTTP/1.1 200 OK%s\r\nContent-Length: 2\r\n\r\nok"
                   % HOSTILE).encode("latin-1"))
        return True
    origin.route("/f", hostile_reason)
    daemon = e2e.start()
    # Refused at once (400): the proxy takes no control byte in a request field.
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Forwarded-For: 10.7.7.7%s\r\n"
               "\r\n" % (origin.url("/f"), origin.port, HOSTILE))
    with daemon.connect() as c:
        c.send(request.encode("latin-1"))
        assert c.response().status == 400
    # The origin's status line goes into the access line (its controls as blanks or
    # escapes, never raw).
    with daemon.connect() as c:
        c.send(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                % (origin.url("/f"), origin.port)).encode("latin-1"))
        c.response()
    daemon.wait_log(r"^request from 127\.0\.0\.1 : %s ;.* HTTP/1\.1 200 OK"
                    % re.escape(origin.url("/f")), "INFO")
    text = raw_log(daemon)
    assert CONTROLS.search(text) is None, CONTROLS.search(text)


# Outside text with a UTF-8 "\u00e9", the C1 controls CSI and NEL in UTF-8, a line
# separator, a raw CSI byte (0x9B), a Latin-1 "\xe9" and a cut UTF-8 sequence, as each
# locale's log shows it: only what is a printable character of the locale's set stays
# (UTF-8 in the C locale).
OUTSIDE = b"\xc3\xa9\xc2\x9b2J\xc2\x85\xe2\x80\xa8\x9b\xe9x\xc3("


def latin1_locale(directory):
    """LOCPATH of a built en_US.ISO-8859-1 locale (skips when none can be built)."""
    path = os.path.join(directory, "locales")
    os.makedirs(path)
    if subprocess.run(["localedef", "-i", "en_US", "-f", "ISO-8859-1",
                       os.path.join(path, "en_US.ISO-8859-1")],
                      capture_output=True).returncode != 0:
        pytest.skip("no ISO-8859-1 locale can be built")
    return path


# What a reader of the locale's set must never see: a control other than the line end,
# a C1 control, a line or paragraph separator.
UNSHOWN = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\u2028\u2029]")
LINE_START = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+ \S+\[\d+\]: KSPL: [A-Z]+ ")


def read_as(data, charset):
    """data read in charset (a byte that is no character of it fails), with nothing
    unshown in it."""
    text = data.decode(charset)
    assert UNSHOWN.search(text) is None, UNSHOWN.search(text)
    return text


@pytest.mark.parametrize("lang,charset,shown", [
    # The C locale's log is read as UTF-8: its own texts are ASCII, names stay readable.
    ("C", "utf-8", b"\xc3\xa9" + rb"\xc2\x9b2J\xc2\x85\xe2\x80\xa8\x9b\xe9x\xc3("),
    ("C.UTF-8", "utf-8", b"\xc3\xa9" + rb"\xc2\x9b2J\xc2\x85\xe2\x80\xa8\x9b\xe9x\xc3("),
    ("en_US.ISO-8859-1", "latin-1", b"\xc3\xa9\xc2" + rb"\x9b2J" + b"\xc2" + rb"\x85" + b"\xe2"
     + rb"\x80" + b"\xa8" + rb"\x9b" + b"\xe9x\xc3("),
], ids=["ascii", "utf-8", "latin-1"])
def test_outside_text_is_shown_in_the_character_set_of_the_log(e2e, origin, monkeypatch,
                                                                lang, charset, shown):
    require_test_seams("the mail program is chosen through KSPL_TEST_SENDMAIL")
    environment = {"LANG": lang}
    if lang == "en_US.ISO-8859-1":
        environment["LOCPATH"] = latin1_locale(e2e.directory)
        # glibc's newlocale never frees the search list it builds from LOCPATH, and
        # p11-kit (loaded with the TLS libraries) calls it as it loads: that block is
        # the C library's, not the daemon's.
        suppressions = os.path.join(e2e.directory, "lsan.supp")
        with open(suppressions, "w") as f:
            f.write("leak:argz_add_sep\n")
        environment["LSAN_OPTIONS"] = ":".join(
            o for o in (os.environ.get("LSAN_OPTIONS"), "suppressions=" + suppressions) if o)
        # Its converters are loaded and unloaded by the C library (iconv_open and
        # iconv_close in sessions logging at once), under the C library's and the dynamic
        # loader's own locks, which ThreadSanitizer does not see.
        loader = os.path.join(e2e.directory, "tsan.supp")
        with open(loader, "w") as f:
            f.write("race:ld-linux-x86-64.so.2\n")
        environment["TSAN_OPTIONS"] = ":".join(
            o for o in (os.environ.get("TSAN_OPTIONS"), "suppressions=" + loader) if o)
    # The mail program keeps the mail it is given.
    mail = os.path.join(e2e.directory, "mail")
    program = os.path.join(e2e.directory, "sendmail")
    with open(program, "w") as f:
        f.write("#!/bin/sh\ncat > %s.part && mv %s.part %s\n" % (mail, mail, mail))
    os.chmod(program, 0o755)
    monkeypatch.setenv("KSPL_TEST_SENDMAIL", program)
    monkeypatch.setenv("KSPL_TEST_MAIL", "")
    # The scanner names its finding with the text, too.
    script = os.path.join(e2e.directory, "alert.script")
    with open(script, "wb") as f:
        f.write(b"scan *.com\n  send 300 %p <<< Bad-" + OUTSIDE + b" ; virus ; one\nend\n")
    e2e.scanner_args = ["--script", script]
    traps = e2e.trap_receiver()
    daemon = e2e.start(_environment=environment, ICAPPort="free", FTPPort="free",
                       EmailTo="admin@example.com", SNMPRecipient=traps.peer)
    wire = (b"/dl/" + OUTSIDE + b"e.com").decode("latin-1")
    origin.serve(wire, eicar())
    url = origin.url(wire)
    # HTTP: the URL; ICAP: the request line, the encapsulated URL and a client's field
    # in it; FTP: a command; the scanner's reply.
    with Client(daemon.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", url))
        assert c.response().status == 403
    text = OUTSIDE.decode("latin-1")
    with daemon.icap() as c:
        c.send(icap_request("RESPMOD", "icap://127.0.0.1:%d/x%s" % (daemon.icap_port, text),
                            req_head=b"GET http://h/i" + OUTSIDE + b" HTTP/1.1\r\nHost: h\r\n"
                            b"X-Forwarded-For: 10.0.0.1" + OUTSIDE + b"\r\n\r\n",
                            res_head=b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n",
                            body=b"ok"))
        assert c.answer().status == 200
    with daemon.ftp() as ctl:
        ctl.reply()
        assert ctl.command("USER bob" + text)[-1].startswith("5")
    daemon.wait_log(r"^ICAP request from ")
    daemon.wait_log(r"^got FTP command from 127\.0\.0\.1: USER bob")
    wait_until(lambda: os.path.exists(mail), "the alert mail")
    log = raw_log(daemon)
    lines = log.split(b"\n")
    expected = [
        b"request from 127.0.0.1 : http://127.0.0.1:%d/dl/%se.com ; " % (origin.port, shown),
        b"<<< Bad-%s ; virus ; one" % shown,
        b"ICAP request from 127.0.0.1 : RESPMOD icap://127.0.0.1:%d/x%s ICAP/1.0 ; "
        b"ICAP request (forwarded for 10.0.0.1%s) : GET http://h/i%s HTTP/1.1 ; "
        % (daemon.icap_port, shown, shown, shown),
        b"got FTP command from 127.0.0.1: USER bob%s\n" % shown]
    for part in expected:
        assert part in log, (part, [l for l in lines if part[:20] in l])
    # Nothing the set cannot show, and no line that a reader sees begin inside another.
    for line in read_as(log, charset).splitlines():
        assert LINE_START.match(line), line
    # The mail shows the values as the log does.
    with open(mail, "rb") as f:
        body = f.read()
    assert b"%se.com" % shown in body and b"<<< Bad-%s ; virus ; one" % shown in body, body
    read_as(body, charset)
    # A trap binds the texts as the octet strings they are.
    got = wait_until(lambda: [t for t in traps.traps() if ".53817.0.1.64.2.0" in t], "the trap")
    assert ('.53817.0.1.64.2.0 = "%s"' % url) in got[0], got


def test_errors_while_no_descriptor_is_free_reach_the_log_file(e2e, origin):
    # The log file is opened for each line; with no descriptor free the line goes
    # through the file the logger keeps open, not to syslog alone.
    e2e.expect_error(OUT_OF_DESCRIPTORS)
    origin.serve("/ok", b"served")
    daemon = e2e.start()
    soft = limit_free(daemon.proc.pid, 0)
    try:
        with socket.create_connection(("127.0.0.1", daemon.port), timeout=WAIT):
            daemon.wait_log(r'^failed to accept new connection on fd \d+ '
                            r'\(24 "Too many open files"\)$', "ERROR")
    finally:
        restore_limit(daemon.proc.pid, soft)
    resp = daemon.request(request_bytes("GET", origin.url("/ok"),
                                        headers=[("Connection", "close")]))
    assert resp.status == 200 and resp.body == b"served"
