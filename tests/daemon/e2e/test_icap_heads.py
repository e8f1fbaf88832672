# Encapsulated heads come back to the ICAP client, which passes them on to the next hop:
# they are held to the rules of the HTTP proxy. A request head that two peers could read
# differently is refused as the HTTP proxy refuses it: the answer carries the HTTP error
# page "400 Bad Request" in place of the message (the fault is the HTTP client's; an ICAP
# error would count against the service), and the connection ends when a body follows.
# A response head is cleaned where it can be (control bytes become spaces, as the HTTP
# proxy cleans an origin's head: Squid passes them from its origins, and a refusal would
# count against the service) and refused (ICAP 400) where it cannot.
# The framing fields must give one body length: conflicting or
# malformed lengths, a transfer coding other than chunked alone, and chunked beside a
# Content-Length are refused whether or not a body follows. What goes back is rebuilt:
# one CRLF-ended "Name: value" line per field. Each row gives the head sent and the
# exact head that comes back, or None when the request is refused.
import pytest

from harness import icap_request


def icap_uri(daemon):
    return "icap://127.0.0.1:%d/x" % daemon.icap_port


@pytest.fixture
def icap(e2e):
    return e2e.start(ICAPPort="free")


GET = b"GET http://h/f.bin HTTP/1.1\r\nHost: h\r\n\r\n"
POST = b"POST http://h/up HTTP/1.1\r\nHost: h\r\n"
OK = b"HTTP/1.1 200 OK\r\n"

# (id, encapsulated request head, body or None, exact head that comes back or None)
REQUESTS = [
    ("fields-rebuilt", POST + b"X-A:   spaced \t\nAccept: */*\nEmpty:\r\n\r\n", None,
     POST + b"X-A: spaced\r\nAccept: */*\r\nEmpty:\r\n\r\n"),
    ("chunked-kept", POST + b"Transfer-Encoding: chunked\r\n\r\n", b"hello",
     POST + b"Transfer-Encoding: chunked\r\n\r\n"),
    ("white-space-before-colon", POST + b"Content-Length : 5\r\n\r\n", b"hello", None),
    ("folded-value", POST + b"X: a\r\n\tb\r\n\r\n", None, None),
    ("folded-content-length", POST + b"Content-Length:\r\n 5\r\n\r\n", b"hello", None),
    ("two-host-fields", POST + b"Host: other\r\n\r\n", None, None),
    ("line-without-colon", POST + b"Just some words\r\n\r\n", None, None),
    ("method-not-a-token", b"G(T http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", None, None),
    ("request-line-with-extra-words", b"GET http://h/ HTTP/1.1 more\r\nHost: h\r\n\r\n",
     None, None),
    ("different-content-lengths-without-body",
     POST + b"Content-Length: 5\r\nContent-Length: 6\r\n\r\n", None, None),
    ("content-length-not-a-number-without-body", POST + b"Content-Length: 5x\r\n\r\n", None,
     None),
    ("content-length-beyond-64-bits", POST + b"Content-Length: 99999999999999999999\r\n\r\n",
     None, None),
    ("chunked-beside-content-length-without-body",
     POST + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", None, None),
    ("gzip-then-chunked", POST + b"Transfer-Encoding: gzip, chunked\r\n\r\n", b"hello", None),
    ("chunked-twice", POST + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     b"hello", None),
    ("identity", POST + b"Transfer-Encoding: identity\r\n\r\n", b"hello", None),
]

# (id, encapsulated response head, body or None, exact head that comes back or None)
RESPONSES = [
    ("control-bytes-cleaned", OK + b"X-A: a\x01b\x7f\r\nX-Z: \x00z\r\nContent-Length: 5\r\n\r\n",
     b"hello", OK + b"X-A: a b\r\nX-Z: z\r\nContent-Length: 5\r\n\r\n"),
    ("zero-in-the-status-line-cleaned", b"HTTP/1.0 200 O\0K\r\nContent-Length: 5\r\n\r\n",
     b"hello", b"HTTP/1.0 200 O K\r\nContent-Length: 5\r\n\r\n"),
    ("white-space-before-colon-dropped", OK + b"Content-Length \t: 5\r\n\r\n", b"hello",
     OK + b"Content-Length: 5\r\n\r\n"),
    ("folded-value-joined", OK + b"X: a\r\n\t b\r\nContent-Length: 5\r\n\r\n", b"hello",
     OK + b"X: a b\r\nContent-Length: 5\r\n\r\n"),
    ("folded-content-length-unfolded", OK + b"Content-Length:\r\n 5\r\n\r\n", b"hello",
     OK + b"Content-Length: 5\r\n\r\n"),
    ("lf-line-ends", b"HTTP/1.1 200 OK\nServer: s\nContent-Length: 5\n\n", b"hello",
     OK + b"Server: s\r\nContent-Length: 5\r\n\r\n"),
    ("chunked-kept", OK + b"Transfer-Encoding: chunked\r\n\r\n", b"hello",
     OK + b"Transfer-Encoding: chunked\r\n\r\n"),
    # A reply to HEAD keeps the length of the body it does not carry.
    ("length-without-body-kept", OK + b"Content-Length: 300\r\n\r\n", None,
     OK + b"Content-Length: 300\r\n\r\n"),
    # A 204 has no body: a framing field there would take the next answer's bytes.
    ("204-framing-dropped",
     b"HTTP/1.1 204 No Content\r\nX: y\r\nContent-Length: 5\r\nTransfer-Encoding: chunked"
     b"\r\n\r\n", None, b"HTTP/1.1 204 No Content\r\nX: y\r\n\r\n"),
    ("304-length-kept", b"HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", None,
     b"HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n"),
    ("line-without-colon", OK + b"Content-Length: 5\r\nJust words\r\n\r\n", b"hello", None),
    ("name-not-a-token", OK + b"Bad Name: 1\r\nContent-Length: 5\r\n\r\n", b"hello", None),
    ("different-content-lengths-without-body",
     OK + b"Content-Length: 5\r\nContent-Length: 6\r\n\r\n", None, None),
    ("content-length-list-that-differs-without-body", OK + b"Content-Length: 5, 6\r\n\r\n",
     None, None),
    ("negative-content-length-without-body", OK + b"Content-Length: -1\r\n\r\n", None, None),
    ("chunked-beside-content-length-without-body",
     OK + b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", None, None),
    ("gzip-then-chunked", OK + b"Transfer-Encoding: gzip, chunked\r\n\r\n", b"hello", None),
    ("gzip-alone", OK + b"Transfer-Encoding: gzip\r\n\r\n", b"hello", None),
]


def check_answer(c, daemon, a, part, expected, body):
    if expected is None and part == "res-hdr":
        assert a.status_line == "ICAP/1.0 400 Bad Request"
        assert a.lines[-2:] == ["Encapsulated: null-body=0", "Connection: close"]
        assert c.closed_by_peer()
        assert daemon.wait_log(r"^invalid ICAP request received$", "INFO")
        return
    assert a.status == 200, a.raw_head
    if expected is None:
        assert "req-hdr" not in a.heads
        assert a.heads["res-hdr"].startswith(b"HTTP/1.0 400 Bad Request\r\n")
        assert b"<i>Unable to parse request header.</i>" in a.body
        assert daemon.wait_log(r"^invalid ICAP request received$", "INFO")
        if body is not None:
            assert c.closed_by_peer()
            return
    else:
        assert a.heads[part] == expected
        assert a.body == body
    # The connection serves the next request.
    c.send(icap_request("OPTIONS", icap_uri(daemon)))
    assert c.answer().status == 200


@pytest.mark.parametrize("head,body,expected", [r[1:] for r in REQUESTS],
                         ids=[r[0] for r in REQUESTS])
def test_encapsulated_request_head(icap, head, body, expected):
    with icap.icap() as c:
        c.send(icap_request("REQMOD", icap_uri(icap), req_head=head, body=body))
        check_answer(c, icap, c.answer(), "req-hdr", expected, body)


@pytest.mark.parametrize("head,body,expected", [r[1:] for r in RESPONSES],
                         ids=[r[0] for r in RESPONSES])
def test_encapsulated_response_head(icap, head, body, expected):
    with icap.icap() as c:
        c.send(icap_request("RESPMOD", icap_uri(icap), req_head=GET, res_head=head,
                            body=body))
        check_answer(c, icap, c.answer(), "res-hdr", expected, body)


# The request head of a RESPMOD does not come back, but it names the URL that is filtered
# and logged: one that the origin could have read otherwise is refused as well, and the
# page takes the response's place.
def test_respmod_request_head_with_two_hosts_is_refused(icap):
    with icap.icap() as c:
        c.send(icap_request("RESPMOD", icap_uri(icap),
                            req_head=b"GET /f HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                            res_head=OK + b"Content-Length: 5\r\n\r\n", body=b"hello"))
        check_answer(c, icap, c.answer(), "req-hdr", None, b"hello")
