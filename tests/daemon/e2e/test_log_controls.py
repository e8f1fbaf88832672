# Control bytes from the wire (a terminal escape, a bell, a backspace) never reach the
# log file raw: every log and access line writes them as "\xHH", whichever protocol
# carried them (ICAP client and encapsulated fields, FTP commands, HTTP requests).
import re

from harness import icap_request, read_text, wait_until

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


def test_icap_access_line_escapes_client_values(e2e):
    daemon = e2e.start(ICAPPort="free")
    req = ("GET http://h/f HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 10.9.9.9%s\r\n\r\n"
           % HOSTILE).encode("latin-1")
    res = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"
    data = icap_request("RESPMOD", "icap://127.0.0.1:%d/x" % daemon.icap_port,
                        headers=["X-Client-IP: 10.0.0.1" + HOSTILE,
                                 "X-Server-IP: 10.0.0.2" + HOSTILE],
                        req_head=req, res_head=res, body=b"ok")
    with daemon.icap() as c:
        c.send(data.decode("latin-1").encode("latin-1"))
        assert c.answer().status == 200
    assert_escaped(daemon, "ICAP request from 127.0.0.1 : RESPMOD")
    line = [l for l in raw_log(daemon).decode("latin-1").splitlines()
            if "ICAP request from 127.0.0.1 : RESPMOD" in l][0]
    for value in ("10.0.0.1", "10.9.9.9", "10.0.0.2"):
        assert value + SHOWN in line, line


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
