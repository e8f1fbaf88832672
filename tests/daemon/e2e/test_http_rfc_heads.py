# Heads pass the proxy only as what it understood of them: one CRLF-ended "Name: value"
# line per field, framing fields and Host written by the proxy. A request that two peers
# could read differently is refused (400, or 501 for a transfer coding other than
# chunked); an origin head is cleaned where it can be and is a bad gateway (502) where it
# cannot. Each row gives the raw bytes sent and the exact head the next hop receives, or
# the status the client gets.
import re

import pytest

from harness import Client, WAIT

# Placeholders in the rows: {url} the origin URL of "/r", {port} the origin's port.
ORIGIN_ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def fill(template, origin):
    return (template.replace(b"{url}", origin.url("/r").encode())
            .replace(b"{port}", b"%d" % origin.port))


def status_of(raw):
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", raw)
    assert m, raw[:300]
    return int(m.group(1))


def answer_ok(conn, req):
    conn.send(ORIGIN_ANSWER)
    return True


# ---- requests that go on, rebuilt -----------------------------------------------------

GET = b"GET {url} HTTP/1.1\r\n"
POST = b"POST {url} HTTP/1.1\r\n"
HOST = b"Host: 127.0.0.1:{port}\r\n"

# (id, bytes from the client, exact head the origin receives, body it receives, the
# client connection closes after the response)
FORWARDED = [
    ("fields-rebuilt",
     GET + b"X-A:   spaced \t\nAccept: */*\r\nHost: 127.0.0.1:{port}\r\nEmpty:\r\n\r\n",
     b"GET /r HTTP/1.1\r\nX-A: spaced\r\nAccept: */*\r\nEmpty:\r\n" + HOST + b"\r\n",
     b"", False),
    ("host-from-the-url-replaces-the-clients",
     GET + b"Host: elsewhere.example\r\nAccept: */*\r\n\r\n",
     b"GET /r HTTP/1.1\r\nAccept: */*\r\n" + HOST + b"\r\n", b"", False),
    ("host-added-for-http-1.0",
     b"GET {url} HTTP/1.0\r\n\r\n", b"GET /r HTTP/1.0\r\n" + HOST + b"\r\n", b"", False),
    ("content-length-list-of-equal-values",
     POST + b"Content-Length: 5, 5\r\n\r\nhello",
     b"POST /r HTTP/1.1\r\nContent-Length: 5\r\n" + HOST + b"\r\n", b"hello", False),
    ("content-length-repeated-equal",
     POST + b"Content-Length: 5\r\nX: y\r\ncontent-length: 5\r\n\r\nhello",
     b"POST /r HTTP/1.1\r\nX: y\r\nContent-Length: 5\r\n" + HOST + b"\r\n", b"hello", False),
    ("chunked-goes-on-with-its-length",
     POST + b"Transfer-Encoding: chunked\r\n\r\n5;ext=\"a b\"\r\nhello\r\n0\r\nT: 1\r\n\r\n",
     b"POST /r HTTP/1.1\r\n" + HOST + b"Content-Length: 5\r\n\r\n", b"hello", False),
    ("chunked-wins-over-content-length-and-closes",
     POST + b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     b"POST /r HTTP/1.1\r\n" + HOST + b"Content-Length: 5\r\n\r\n", b"hello", True),
    ("chunked-in-http-1.0-closes",
     b"POST {url} HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     b"POST /r HTTP/1.0\r\n" + HOST + b"Content-Length: 5\r\n\r\n", b"hello", True),
]


@pytest.mark.parametrize("sent,head,body,closes", [r[1:] for r in FORWARDED],
                         ids=[r[0] for r in FORWARDED])
def test_request_head_reaches_the_origin_rebuilt(e2e, origin, sent, head, body, closes):
    origin.route("/r", answer_ok)
    palisar = e2e.start()

    with Client(palisar.port, timeout=WAIT) as c:
        c.send(fill(sent, origin))
        resp = c.response()
        assert resp.status == 200 and resp.body == b"ok", resp.head
        if closes:
            assert c.closed_by_peer()
    [req] = origin.requests
    assert req.head == fill(head, origin)
    assert req.body == body


# ---- requests refused ----------------------------------------------------------------

LENGTH_ERRORS = [r"^failed to parse HTTP request header$",
                 r"(?i)content length|transfer length"]
BODY_ERRORS = [r"^failed to (get|initialize) HTTP request body$",
               r"^failed to decode chunked HTTP body$"]
URI_ERRORS = [r"^failed to parse request URI$"]

# (id, bytes from the client, status, ERROR lines that belong to the case)
REFUSED = [
    ("cr-inside-a-line", GET + b"X: a\rContent-Length: 5\r\n\r\nhello", 400, []),
    ("cr-alone-ends-lines", b"GET {url} HTTP/1.1\rHost: h\r\r", 400, []),
    ("nul-in-a-value", GET + b"X: a\x00b\r\n\r\n", 400, []),
    ("control-byte-in-a-value", GET + b"X: a\x0bb\r\n\r\n", 400, []),
    ("control-byte-in-a-name", GET + b"X\x01: a\r\n\r\n", 400, []),
    ("white-space-before-colon", POST + b"Content-Length : 5\r\n\r\nhello", 400, []),
    ("line-without-colon", GET + b"Just some words\r\n\r\n", 400, []),
    ("folded-content-length", POST + b"Content-Length:\r\n 5\r\n\r\nhello", 400, []),
    ("folded-value", GET + b"X: a\r\n\tb\r\n\r\n", 400, []),
    ("two-host-fields", GET + b"Host: 127.0.0.1:{port}\r\nHost: other\r\n\r\n", 400, []),
    ("method-not-a-token", b"G(T {url} HTTP/1.1\r\n\r\n", 400, []),
    ("request-line-with-extra-words", b"GET {url} HTTP/1.1 more\r\n\r\n", 400, []),
    ("different-content-lengths", POST + b"Content-Length: 5, 6\r\n\r\nhello", 400,
     LENGTH_ERRORS),
    ("gzip-then-chunked", POST + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
     []),
    ("identity-then-chunked",
     POST + b"Transfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n", 501, []),
    ("identity-with-length",
     POST + b"Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello", 501, []),
    ("chunk-size-not-hex", POST + b"Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n", 400,
     BODY_ERRORS),
    ("chunk-extension-malformed",
     POST + b"Transfer-Encoding: chunked\r\n\r\n5;=x\r\nhello\r\n0\r\n\r\n", 400, BODY_ERRORS),
    ("trailer-malformed",
     POST + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nno colon\r\n\r\n", 400,
     BODY_ERRORS),
    ("chunk-end-missing",
     POST + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXY\r\n0\r\n\r\n", 400, BODY_ERRORS),
    # Targets and Host values that name the resource otherwise to another reader: an
    # origin-form target without its leading '/' would run into the host in the URL the
    # rules and ratings see, "*" is a target of OPTIONS alone, a Host value is the host and
    # an optional port and nothing else, a host holds no '/' or '@', and user information
    # holds no second '@' or '\\' (a reader that takes the first '@', or a '\\' for a
    # '/', finds another host).
    ("control-byte-in-the-target", b"GET {url}\x01 HTTP/1.1\r\n\r\n", 400, []),
    ("origin-form-without-slash", b"GET r HTTP/1.1\r\n" + HOST + b"\r\n", 400, URI_ERRORS),
    ("asterisk-form-for-get", b"GET * HTTP/1.1\r\n" + HOST + b"\r\n", 400, URI_ERRORS),
    ("host-value-with-a-second-word", b"GET /r HTTP/1.1\r\nHost: 127.0.0.1:{port} x\r\n\r\n",
     400, URI_ERRORS),
    ("host-value-with-a-word-behind-the-port",
     b"GET /r HTTP/1.1\r\nHost: 127.0.0.1:{port}x\r\n\r\n", 400, URI_ERRORS),
    ("host-with-a-slash", b"GET /r HTTP/1.1\r\nHost: 127.0.0.1/x:{port}\r\n\r\n", 400,
     URI_ERRORS),
    ("absolute-host-with-a-comma", b"GET http://127.0.0.1,x:{port}/r HTTP/1.1\r\n\r\n", 400,
     URI_ERRORS),
    ("user-information-with-two-at-signs",
     b"GET http://a@b@127.0.0.1:{port}/r HTTP/1.1\r\n\r\n", 400, URI_ERRORS),
    ("user-information-with-a-backslash",
     b"GET http://127.0.0.1:{port}\\@127.0.0.1:{port}/r HTTP/1.1\r\n\r\n", 400, URI_ERRORS),
]


@pytest.mark.parametrize("sent,status,errors", [r[1:] for r in REFUSED],
                         ids=[r[0] for r in REFUSED])
def test_request_head_or_body_refused(e2e, origin, sent, status, errors):
    for pattern in errors:
        e2e.expect_error(pattern)
    origin.route("/r", answer_ok)
    palisar = e2e.start()

    raw = palisar.exchange_raw(fill(sent, origin))
    assert status_of(raw) == status
    assert origin.requests == []


def test_chunk_fault_in_a_later_block_is_a_bad_request(e2e, origin):
    for pattern in BODY_ERRORS:
        e2e.expect_error(pattern)
    origin.route("/r", answer_ok)
    palisar = e2e.start()

    with Client(palisar.port, timeout=WAIT) as c:
        c.send(fill(POST + b"Transfer-Encoding: chunked\r\n\r\n", origin))
        palisar.wait_log(r"^HTTP request header complete")
        c.send(b"5\r\nhello\r\n3 x\r\nabc\r\n0\r\n\r\n")
        raw = c.read_to_close()
    assert status_of(raw) == 400
    assert b"Malformed chunked request body." in raw
    assert origin.requests == []


# ---- origin answers ------------------------------------------------------------------

OK = b"HTTP/1.1 200 OK\r\n"

# (id, the origin's raw answer, exact head the client receives or the status it gets,
# body it receives)
ANSWERS = [
    ("folded-content-length-unfolded", OK + b"Content-Length:\r\n 5\r\n\r\nhello",
     OK + b"Content-Length: 5\r\n\r\n", b"hello"),
    ("folded-value-joined", OK + b"X: a\r\n\t b\r\nContent-Length: 5\r\n\r\nhello",
     OK + b"X: a b\r\nContent-Length: 5\r\n\r\n", b"hello"),
    ("cr-inside-a-line-is-a-space",
     OK + b"X: a\rContent-Length: 3\r\nContent-Length: 5\r\n\r\nhello",
     OK + b"X: a Content-Length: 3\r\nContent-Length: 5\r\n\r\n", b"hello"),
    ("nul-in-a-value-is-a-space", OK + b"X: a\x00b\r\nContent-Length: 5\r\n\r\nhello",
     OK + b"X: a b\r\nContent-Length: 5\r\n\r\n", b"hello"),
    ("white-space-before-colon-dropped", OK + b"Content-Length \t: 5\r\n\r\nhello",
     OK + b"Content-Length: 5\r\n\r\n", b"hello"),
    ("lf-line-ends", b"HTTP/1.1 200 OK\nServer: s\nContent-Length: 5\n\nhello",
     OK + b"Server: s\r\nContent-Length: 5\r\n\r\n", b"hello"),
    ("content-length-list-of-equal-values", OK + b"Content-Length: 5, 5\r\n\r\nhello",
     OK + b"Content-Length: 5\r\n\r\n", b"hello"),
    ("chunked-wins-over-content-length",
     OK + b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     OK + b"Content-Length: 5\r\n\r\n", b"hello"),
    ("line-without-colon", OK + b"Content-Length: 5\r\nJust words\r\n\r\nhello", 502, b""),
    ("name-not-a-token", OK + b"Bad Name: 1\r\nContent-Length: 5\r\n\r\nhello", 502, b""),
    ("different-content-lengths", OK + b"Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
     502, b""),
    ("gzip-then-chunked", OK + b"Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     502, b""),
    ("gzip-alone", OK + b"Transfer-Encoding: gzip\r\n\r\nhello", 502, b""),
    ("identity-with-length", OK + b"Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello",
     502, b""),
    # A 204 may carry no framing field; a 304 keeps its length: it describes the entity.
    ("204-content-length-dropped", b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
     b"HTTP/1.1 204 No Content\r\n\r\n", b""),
    ("204-transfer-encoding-dropped",
     b"HTTP/1.1 204 No Content\r\nX: y\r\nTransfer-Encoding: chunked\r\n\r\n",
     b"HTTP/1.1 204 No Content\r\nX: y\r\n\r\n", b""),
    ("304-content-length-kept", b"HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n",
     b"HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", b""),
    # A field the Connection value names goes, whatever the length of its name.
    ("fields-named-by-connection-dropped",
     OK + b"Connection: X-Short, X-" + b"h" * 80 + b"\r\nX-Short: a\r\nX-" + b"h" * 80 +
     b": b\r\nX-Kept: c\r\nContent-Length: 5\r\n\r\nhello",
     OK + b"X-Kept: c\r\nContent-Length: 5\r\n\r\n", b"hello"),
]


@pytest.mark.parametrize("answer,expected,body", [r[1:] for r in ANSWERS],
                         ids=[r[0] for r in ANSWERS])
def test_origin_head_reaches_the_client_cleaned_or_refused(e2e, origin, answer, expected,
                                                           body):
    def handler(conn, req):
        conn.send(answer)
        return False
    origin.route("/r", handler)
    if isinstance(expected, int):
        e2e.expect_error(r"^failed to parse HTTP response header$")
        e2e.expect_error(r"(?i)content length")
    palisar = e2e.start()

    raw = palisar.exchange_raw(fill(GET + b"\r\n", origin)) if isinstance(expected, int) \
        else None
    if raw is not None:
        assert status_of(raw) == expected
        return
    with Client(palisar.port, timeout=WAIT) as c:
        c.send(fill(GET + b"\r\n", origin))
        resp = c.response()
    assert resp.head == expected
    assert resp.body == body


@pytest.mark.parametrize("framing,connections", [
    (b"Transfer-Encoding: chunked\r\n", 1),
    (b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", 2),
], ids=["chunked-kept", "chunked-with-content-length-not-reused"])
def test_origin_connection_after_an_answer_with_both_framings(e2e, origin, framing,
                                                                connections):
    def handler(conn, req):
        conn.send(OK + framing + b"\r\n5\r\nhello\r\n0\r\n\r\n")
        return True
    origin.route("/r", handler)
    palisar = e2e.start()

    with Client(palisar.port, timeout=WAIT) as c:
        for _ in range(2):
            c.send(fill(GET + b"\r\n", origin))
            resp = c.response()
            assert resp.status == 200 and resp.body == b"hello", resp.head
    assert len(origin.requests) == 2
    assert origin.connections == connections


# ---- the target a parent proxy receives ------------------------------------------------

# (id, request line and fields from the client, exact head the parent proxy receives)
PARENT = [
    # The parent reads the URL the rules and ratings saw: the absolute form made of what
    # the proxy understood of the target, never the client's own spelling of it.
    ("dot-segments-resolved", b"GET http://www.example.com/a/../b?x=/../y HTTP/1.1\r\n\r\n",
     b"GET http://www.example.com/b?x=/../y HTTP/1.1\r\nHost: www.example.com\r\n\r\n"),
    ("scheme-and-host-in-canonical-form",
     b"GET HTTP://WWW.Example.COM.:80/%7Ea HTTP/1.1\r\n\r\n",
     b"GET http://www.example.com/~a HTTP/1.1\r\nHost: www.example.com\r\n\r\n"),
    ("origin-form-made-absolute",
     b"GET /a?q HTTP/1.1\r\nHost: WWW.example.com:8080\r\n\r\n",
     b"GET http://www.example.com:8080/a?q HTTP/1.1\r\nHost: www.example.com:8080\r\n\r\n"),
    ("empty-path", b"GET http://www.example.com HTTP/1.1\r\n\r\n",
     b"GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\n\r\n"),
    # RFC 9110, 4.2.4: no user information in an http target.
    ("http-user-information-left-out",
     b"GET http://u:pw@www.example.com/a HTTP/1.1\r\n\r\n",
     b"GET http://www.example.com/a HTTP/1.1\r\nHost: www.example.com\r\n\r\n"),
    # The parent logs in to an FTP server with them.
    ("ftp-user-information-kept",
     b"GET ftp://u:p%40w@ftp.example.com/f.txt HTTP/1.1\r\n\r\n",
     b"GET ftp://u:p%40w@ftp.example.com/f.txt HTTP/1.1\r\nHost: ftp.example.com\r\n\r\n"),
]


@pytest.mark.parametrize("sent,head", [r[1:] for r in PARENT], ids=[r[0] for r in PARENT])
def test_target_for_a_parent_proxy_is_rebuilt(e2e, origin, sent, head):
    class AnyTarget(dict):
        def get(self, key, default=None):
            return answer_ok
    origin.routes = AnyTarget()
    palisar = e2e.start(NetworkConfiguration="1", HTTPProxyServer="127.0.0.1",
                        HTTPProxyPort=str(origin.port))

    with Client(palisar.port, timeout=WAIT) as c:
        c.send(sent)
        resp = c.response()
        assert resp.status == 200 and resp.body == b"ok", resp.head
    [req] = origin.requests
    assert req.head == head
