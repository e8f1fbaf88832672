# The ICAP/1.0 server: OPTIONS, refused requests, clean and blocked REQMOD and RESPMOD with
# their access lines, previews, overload, time-outs, stopping and trickling, driven by raw
# ICAP clients that send exact bytes, whole or one byte per block.
import itertools
import os
import re
import socket
import time

import pytest

from harness import (SERVER_VALUE, WAIT, drip_until_closed, eicar, icap_page_head, icap_request,
                     pattern_bytes, wait_until)

ISTAG = re.compile(r'^ISTag: "03020000-[0-9A-F]{8}-[0-9A-F]{8}"$')


def icap_uri(daemon, path="x"):
    return "icap://127.0.0.1:%d/%s" % (daemon.icap_port, path)


def get_head(url="http://h/f", extra=()):
    host = re.match(r"https?://([^/]+)", url).group(1)
    lines = ["GET %s HTTP/1.0" % url, "Host: %s" % host] + list(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def ok_head(extra=()):
    return ("\r\n".join(["HTTP/1.0 200 OK", "Content-Type: application/octet-stream"]
                        + list(extra)) + "\r\n\r\n").encode("latin-1")


def exchange(daemon, data, slowly=False):
    with daemon.icap() as c:
        if slowly:
            c.send_slowly(data)
        else:
            c.send(data)
        return c.answer()


def all_bytes(daemon, data):
    with daemon.icap() as c:
        c.send(data)
        return c.read_to_close()


@pytest.fixture
def icap(e2e):
    return e2e.start(ICAPPort="free")


# ---- OPTIONS and refused requests

@pytest.mark.parametrize("date,close,preview", [(False, False, False), (True, True, True)])
def test_options_answer_lines(e2e, date, close, preview):
    daemon = e2e.start(ICAPPort="free", AddIcapDateHeader="1" if date else "0",
                       AddIcapPreviewHeader="1" if preview else "0")
    headers = ["Connection: close"] if close else []
    data = icap_request("OPTIONS", icap_uri(daemon, "any/service"), headers=headers)
    with daemon.icap() as c:
        c.send(data)
        a = c.answer()
        assert a.status_line == "ICAP/1.0 200 OK"
        lines = list(a.lines)
        if date:
            assert re.fullmatch(r"Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
                                r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
                                r"\d\d:\d\d:\d\d GMT", lines.pop(0))
        assert lines[0] == "Server: " + SERVER_VALUE
        assert ISTAG.match(lines[1]), lines[1]
        expected = ["Encapsulated: null-body=0", "Methods: REQMOD, RESPMOD",
                    "Max-Connections: 512", "X-Include: X-Client-IP, X-Server-IP"]
        if preview:
            expected += ["Preview: 0", "Transfer-Preview: *"]
        if close:
            expected.append("Connection: close")
        assert lines[2:] == expected
        if close:
            assert c.closed_by_peer()
        else:
            # The connection stays for a further request.
            c.send(data)
            assert c.answer().status == 200
    assert not daemon.log_matching(r"^ICAP request from .* : OPTIONS")


def test_options_without_connection_limit_has_no_max_line(e2e):
    daemon = e2e.start(ICAPPort="free", MaxConnections="0")
    a = exchange(daemon, icap_request("OPTIONS", icap_uri(daemon)))
    assert a.status == 200
    assert not any(line.startswith("Max-Connections") for line in a.lines)


REFUSED = [
    ("PUT", b"PUT icap://h/x ICAP/1.0\r\nEncapsulated: null-body=0\r\n\r\n",
     "ICAP/1.0 501 Method Not Implemented"),
    ("no version", b"OPTIONS icap://h/x\r\n\r\n", "ICAP/1.0 400 Bad Request"),
    ("order", b"RESPMOD icap://h/x ICAP/1.0\r\nEncapsulated: res-body=5, res-hdr=0\r\n\r\n",
     "ICAP/1.0 418 Bad Composition"),
    # A body is the last entity: a head behind it would come after the answer.
    ("body first", b"RESPMOD icap://h/x ICAP/1.0\r\n"
     b"Encapsulated: req-hdr=0, res-body=40, res-hdr=40\r\n\r\n" + get_head() +
     b"6\r\nabcdef\r\n0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n",
     "ICAP/1.0 418 Bad Composition"),
    ("case", b"REQMOD icap://h/x ICAP/1.0\r\nEncapsulated: Req-Hdr=0\r\n\r\n",
     "ICAP/1.0 418 Bad Composition"),
    ("nine", b"REQMOD icap://h/x ICAP/1.0\r\nEncapsulated: " +
     b", ".join([b"req-hdr=0"] * 9) + b"\r\n\r\n", "ICAP/1.0 418 Bad Composition"),
    # Entities that the method does not carry would be neither scanned nor given back.
    ("request with a response body", icap_request("REQMOD", "icap://h/x", req_head=get_head(),
                                                  body=eicar(), body_kind="res-body"),
     "ICAP/1.0 418 Bad Composition"),
    ("request with an options body", icap_request("REQMOD", "icap://h/x", req_head=get_head(),
                                                  body=eicar(), body_kind="opt-body"),
     "ICAP/1.0 418 Bad Composition"),
    ("response with a request body", icap_request("RESPMOD", "icap://h/x", req_head=get_head(),
                                                  body=eicar(), body_kind="req-body"),
     "ICAP/1.0 418 Bad Composition"),
    ("options with a request head", icap_request("OPTIONS", "icap://h/x", req_head=get_head()),
     "ICAP/1.0 418 Bad Composition"),
    # Only OPTIONS may leave out where the parts lie.
    ("no parts", b"REQMOD icap://h/x ICAP/1.0\r\nHost: h\r\n\r\n", "ICAP/1.0 400 Bad Request"),
    ("preview", b"RESPMOD icap://h/x ICAP/1.0\r\nPreview: -1\r\n"
     b"Encapsulated: null-body=0\r\n\r\n", "ICAP/1.0 400 Bad Request"),
    ("big head", b"OPTIONS icap://h/x ICAP/1.0\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n",
     "ICAP/1.0 400 Bad Request"),
    ("bad chunk", icap_request("REQMOD", "icap://h/x", req_head=get_head(), body=b"abc")
     .replace(b"\r\n3\r\n", b"\r\nzz\r\n"), "ICAP/1.0 500 Server Error"),
    ("huge chunk", icap_request("REQMOD", "icap://h/x", req_head=get_head(), body=b"abc")
     .replace(b"\r\n3\r\n", b"\r\n" + b"f" * 20 + b"\r\n"), "ICAP/1.0 500 Server Error"),
    # The bytes the HTTP proxy refuses in a request head are refused in the ICAP head:
    # what is read and written later would be cut at a zero byte. In an encapsulated
    # request head they are the HTTP client's fault (REQUEST_REFUSED), but a CR inside a
    # line is refused as it arrives: where the head ends, and the rest of the request
    # begins, is not known then. A response head is cleaned of them (test_icap_heads); a
    # CR inside one of its lines is no line end and still refused.
    ("zero in the ICAP request line", b"OPTIONS icap://h/x\0y ICAP/1.0\r\n\r\n",
     "ICAP/1.0 400 Bad Request"),
    ("zero in an ICAP field", icap_request("REQMOD", "icap://h/x", req_head=get_head(),
                                           headers=["X-Client-IP: 10.0.0.1\0evil"]),
     "ICAP/1.0 400 Bad Request"),
    ("control byte in an ICAP field", icap_request("OPTIONS", "icap://h/x", headers=["X-A: a\x01"]),
     "ICAP/1.0 400 Bad Request"),
    ("ICAP lines ended by CR alone", b"OPTIONS icap://h/x ICAP/1.0\rHost: h\r\r",
     "ICAP/1.0 400 Bad Request"),
    ("CR inside an encapsulated request field",
     icap_request("REQMOD", "icap://h/x", req_head=get_head(extra=["X-A: a\rHost: evil"])),
     "ICAP/1.0 400 Bad Request"),
    ("CR inside an encapsulated response field",
     icap_request("RESPMOD", "icap://h/x", res_head=ok_head(["X-A: a\rContent-Length: 1"]),
                  body=b"a"),
     "ICAP/1.0 400 Bad Request"),
]


@pytest.mark.parametrize("name,data,status", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_requests_get_their_status_and_close(e2e, icap, name, data, status):
    e2e.expect_error(r"failed to (get encapsulated request body|parse ICAP preview header)")
    e2e.expect_error(r"unable to decode chunked HTTP body")
    got = all_bytes(icap, data)
    head, _, rest = got.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    assert lines[0] == status
    assert "Encapsulated: null-body=0" in lines
    assert lines[-1] == "Connection: close"
    assert rest == b""


# The bytes the HTTP proxy refuses in a request head, found in an encapsulated request
# head: the next hop would read the head otherwise than the URL filter and the logs
# (which stop at a zero byte). The fault is the HTTP client's, not the ICAP client's: the
# request is answered as a blocked URL is, with a page in place of the message (the HTTP
# proxy's error page, "400 Bad Request"), in REQMOD and RESPMOD alike, and not with an
# ICAP error, which the ICAP client would count against the service (Squid passes such
# requests from its clients). Nothing behind the head is read: when a response or a body
# follows, the connection ends after the answer; otherwise it serves the next request.
# (id, request, the page's error text, connection kept)
LINE = "Invalid request-line."
HEAD = "Unable to parse request header."
REQUEST_REFUSED = [
    ("zero in the encapsulated URL",
     icap_request("REQMOD", "icap://h/x", req_head=get_head("http://h.example/e\0vil.com")),
     LINE, True),
    ("tab in the encapsulated request line",
     icap_request("REQMOD", "icap://h/x", req_head=b"GET\thttp://h/f HTTP/1.0\r\nHost: h\r\n\r\n"),
     LINE, True),
    ("zero in an encapsulated request field",
     icap_request("REQMOD", "icap://h/x", req_head=get_head(extra=["X-A: a\0b"])), HEAD, True),
    ("control bytes in an encapsulated request field",
     icap_request("REQMOD", "icap://h/x", req_head=get_head(extra=["X-A: a\x01b\x7f"])), HEAD,
     True),
    ("control byte in the head of an upload",
     icap_request("REQMOD", "icap://h/x", req_head=get_head(extra=["X-A: a\x01b"]),
                  body=pattern_bytes(100000)), HEAD, False),
    ("control byte in the head of a previewed upload",
     icap_request("REQMOD", "icap://h/x", req_head=get_head(extra=["X-A: a\x01b"]),
                  body=pattern_bytes(100), preview=10), HEAD, False),
    ("control byte in the request head of a response",
     icap_request("RESPMOD", "icap://h/x", req_head=get_head(extra=["X-A: a\x01b"]),
                  res_head=ok_head(), body=eicar()), HEAD, False),
]


@pytest.mark.parametrize("data,text,kept", [r[1:] for r in REQUEST_REFUSED],
                         ids=[r[0] for r in REQUEST_REFUSED])
def test_refused_encapsulated_request_gets_the_error_page(icap, data, text, kept):
    with icap.icap() as c:
        c.send(data)
        a = c.answer()
        assert a.status_line == "ICAP/1.0 200 OK"
        page_head = a.heads["res-hdr"]
        assert a.header("Encapsulated") == "res-hdr=0, res-body=%d" % len(page_head)
        assert page_head.startswith(b"HTTP/1.0 400 Bad Request\r\n")
        assert b"\r\nContent-Length: %d\r\n" % len(a.body) in page_head
        assert b"<i>%s</i>" % text.encode() in a.body
        if kept:
            c.send(icap_request("OPTIONS", icap_uri(icap)))
            assert c.answer().status == 200
        else:
            assert c.closed_by_peer()
    icap.wait_log(r"^invalid ICAP request received$", "INFO")
    # Neither rated, scanned nor logged as an access.
    assert not icap.log_matching(r"^ICAP request from ")
    assert "scanning encapsulated" not in icap.log_text()


# A request refused for a zero byte leaves no trace of the URL cut at that byte.
def test_url_with_a_zero_byte_is_neither_logged_nor_rated(icap):
    data = icap_request("RESPMOD", icap_uri(icap), headers=["X-Client-IP: 10.0.0.1"],
                        req_head=get_head("http://h.example/e\0vil.com"), res_head=ok_head(),
                        body=eicar())
    got = all_bytes(icap, data)
    assert got.startswith(b"ICAP/1.0 200 OK\r\n")
    assert b"\r\n\r\nHTTP/1.0 400 Bad Request\r\n" in got
    assert b"h.example" not in got
    assert not icap.log_matching(r"h\.example")


# What those refusals leave alone: tabs in field values and in a reason phrase, bytes
# above 127.
def test_tabs_and_high_bytes_pass(icap):
    req = get_head(extra=["X-A:\tb\tc", "X-B: caf\xe9"])
    res = b"HTTP/1.0 200 O\tK\r\nX-C: d\te\xe9\r\n\r\n"
    with icap.icap() as c:
        c.send(icap_request("REQMOD", icap_uri(icap), req_head=req))
        a = c.answer()
        assert a.status == 200 and a.heads["req-hdr"] == req
        c.send(icap_request("RESPMOD", icap_uri(icap), req_head=req, res_head=res))
        a = c.answer()
        assert a.status == 200 and a.heads["res-hdr"] == res


def test_lower_case_method_is_accepted(icap):
    a = exchange(icap, b"reqmod icap://h/x ICAP/1.0\r\nEncapsulated: req-hdr=0\r\n\r\n"
                 + get_head())
    assert a.status == 200
    assert a.heads["req-hdr"].startswith(b"GET http://h/f HTTP/1.0\r\n")


# ---- clean messages

SIZES = [0, 5, 3 * 1024 * 1024 + 17]


@pytest.mark.parametrize("size", SIZES)
def test_clean_reqmod_comes_back_byte_identical(e2e, size):
    daemon = e2e.start(ICAPPort="free", AddViaHeader="1")
    body = pattern_bytes(size)
    head = get_head(extra=["Range: bytes=0-10", "Via: 1.0 a", "Via: 1.1 b",
                           "Content-Length: %d" % size])
    a = exchange(daemon, icap_request("REQMOD", icap_uri(daemon), req_head=head,
                                      body=body if size else None, chunk=65000))
    assert a.status == 200
    hdr = a.heads["req-hdr"]
    if size:
        assert a.header("Encapsulated") == "req-hdr=0, req-body=%d" % len(hdr)
        assert a.body == body
    else:
        assert a.header("Encapsulated") == "req-hdr=0, null-body=%d" % len(hdr)
    lines = hdr.decode().split("\r\n")
    assert not any(line.lower().startswith("range:") for line in lines)
    assert lines[-3] == "Via: 1.0 a, 1.1 b, ICAP/1.0 %s" % socket.gethostname()[:31]
    assert sum(1 for line in lines if line.startswith("Via:")) == 1


@pytest.mark.parametrize("slowly", [False, True])
def test_clean_respmod_and_its_access_line(icap, slowly):
    body = b"hello world"
    res = ok_head(["Accept-Ranges: bytes", "Content-Length: 11"])
    data = icap_request("RESPMOD", icap_uri(icap), headers=["Allow: 204"],
                        req_head=get_head(), res_head=res, body=body)
    a = exchange(icap, data, slowly=slowly)
    assert a.status == 200
    assert "req-hdr" not in a.heads
    assert a.header("Encapsulated") == "res-hdr=0, res-body=%d" % len(a.heads["res-hdr"])
    assert b"Accept-Ranges" not in a.heads["res-hdr"]
    assert a.body == body
    assert a.chunk_sizes[-1] == 0
    line = ("ICAP request from 127.0.0.1 : RESPMOD %s ICAP/1.0 ; ICAP request  :  GET "
            "http://h/f HTTP/1.0  ; response : HTTP/1.0 200 OK ; scan result : ok"
            % icap_uri(icap))
    assert icap.wait_log("^" + re.escape(line) + "$", "INFO")


FORWARDED = [
    (["X-Client-IP: 10.0.0.1", "X-Server-IP: 10.0.0.2"], ["X-Forwarded-For: 10.9.9.9, 10.8.8.8"],
     "ICAP request from 10.0.0.1  (forwarded for 10.9.9.9, 10.8.8.8) : GET http://h/f HTTP/1.0 "
     "; response from 10.0.0.2 : HTTP/1.0 200 OK"),
    (["X-Client-IP: 10.0.0.1"], [],
     "ICAP request (forwarded for 10.0.0.1) : GET http://h/f HTTP/1.0 ; response : HTTP/1.0 200 OK"),
    ([], ["X-Forwarded-For: 10.9.9.9"],
     "ICAP request (forwarded for 10.9.9.9) : GET http://h/f HTTP/1.0 ; response : HTTP/1.0 200 OK"),
]


@pytest.mark.parametrize("icap_headers,http_headers,tail", FORWARDED)
def test_respmod_without_body_and_forwarded_lines(icap, icap_headers, http_headers, tail):
    data = icap_request("RESPMOD", icap_uri(icap), headers=icap_headers,
                        req_head=get_head(extra=http_headers), res_head=ok_head())
    a = exchange(icap, data)
    assert a.header("Encapsulated") == "res-hdr=0, null-body=%d" % len(a.heads["res-hdr"])
    line = "ICAP request from 127.0.0.1 : RESPMOD %s ICAP/1.0 ; %s" % (icap_uri(icap), tail)
    assert icap.wait_log("^" + re.escape(line) + "$", "INFO")


# The encapsulated heads are optional: a body sent without its head is scanned and comes
# back alone (an infected one as the block page, with its head).
@pytest.mark.parametrize("method,kind", [("RESPMOD", "res-body"), ("REQMOD", "req-body")])
def test_body_without_its_head_comes_back_alone(icap, method, kind):
    body = pattern_bytes(3000, seed=5)
    with icap.icap() as c:
        c.send(icap_request(method, icap_uri(icap), body=body, body_kind=kind))
        a = c.answer()
        assert a.status == 200
        assert a.header("Encapsulated") == "%s=0" % kind
        assert a.body == body
        c.send(icap_request(method, icap_uri(icap), body=eicar(), body_kind=kind))
        a = c.answer()
        assert a.status == 200 and a.heads["res-hdr"] == icap_page_head(a.body)
        assert eicar() not in a.body
    icap.wait_log(r"; file blocked$", "ALERT")


# An empty body sent without its head comes back as an empty body: an answer of a bare
# null-body would carry no message at all, and a client waits for one. (method, body
# kind, encapsulated request head or None)
EMPTY_BODIES_WITHOUT_HEAD = [("RESPMOD", "res-body", None), ("RESPMOD", "res-body", get_head()),
                             ("REQMOD", "req-body", None)]


@pytest.mark.parametrize("method,kind,req_head", EMPTY_BODIES_WITHOUT_HEAD,
                         ids=["respmod", "respmod-with-request-head", "reqmod"])
def test_empty_body_without_its_head_comes_back_as_a_body(icap, method, kind, req_head):
    with icap.icap() as c:
        for preview in (None, 0):
            c.send(icap_request(method, icap_uri(icap), req_head=req_head, body=b"",
                                body_kind=kind, preview=preview, ieof=True))
            a = c.answer()
            assert a.status == 200 and a.header("Encapsulated") == "%s=0" % kind
            assert a.heads == {} and (a.body, a.chunk_sizes) == (b"", [0])


def test_multipart_request_body_without_its_head_copy(icap):
    body = b"--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--\r\n"
    head = ("POST http://h/up HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; "
            "boundary=b\r\nContent-Length: %d\r\n\r\n" % len(body)).encode()
    a = exchange(icap, icap_request("REQMOD", icap_uri(icap), req_head=head, body=body,
                                    chunk=7))
    assert a.body == body


def test_pipelined_requests_in_one_block(icap):
    one = icap_request("REQMOD", icap_uri(icap), req_head=get_head(), body=b"abc")
    with icap.icap() as c:
        c.send(one + one + icap_request("OPTIONS", icap_uri(icap)))
        assert [c.answer().status for _ in range(3)] == [200, 200, 200]


# ---- previews

@pytest.mark.parametrize("ieof", [False, True])
def test_preview(icap, ieof):
    body = b"preview then the rest"
    data = icap_request("RESPMOD", icap_uri(icap), req_head=get_head(), res_head=ok_head(),
                        body=b"" if ieof else body, preview=0, ieof=ieof)
    with icap.icap() as c:
        c.send(data)
        a = c.answer()
        if ieof:
            # The whole (empty) body came with the preview: the final answer at once.
            assert a.status == 200
            assert a.header("Encapsulated") == "res-hdr=0, null-body=%d" % len(
                a.heads["res-hdr"])
            return
        assert a.status_line == "ICAP/1.0 100 Continue"
        assert a.lines[0] == "Server: " + SERVER_VALUE
        assert ISTAG.match(a.lines[1])
        assert a.lines[2:] == ["Encapsulated: null-body=0"]
        c.send(b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
        a = c.answer()
        assert a.status == 200 and a.body == body


# An OPTIONS request with an opt-body under a preview gets one answer: 100 Continue at the
# preview's end (without the service's options), then the OPTIONS answer once the opt-body
# has ended; the rest of the opt-body is never read as a request of its own. (preview,
# ieof, the rest sent before the 100 is read)
OPTIONS_PREVIEWS = [(0, False, False), (2, False, False), (2, False, True), (5, True, False)]


@pytest.mark.parametrize("preview,ieof,eager", OPTIONS_PREVIEWS)
def test_options_with_a_previewed_body_gets_one_answer(icap, preview, ieof, eager):
    body = b"hello"
    first = icap_request("OPTIONS", icap_uri(icap), body=body, body_kind="opt-body",
                         preview=preview, ieof=ieof)
    rest = b"" if ieof else b"%x\r\n%s\r\n0\r\n\r\n" % (len(body) - preview, body[preview:])
    after = icap_request("OPTIONS", icap_uri(icap), headers=["Connection: close"])
    with icap.icap() as c:
        c.send(first + (rest + after if eager or ieof else b""))
        if not ieof:
            a = c.answer()
            assert a.status_line == "ICAP/1.0 100 Continue"
            assert a.lines[2:] == ["Encapsulated: null-body=0"]
            if not eager:
                c.send(rest + after)
        a = c.answer()
        assert a.status == 200 and a.header("Methods") == "REQMOD, RESPMOD"
        # The next answer is that of the request sent after it, the last of the connection.
        a = c.answer()
        assert a.status == 200 and a.lines[-1] == "Connection: close"
        assert c.closed_by_peer()


# ---- blocked messages

def test_eicar_respmod_alert_page_mail_and_quarantine(e2e, mailbox):
    daemon = e2e.start(ICAPPort="free", EmailTo="admin@example.com",
                       MoveConcerningFilesTo=os.path.join(e2e.directory, "quarantine"))
    os.makedirs(os.path.join(e2e.directory, "quarantine"), exist_ok=True)
    url = "http://h/x<script>.com"
    a = exchange(daemon, icap_request("RESPMOD", icap_uri(daemon),
                                      req_head=get_head(url), res_head=ok_head(),
                                      body=eicar()))
    assert a.status == 200
    assert a.header("Encapsulated") == "res-hdr=0, res-body=%d" % len(icap_page_head(a.body))
    assert a.heads["res-hdr"] == icap_page_head(a.body)
    page = a.body.decode("latin-1")
    assert "&lt;script&gt;" in page and "<script>" not in page
    alerts = daemon.wait_log(r"^ICAP request from 127\.0\.0\.1 : RESPMOD .* ; file blocked$",
                             "ALERT")
    assert len(alerts) == 1
    wait_until(lambda: len(mailbox()) == 1, "one alert mail")
    q = os.path.join(e2e.directory, "quarantine")
    files = [n for n in os.listdir(q) if n != "INDEX"]
    assert len(files) == 1
    with open(os.path.join(q, files[0]), "rb") as f:
        assert f.read() == eicar()
    with open(os.path.join(q, "INDEX")) as f:
        assert f.read().strip().endswith(" " + url)


def test_eicar_reqmod_with_error_response(e2e):
    daemon = e2e.start(ICAPPort="free", ICAPErrorResponseOnBlocked="1")
    head = ("POST http://h/up HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n"
            % len(eicar())).encode()
    with daemon.icap() as c:
        c.send(icap_request("REQMOD", icap_uri(daemon), req_head=head, body=eicar()))
        a = c.answer()
        assert a.status_line == "ICAP/1.0 403 Forbidden"
        assert a.lines[-1] == "Encapsulated: null-body=0"
        # The connection serves the next request.
        c.send(icap_request("OPTIONS", icap_uri(daemon)))
        assert c.answer().status == 200


# ---- connections

# The overload answer is built like every answer: it carries the service's ISTag.
def test_overload_answer(e2e):
    daemon = e2e.start(ICAPPort="free", MaxConnections="1")
    with daemon.icap() as first:
        first.send(icap_request("OPTIONS", icap_uri(daemon)))
        options = first.answer()
        assert options.status == 200
        with daemon.icap() as second:
            got = second.read_to_close()
    assert got == ("ICAP/1.0 503 Service Overloaded\r\nServer: %s\r\n%s\r\n"
                   "Encapsulated: null-body=0\r\nConnection: close\r\n\r\n"
                   % (SERVER_VALUE, options.lines[1])).encode("latin-1")


@pytest.mark.parametrize("partial", [b"", b"OPTIONS icap://h/x ICAP/1.0\r\n"])
def test_client_timeout_closes_without_answer(e2e, partial):
    daemon = e2e.start(ICAPPort="free", ClientTimeout="2")
    with daemon.icap() as c:
        c.send(partial)
        start = time.monotonic()
        assert c.read_to_close() == b""
        assert 1 <= time.monotonic() - start < WAIT


# A request head whose bytes come one by one, each well within ClientTimeout: the head (the
# ICAP head and the encapsulated heads before the body) is bounded from its first byte,
# and ends as an idle connection does. name -> (sent at once, then dripped for ever).
DRIPPED_HEADS = {
    "ICAP head dripped": (lambda uri: b"",
                          lambda uri: b"REQMOD %s ICAP/1.0\r\nHost: h\r\n" % uri),
    "encapsulated head dripped": (
        lambda uri: b"REQMOD %s ICAP/1.0\r\nHost: h\r\n"
                    b"Encapsulated: req-hdr=0, null-body=65536\r\n\r\n" % uri,
        lambda uri: b"GET http://h/f HTTP/1.1\r\nHost: h\r\n"),
}
DRIP_GAP = 0.3


@pytest.mark.parametrize("case", list(DRIPPED_HEADS))
def test_dripped_request_head_times_out(e2e, case):
    first, dripped = DRIPPED_HEADS[case]
    daemon = e2e.start(ICAPPort="free", ClientTimeout="2")
    uri = icap_uri(daemon).encode()
    drip = itertools.chain(dripped(uri), itertools.cycle(b"X-Pad: p\r\n"))
    with daemon.icap() as c:
        c.send(first(uri))
        received = drip_until_closed(c.sock, lambda: c.send(bytes([next(drip)])), DRIP_GAP)
    assert received == b""
    assert daemon.log_matching(r"^connection to ICAP client \(127\.0\.0\.1\) timed out$")


def test_stop_ends_sessions(e2e):
    # The session would wait for the rest of the head longer than the stop is waited for.
    daemon = e2e.start(ICAPPort="free", ClientTimeout="600")
    c = daemon.icap()
    c.send(b"RESPMOD icap://h/x ICAP/1.0\r\n")
    daemon.wait_log(r"initializing new ICAP session with id")
    assert daemon.stop() == 0
    assert c.read_to_close() == b""
    c.close()


def test_client_gone_mid_body_loses_nothing(icap):
    data = icap_request("RESPMOD", icap_uri(icap), req_head=get_head(), res_head=ok_head(),
                        body=pattern_bytes(100000))
    with icap.icap() as c:
        c.send(data[:len(data) // 2])
    with icap.icap() as c:
        c.send(data[:40])
    # The daemon still serves.
    assert exchange(icap, icap_request("OPTIONS", icap_uri(icap))).status == 200


# ---- trickling

TRICKLE = dict(ICAPPort="free", KeepAliveMode="trickle", KeepaliveInterval="1",
               TrickleDataSize="1", ReserveDataSize="1024")


def respmod_start(daemon, size_hint):
    """A RESPMOD head announcing a response body; the body follows in chunks."""
    req = get_head("http://h/big.bin")
    res = ok_head(["Content-Length: %d" % size_hint])
    return (("RESPMOD %s ICAP/1.0\r\nEncapsulated: req-hdr=0, res-hdr=%d, res-body=%d\r\n\r\n"
             % (icap_uri(daemon), len(req), len(req) + len(res))).encode() + req + res)


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def nothing_arrives(c, seconds):
    c.sock.settimeout(seconds)
    try:
        return c.sock.recv(1, socket.MSG_PEEK) == b"" and False
    except socket.timeout:
        return True
    finally:
        c.sock.settimeout(WAIT)


def test_trickle_never_below_the_threshold(e2e):
    daemon = e2e.start(**TRICKLE)
    body = pattern_bytes(10239)
    with daemon.icap() as c:
        c.send(respmod_start(daemon, len(body)) + chunk(body))
        assert nothing_arrives(c, 3)
        c.send(b"0\r\n\r\n")
        a = c.answer()
        assert a.status == 200 and a.body == body


def test_trickle_slices_then_the_rest(e2e):
    daemon = e2e.start(**TRICKLE)
    body = pattern_bytes(30000)
    with daemon.icap() as c:
        c.send(respmod_start(daemon, len(body)) + chunk(body[:20000]))
        head = c.stream.read_head()
        assert head.startswith(b"ICAP/1.0 200 OK\r\n")
        enc = re.search(rb"Encapsulated: res-hdr=0, res-body=(\d+)\r\n", head)
        res_head = c.stream.read_exact(int(enc.group(1)))
        assert res_head.startswith(b"HTTP/1.0 200 OK\r\n")
        # One-byte slices while the client still sends.
        for i in range(2):
            assert c.stream.read_line() == b"1"
            assert c.stream.read_exact(3) == body[i:i + 1] + b"\r\n"
        c.send(chunk(body[20000:]) + b"0\r\n\r\n")
        rest, sizes = c.stream.read_chunked()
        assert body[:2] + rest == body
    # The line of an answer that went out whole comes once it went out.
    assert daemon.wait_log(r"scan result : ok$", "INFO")


def test_trickle_late_virus_cuts_the_connection(e2e):
    daemon = e2e.start(**TRICKLE)
    clean = pattern_bytes(20000)
    with daemon.icap() as c:
        c.send(respmod_start(daemon, len(clean) + len(eicar())) + chunk(clean))
        head = c.stream.read_head()
        assert head.startswith(b"ICAP/1.0 200 OK\r\n")
        c.stream.read_line()
        c.send(chunk(eicar()) + b"0\r\n\r\n")
        got = c.stream.buf + c.read_to_close()
        assert not got.endswith(b"0\r\n\r\n")
        assert eicar()[:20] not in got
    daemon.wait_log(r"number of bytes of blocked encapsulated body already trickled: \d+",
                    "WARNING")
    assert daemon.wait_log(r"; file blocked$", "ALERT")


def test_trickle_early_virus_gets_the_block_page(e2e):
    daemon = e2e.start(**TRICKLE)
    body = eicar() + pattern_bytes(20000)
    with daemon.icap() as c:
        c.send(respmod_start(daemon, len(body) + 10) + chunk(body))
        a = c.answer()
        assert a.status == 200
        assert a.heads["res-hdr"] == icap_page_head(a.body)
        assert c.closed_by_peer()


def test_stop_aborts_a_long_final_scan(e2e):
    # The stand-in reports progress for 120 s before it answers: longer than the stop is
    # waited for.
    e2e.scanner_args = ["--progress", "240", "--progress-interval", "500"]
    e2e.expect_error(r"failed to (scan|process ICAP respmod request)")
    daemon = e2e.start(**TRICKLE)
    c = daemon.icap()
    c.send(icap_request("RESPMOD", icap_uri(daemon), req_head=get_head(), res_head=ok_head(),
                        body=b"held body"))
    daemon.wait_log(r"scanning encapsulated response body \.\.\.")
    assert daemon.stop() == 0
    assert c.read_to_close() == b""
    c.close()
