# Control bytes from the wire (a terminal escape, a bell, a backspace) never reach the
# log file raw: requests carrying them in a head are refused (HTTP, ICAP), and every log
# and access line writes the others as "\xHH" (FTP commands, origins' status lines).
# Lines logged while the daemon has no descriptor free still reach the log file.
import re
import socket

from harness import WAIT, icap_request, read_text, request_bytes, wait_until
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
