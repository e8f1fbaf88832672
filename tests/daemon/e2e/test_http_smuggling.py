# Messages that two HTTP peers could frame differently, in both directions: the proxy
# either passes on one unambiguous message (a body with its length, no trailer fields,
# no framing on a bodiless answer) or refuses it (400 to a client, 502 for an origin),
# and never asks an origin again on a connection whose next bytes it could misread.
import os
import re
import socket

import pytest

from harness import Client, WAIT

OK_ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def status_of(raw):
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", raw)
    assert m, raw[:300]
    return int(m.group(1))


def answer_ok(conn, req):
    conn.send(OK_ANSWER)
    return True


def post(origin, fields, body):
    return (b"POST %s HTTP/1.1\r\n" % origin.url("/r").encode() + fields + b"\r\n" + body)


CHUNKED = b"Transfer-Encoding: chunked\r\n"
BODY_ERRORS = [r"^failed to (get|initialize) HTTP request body$",
               r"^failed to decode chunked HTTP body$"]
LENGTH_ERRORS = [r"^failed to parse HTTP request header$",
                 r"(?i)content length|transfer length|file too large"]

# ---- client requests -------------------------------------------------------------------

# (id, framing fields, body bytes, what the origin gets as body or the status refused
# with, ERROR lines that belong to the case)
REQUESTS = [
    ("chunk-size-beyond-63-bits", CHUNKED, b"8000000000000000\r\nhello\r\n0\r\n\r\n", 400,
     BODY_ERRORS),
    ("chunk-size-beyond-64-bits", CHUNKED, b"100000000000000005\r\nhello\r\n0\r\n\r\n", 400,
     BODY_ERRORS),
    ("chunk-size-with-0x", CHUNKED, b"0x5\r\nhello\r\n0\r\n\r\n", 400, BODY_ERRORS),
    ("chunk-size-with-sign", CHUNKED, b"+5\r\nhello\r\n0\r\n\r\n", 400, BODY_ERRORS),
    ("chunk-size-leading-zeros", CHUNKED, b"00000000000000000005\r\nhello\r\n0\r\n\r\n",
     b"hello", []),
    ("chunk-lines-end-in-bare-lf", CHUNKED, b"5\nhello\n0\n\n", b"hello", []),
    ("chunk-line-ends-in-bare-cr", CHUNKED, b"5\rhello\r\n0\r\n\r\n", 400, BODY_ERRORS),
    ("chunk-data-ends-in-bare-cr", CHUNKED, b"5\r\nhello\r0\r\n\r\n", 400, BODY_ERRORS),
    ("chunk-extensions-dropped", CHUNKED, b"5;a=b;c=\"d;e\"\r\nhello\r\n0;z\r\n\r\n", b"hello",
     []),
    ("chunk-extension-with-line-end-in-quotes", CHUNKED,
     b"5;a=\"x\ny\"\r\nhello\r\n0\r\n\r\n", 400, BODY_ERRORS),
    ("trailer-fields-dropped", CHUNKED,
     b"5\r\nhello\r\n0\r\nContent-Length: 50\r\nX-Trailer: t\r\n\r\n", b"hello", []),
    ("trailer-line-folded", CHUNKED, b"5\r\nhello\r\n0\r\nX: a\r\n b\r\n\r\n", 400,
     BODY_ERRORS),
    ("chunked-in-upper-case", b"Transfer-Encoding: CHUNKED\r\n", b"5\r\nhello\r\n0\r\n\r\n",
     b"hello", []),
    ("chunked-with-parameter", b"Transfer-Encoding: chunked;q=1\r\n",
     b"5\r\nhello\r\n0\r\n\r\n", 501, []),
    ("chunked-twice", CHUNKED + CHUNKED, b"5\r\nhello\r\n0\r\n\r\n", 501, []),
    ("chunked-then-identity", b"Transfer-Encoding: chunked, identity\r\n",
     b"5\r\nhello\r\n0\r\n\r\n", 501, []),
    ("transfer-encoding-name-with-space-before-colon",
     b"Transfer-Encoding : chunked\r\nContent-Length: 5\r\n", b"hello", 400, []),
    ("content-length-with-sign", b"Content-Length: +5\r\n", b"hello", 400, LENGTH_ERRORS),
    ("content-length-hex", b"Content-Length: 0x5\r\n", b"hello", 400, LENGTH_ERRORS),
    ("content-length-two-numbers", b"Content-Length: 5 5\r\n", b"hello", 400, LENGTH_ERRORS),
    ("content-length-trailing-comma", b"Content-Length: 5,\r\n", b"hello", 400,
     LENGTH_ERRORS),
    ("content-length-beyond-64-bits", b"Content-Length: 18446744073709551621\r\n", b"hello",
     400, LENGTH_ERRORS),
    ("content-length-leading-zeros", b"Content-Length: 005\r\n", b"hello", b"hello", []),
]


@pytest.mark.parametrize("fields,body,expected,errors", [r[1:] for r in REQUESTS],
                         ids=[r[0] for r in REQUESTS])
def test_client_request_framing(e2e, origin, fields, body, expected, errors):
    if isinstance(expected, int):
        for pattern in errors:
            e2e.expect_error(pattern)
    origin.route("/r", answer_ok)
    palisar = e2e.start()

    if isinstance(expected, int):
        raw = palisar.exchange_raw(post(origin, fields, body))
        assert status_of(raw) == expected
        assert origin.requests == []
        return
    with Client(palisar.port, timeout=WAIT) as c:
        c.send(post(origin, fields, body))
        resp = c.response()
        assert resp.status == 200 and resp.body == b"ok", resp.head
    [req] = origin.requests
    assert req.body == expected
    # One length and nothing else frames what the origin gets.
    assert req.header_values("Content-Length") == [str(len(expected))]
    assert req.header("Transfer-Encoding") is None
    assert req.header("X-Trailer") is None


# ---- origin answers --------------------------------------------------------------------

OK = b"HTTP/1.1 200 OK\r\n"

# (id, method, the origin's raw answer on a kept connection, the client's expected status,
# its body, whether the origin connection may serve the next request)
ANSWERS = [
    ("chunk-size-beyond-63-bits", "GET",
     OK + CHUNKED + b"\r\n8000000000000000\r\nhello\r\n0\r\n\r\n", 502, None, False),
    ("chunk-lines-end-in-bare-lf", "GET", OK + CHUNKED + b"\r\n5\nhello\n0\n\n", 200,
     b"hello", True),
    ("chunk-extensions-and-trailer-dropped", "GET",
     OK + CHUNKED + b"\r\n5;a=b\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n", 200, b"hello", True),
    ("trailer-malformed", "GET", OK + CHUNKED + b"\r\n5\r\nhello\r\n0\r\nno colon\r\n\r\n",
     502, None, False),
    ("content-length-beside-chunked", "GET",
     OK + b"Content-Length: 2\r\n" + CHUNKED + b"\r\n5\r\nhello\r\n0\r\n\r\n", 200, b"hello",
     False),
    ("bytes-beyond-the-length", "GET", OK + b"Content-Length: 5\r\n\r\nhelloHTTP/1.1 200 OK\r\n"
     b"Content-Length: 7\r\n\r\nforged!", 200, b"hello", False),
    ("head-answer-with-a-body", "HEAD", OK + b"Content-Length: 5\r\n\r\nhello", 200, b"",
     False),
    # Methods are case-sensitive: "head" is not HEAD, and its answer's body goes on.
    ("lower-case-head-answer-keeps-its-body", "head", OK + b"Content-Length: 5\r\n\r\nhello",
     200, b"hello", True),
    ("204-with-a-body", "GET", b"HTTP/1.1 204 No Content\r\n\r\nhello", 204, b"", False),
    ("304-with-a-body", "GET",
     b"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello", 304, b"", False),
    ("interim-answer-then-the-answer", "GET",
     b"HTTP/1.1 100 Continue\r\n\r\n" + OK + b"Content-Length: 5\r\n\r\nhello", 200, b"hello",
     True),
    ("interim-answer-with-framing", "GET",
     b"HTTP/1.1 103 Early Hints\r\nContent-Length: 7\r\nLink: </s>\r\n\r\n"
     + OK + b"Content-Length: 5\r\n\r\nhello", 200, b"hello", True),
    # HTTP/1.0 knows no chunked coding: such a message is framed faultily, whatever the
    # server says of keeping the connection.
    ("chunked-in-http-1.0-with-keep-alive", "GET",
     b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n" + CHUNKED + b"\r\n5\r\nhello\r\n0\r\n\r\n",
     200, b"hello", False),
]


def read_final(stream, method):
    """The first answer that is not an interim one, with its raw head."""
    from harness import read_response
    while True:
        resp = read_response(stream, method)
        if not 100 <= resp.status < 200:
            return resp


@pytest.mark.parametrize("method,answer,status,body,reused", [r[1:] for r in ANSWERS],
                         ids=[r[0] for r in ANSWERS])
def test_origin_answer_framing(e2e, origin, method, answer, status, body, reused):
    def handler(conn, req):
        conn.send(answer)
        return True
    origin.route("/r", handler)
    origin.route("/next", answer_ok)
    if status == 502:
        e2e.expect_error(r"^failed to (receive|get|initialize) HTTP response body$")
        e2e.expect_error(r"^failed to decode chunked HTTP body$")
    palisar = e2e.start()

    with Client(palisar.port, timeout=WAIT) as c:
        c.send(b"%s %s HTTP/1.1\r\n\r\n" % (method.encode(), origin.url("/r").encode()))
        resp = read_final(c.stream, method)
        assert resp.status == status, resp.head
        if status == 502:
            return
        assert resp.body == body
        # No framing field on an answer that has no body, and never two.
        if status == 204:
            assert resp.header("Content-Length") is None
        assert resp.header("Transfer-Encoding") is None or resp.header("Content-Length") is None
        # The next request: never answered with what the origin sent behind the answer.
        c.send(b"GET %s HTTP/1.1\r\n\r\n" % origin.url("/next").encode())
        resp = c.response()
        assert resp.status == 200 and resp.body == b"ok", resp.head
    assert [r.path for r in origin.requests] == ["/r", "/next"]
    assert origin.connections == (1 if reused else 2)


# ---- bodies relayed as they came (the tunnel verdict) ----------------------------------

def tunnel_all(e2e):
    path = os.path.join(e2e.directory, "acl.conf")
    with open(path, "w") as f:
        f.write("http_access tunnel all\n")
    return e2e.start(AclConfigFile=path)


# A chunked body relayed unchanged keeps its chunk lines: one ending in LF alone, which
# a next hop may not take for a line end, would make it read the body otherwise.
@pytest.mark.parametrize("coded", [b"5\nhello\r\n0\r\n\r\n", b"5\r\nhello\n0\r\n\r\n",
                                   b"5\r\nhello\r\n0\r\nT: 1\n\r\n"],
                         ids=["size-line", "after-data", "trailer-line"])
def test_relayed_request_chunk_line_ending_in_lf_alone_is_refused(e2e, origin, coded):
    origin.route("/r", answer_ok)
    palisar = tunnel_all(e2e)

    raw = palisar.exchange_raw(post(origin, CHUNKED, coded))
    assert status_of(raw) == 400
    assert origin.requests == []


# HTTP/1.0 has no chunked coding: a server that reads an HTTP/1.0 request without a body
# would take the relayed chunks for a request of their own. Such a request goes on as
# HTTP/1.1, which every server frames by its chunks, and ends both connections; the
# expectation that HTTP/1.0 makes no one wait for stays behind.
@pytest.mark.parametrize("fields", [
    b"", b"Connection: keep-alive\r\nExpect: 100-continue\r\n",
], ids=["plain", "keep-alive-and-expectation"])
def test_relayed_chunked_http10_request_goes_on_as_http11(e2e, origin, fields):
    origin.route("/r", answer_ok)
    palisar = tunnel_all(e2e)

    with Client(palisar.port, timeout=WAIT) as c:
        c.send(b"POST %s HTTP/1.0\r\n%s%s\r\n5\r\nhello\r\n0\r\n\r\n"
               % (origin.url("/r").encode(), fields, CHUNKED))
        resp = c.response()
        assert resp.status == 200 and resp.body == b"ok", resp.head
        assert c.closed_by_peer()
    [req] = origin.requests
    assert req.head == (b"POST /r HTTP/1.1\r\n" + CHUNKED +
                        b"Host: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % origin.port)
    assert req.body == b"hello"


# A relayed head is framed as the scanned ones are: no framing field on a 204, and a
# chunked HTTP/1.0 message (read by its chunks by some, up to the close by others) goes
# on decoded, ending with the connection. (id, the origin's answer, the exact head the
# client gets, the body it then gets up to the close, or None when the connection goes on)
RELAYED_HEADS = [
    ("204-without-its-length", b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
     b"HTTP/1.1 204 No Content\r\n\r\n", None),
    ("204-without-its-coding", b"HTTP/1.1 204 No Content\r\n" + CHUNKED + b"\r\n",
     b"HTTP/1.1 204 No Content\r\n\r\n", None),
    ("chunked-http-1.0-decoded",
     b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n" + CHUNKED + b"\r\n5\r\nhello\r\n0\r\n\r\n",
     b"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n", b"hello"),
]


@pytest.mark.parametrize("answer,head,body", [r[1:] for r in RELAYED_HEADS],
                         ids=[r[0] for r in RELAYED_HEADS])
def test_relayed_answer_head_is_framed_as_every_reader_frames_it(e2e, origin, answer, head,
                                                                  body):
    origin.route("/r", lambda conn, req: conn.send(answer) or True)
    origin.route("/next", answer_ok)
    palisar = tunnel_all(e2e)

    with Client(palisar.port, timeout=WAIT) as c:
        c.send(b"GET %s HTTP/1.1\r\n\r\n" % origin.url("/r").encode())
        assert c.stream.read_head() == head
        if body is not None:
            assert c.read_to_close() == body
            return
        c.send(b"GET %s HTTP/1.1\r\n\r\n" % origin.url("/next").encode())
        resp = c.response()
        assert resp.status == 200 and resp.body == b"ok", resp.head


# A relayed answer that ends by its own framing leaves the client's connection open, as
# its head (without "Connection: close") says: a bodiless answer without framing fields
# ends with its head, not with a close, and the origin's close ends the origin connection
# only. (id, method, the origin's answer after which it closes, the status)
RELAYED_ENDS = [
    ("204-without-framing", "GET", b"HTTP/1.1 204 No Content\r\n\r\n", 204),
    ("304-without-framing", "GET", b'HTTP/1.1 304 Not Modified\r\nETag: "v1"\r\n\r\n', 304),
    ("head-without-framing", "HEAD", b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n",
     200),
    ("origin-closes-after-a-length", "GET",
     b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", 200),
    ("http-1.0-answer-with-a-length", "GET", b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
     200),
]


@pytest.mark.parametrize("method,answer,status", [r[1:] for r in RELAYED_ENDS],
                         ids=[r[0] for r in RELAYED_ENDS])
def test_relayed_answer_ending_by_its_framing_keeps_the_client_connection(e2e, origin, method,
                                                                         answer, status):
    origin.route("/r", lambda conn, req: conn.send(answer) or False)
    origin.route("/next", answer_ok)
    palisar = tunnel_all(e2e)

    with Client(palisar.port, timeout=WAIT) as c:
        c.send(b"%s %s HTTP/1.1\r\n\r\n" % (method.encode(), origin.url("/r").encode()))
        resp = c.response(method)
        assert resp.status == status and resp.header("Connection") is None, resp.head
        assert resp.body == (b"ok" if status == 200 and method == "GET" else b"")
        c.send(b"GET %s HTTP/1.1\r\n\r\n" % origin.url("/next").encode())
        resp = c.response()
        assert resp.status == 200 and resp.body == b"ok", resp.head
    assert [r.path for r in origin.requests] == ["/r", "/next"]


@pytest.mark.parametrize("coded,passes", [
    (b"5;a=b\r\nhello\r\n0\r\n\r\n", True),
    (b"5\nhello\n0\n\n", False),
], ids=["crlf", "lf-alone"])
def test_relayed_answer_chunk_lines_must_end_in_crlf(e2e, origin, coded, passes):
    def handler(conn, req):
        conn.send(OK + CHUNKED + b"\r\n" + coded)
        return True
    origin.route("/r", handler)
    palisar = tunnel_all(e2e)

    with Client(palisar.port, timeout=WAIT) as c:
        c.send(b"GET %s HTTP/1.1\r\n\r\n" % origin.url("/r").encode())
        head = c.stream.read_head()
        assert head is not None and head.startswith(b"HTTP/1.1 200 OK\r\n"), head
        rest = b""
        if passes:
            # Once the whole answer is in, the client ends its side; whatever the proxy
            # still sends comes before its own close.
            rest = c.stream.read_exact(len(coded))
            c.sock.shutdown(socket.SHUT_WR)
        rest += c.read_to_close()
    if passes:
        assert rest == coded
    else:
        # The client sees the answer cut: nothing of the body, no last chunk.
        assert rest == b""


# An interim answer to a relayed request is passed on like any other: the final answer
# follows by its framing and the connection stays one of requests, so that the next
# request reaches its own server, not the one that sent the interim answer.
@pytest.mark.parametrize("interim", [b"100 Continue", b"103 Early Hints\r\nLink: </s>"],
                         ids=["100", "103"])
def test_relayed_interim_answer_keeps_the_connection_one_of_requests(e2e, interim):
    first, second = e2e.origin(), e2e.origin()

    def handler(conn, req):
        conn.send(b"HTTP/1.1 " + interim + b"\r\n\r\n" + OK_ANSWER)
        return True
    first.route("/r", handler)
    second.route("/next", answer_ok)
    palisar = tunnel_all(e2e)

    with Client(palisar.port, timeout=WAIT) as c:
        c.send(b"GET %s HTTP/1.1\r\n\r\n" % first.url("/r").encode())
        resp = read_final(c.stream, "GET")
        assert resp.status == 200 and resp.body == b"ok", resp.head
        c.send(b"GET %s HTTP/1.1\r\n\r\n" % second.url("/next").encode())
        resp = c.response()
        assert resp.status == 200 and resp.body == b"ok", resp.head
    assert [r.path for r in first.requests] == ["/r"]
    assert [r.path for r in second.requests] == ["/next"]


# Interim answers of a relayed request go on to an HTTP/1.1 client and never to an
# HTTP/1.0 one, which would read one as the final answer and the final answer as the next
# request's. Whether they arrive with the final answer or each in a read of its own, the
# request waits for its final answer, which is relayed under the request's verdict
# (unscanned), and the connection goes on with the next request. (id, client version,
# method, the interim answers, whether they come in one write with the final answer)
HINTS = b"HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n"
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
RELAYED_INTERIM = [
    ("http-1.0-one-write", "HTTP/1.0", "GET", [HINTS], True),
    ("http-1.0-own-writes", "HTTP/1.0", "GET", [HINTS], False),
    ("http-1.1-own-writes", "HTTP/1.1", "GET", [HINTS], False),
    ("http-1.0-two-in-own-writes", "HTTP/1.0", "GET", [CONTINUE, HINTS], False),
    ("http-1.1-two-in-own-writes", "HTTP/1.1", "GET", [CONTINUE, HINTS], False),
    ("http-1.1-head-two-in-own-writes", "HTTP/1.1", "HEAD", [CONTINUE, HINTS], False),
]


@pytest.mark.parametrize("version,method,interim,together", [r[1:] for r in RELAYED_INTERIM],
                         ids=[r[0] for r in RELAYED_INTERIM])
def test_relayed_request_waits_for_its_final_answer(e2e, origin, version, method, interim,
                                                     together):
    head = OK_ANSWER[:-len(b"ok")]
    final = head if method == "HEAD" else OK_ANSWER
    daemon = {}

    def handler(conn, req):
        if together:
            conn.send(b"".join(interim) + final)
            return True
        for count, part in enumerate(interim, 1):
            conn.send(part)
            # The next answer follows once the proxy has dealt with this one.
            daemon["palisar"].wait_log(r"^response from 127\.0\.0\.1: HTTP/1\.1 1\d\d ",
                                       count=count)
        conn.send(final)
        return True
    origin.route("/r", handler)
    origin.route("/next", answer_ok)
    daemon["palisar"] = palisar = tunnel_all(e2e)
    keep = b"Connection: keep-alive\r\n" if version == "HTTP/1.0" else b""

    with Client(palisar.port, timeout=WAIT) as c:
        c.send(b"%s %s %s\r\n%s\r\n" % (method.encode(), origin.url("/r").encode(),
                                          version.encode(), keep))
        if version == "HTTP/1.1":
            assert [c.stream.read_head() for _ in interim] == interim
        resp = c.response(method)
        assert resp.head == head
        assert resp.body == (b"" if method == "HEAD" else b"ok")
        c.send(b"GET %s %s\r\n%s\r\n" % (origin.url("/next").encode(), version.encode(), keep))
        resp = c.response()
        assert resp.status == 200 and resp.body == b"ok", resp.head
    assert [r.path for r in origin.requests] == ["/r", "/next"]
    assert palisar.scanner.scanned() == []
