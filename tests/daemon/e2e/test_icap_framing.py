# The HTTP framing of the encapsulated message: a body that disagrees with the
# Content-Length of its head would come back as a message the next hop reads otherwise
# (the bytes beyond the length as a further message), so it is refused with 400 while no
# answer has begun, and ends the answer without its last chunk once one has. A response
# body ended short of its length is answered as it came, under that length. An
# encapsulated head without a body keeps its length (a reply to HEAD). Infected bodies
# never come back, whatever the framing of the request.
import re

import pytest

from harness import chunked, eicar, icap_request, pattern_bytes

HELD = 32768
RESERVE = 1024


def icap_uri(daemon):
    return "icap://127.0.0.1:%d/x" % daemon.icap_port


def get_head():
    return b"GET http://h/f.bin HTTP/1.1\r\nHost: h\r\n\r\n"


def post_head(fields):
    return ("\r\n".join(["POST http://h/up HTTP/1.1", "Host: h"] + fields)
            + "\r\n\r\n").encode()


def ok_head(fields):
    return ("\r\n".join(["HTTP/1.1 200 OK", "Content-Type: application/octet-stream"]
                        + fields) + "\r\n\r\n").encode()


def message(daemon, method, fields, body):
    if method == "REQMOD":
        return icap_request("REQMOD", icap_uri(daemon), req_head=post_head(fields), body=body)
    return icap_request("RESPMOD", icap_uri(daemon), req_head=get_head(),
                        res_head=ok_head(fields), body=body)


@pytest.fixture
def icap(e2e):
    return e2e.start(ICAPPort="free")


# (name, method, head fields, body, refused)
FRAMINGS = [
    ("longer", "RESPMOD", ["Content-Length: 3"], b"abcdefghij", True),
    ("request longer", "REQMOD", ["Content-Length: 2"], b"abcde", True),
    ("not a number", "RESPMOD", ["Content-Length: 3x"], b"abc", True),
    ("two values", "RESPMOD", ["Content-Length: 3", "Content-Length: 4"], b"abc", True),
    ("beside chunked", "RESPMOD", ["Content-Length: 3", "Transfer-Encoding: chunked"],
     b"abc", True),
    ("equal", "RESPMOD", ["Content-Length: 3"], b"abc", False),
    ("request equal", "REQMOD", ["Content-Length: 5"], b"abcde", False),
    # Repeated equal values are the one length (c-icap-client sends two lines).
    ("equal lines", "RESPMOD", ["Content-Length: 3", "Content-Length: 3"], b"abc", False),
    ("no body", "RESPMOD", ["Content-Length: 300"], None, False),
    ("empty body", "RESPMOD", ["Content-Length: 300"], b"", False),
]


def assert_refused(c, answer):
    # A framing the client got wrong: 400, and the connection ends.
    assert answer.status_line == "ICAP/1.0 400 Bad Request"
    assert answer.lines[-2:] == ["Encapsulated: null-body=0", "Connection: close"]
    assert c.closed_by_peer()


@pytest.mark.parametrize("name,method,fields,body,refused", FRAMINGS,
                         ids=[f[0] for f in FRAMINGS])
def test_body_against_its_content_length(icap, name, method, fields, body, refused):
    with icap.icap() as c:
        c.send(message(icap, method, fields, body))
        a = c.answer()
        if refused:
            assert_refused(c, a)
            return
        assert a.status == 200
        head = a.heads["req-hdr" if method == "REQMOD" else "res-hdr"].decode()
        assert [l for l in head.split("\r\n") if l.startswith("Content-Length")] == fields
        assert a.body == (body or None)
        # The connection serves the next request.
        c.send(icap_request("OPTIONS", icap_uri(icap)))
        assert c.answer().status == 200


@pytest.mark.parametrize("rest,refused", [(b"efgh", False), (b"efghij", True)])
def test_length_counts_the_preview_and_the_rest(icap, rest, refused):
    body = b"abcd" + rest
    with icap.icap() as c:
        c.send(icap_request("RESPMOD", icap_uri(icap), req_head=get_head(),
                            res_head=ok_head(["Content-Length: 8"]), body=body, preview=4))
        assert c.answer().status_line == "ICAP/1.0 100 Continue"
        c.send(chunked(rest))
        a = c.answer()
        if refused:
            assert a.status == 400
            assert c.closed_by_peer()
        else:
            assert a.status == 200 and a.body == body


# The Encapsulated offsets say where each part begins: an encapsulated head must end right
# where the next entity begins, and the first entity begins at 0. Bytes read by another
# boundary would be taken as a part, or a further request, that the client did not send.
# (name, Encapsulated value, encapsulated bytes, refused); the OPTIONS request hidden in
# some of them would get an answer of its own if the head ended at its blank line.
OPTIONS_INSIDE = b"OPTIONS icap://h/x ICAP/1.0\r\n\r\n"
LF_HEAD = b"GET http://h/f.bin HTTP/1.1\r\nHost: h\n\n" + OPTIONS_INSIDE
REQ, RES = get_head(), ok_head([])
OFFSETS = [
    ("exact", "req-hdr=0, res-hdr=%d, res-body=%d" % (len(REQ), len(REQ) + len(RES)),
     REQ + RES + chunked(b"abc"), False),
    ("head longer than its span", "req-hdr=0, res-hdr=10, res-body=%d" % (len(REQ) + len(RES)),
     REQ + RES + chunked(b"abc"), True),
    ("bytes between the heads",
     "req-hdr=0, res-hdr=%d, res-body=%d" % (len(REQ) + 2, len(REQ) + 2 + len(RES)),
     REQ + b"\r\n" + RES + chunked(b"abc"), True),
    ("null body beyond the head", "req-hdr=0, null-body=%d" % (len(REQ) + len(OPTIONS_INSIDE)),
     REQ + OPTIONS_INSIDE, True),
    ("head ended by a bare blank line", "req-hdr=0, null-body=%d" % len(LF_HEAD), LF_HEAD,
     True),
    ("first entity not at 0", "res-hdr=5, res-body=%d" % (5 + len(RES)),
     RES + chunked(b"abc"), True),
]


@pytest.mark.parametrize("name,encapsulated,data,refused", OFFSETS, ids=[o[0] for o in OFFSETS])
def test_heads_end_where_the_offsets_say(icap, name, encapsulated, data, refused):
    method = "REQMOD" if "res-hdr" not in encapsulated else "RESPMOD"
    request = ("%s %s ICAP/1.0\r\nEncapsulated: %s\r\n\r\n"
               % (method, icap_uri(icap), encapsulated)).encode() + data
    with icap.icap() as c:
        c.send(request)
        a = c.answer()
        if refused:
            assert_refused(c, a)
            return
        assert a.status == 200 and a.body == b"abc"
        c.send(icap_request("OPTIONS", icap_uri(icap)))
        assert c.answer().status == 200


def respmod_start(daemon, length):
    req = get_head()
    res = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % length
    return (("RESPMOD %s ICAP/1.0\r\nEncapsulated: req-hdr=0, res-hdr=%d, res-body=%d\r\n\r\n"
             % (icap_uri(daemon), len(req), len(req) + len(res))).encode() + req + res)


def one_chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


MODES = [
    ("default", {}),
    ("trickle", {"KeepAliveMode": "trickle", "KeepaliveInterval": "1"}),
]


@pytest.mark.parametrize("mode,options", MODES, ids=[m[0] for m in MODES])
@pytest.mark.parametrize("more", [3000, 0], ids=["longer", "shorter"])
def test_body_that_breaks_its_length_after_the_answer_began(e2e, mode, options, more):
    # The client pauses with more than the held part sent: the answer starts. A body that
    # then turns out longer than its length never gets the last chunk. One that the client
    # ends short of it (as Squid does when its own client left) is answered with exactly
    # the bytes sent and the last chunk, then the connection ends: a cut connection would
    # count against the service.
    daemon = e2e.start(ICAPPort="free", ReserveDataSize=str(RESERVE), **options)
    first = pattern_bytes(HELD + 5000, seed=21)
    with daemon.icap() as c:
        c.send(respmod_start(daemon, len(first) + 1000) + one_chunk(first))
        head = c.stream.read_head()
        assert head.startswith(b"ICAP/1.0 200 OK\r\n")
        enc = re.search(rb"Encapsulated: res-hdr=0, res-body=(\d+)\r\n", head)
        assert c.stream.read_exact(int(enc.group(1))).startswith(b"HTTP/1.1 200 OK\r\n")
        # A first slice of the part scanned clean.
        size = c.stream.read_line()
        assert re.fullmatch(rb"[0-9a-f]+", size)
        answered = c.stream.read_exact(int(size, 16))
        assert c.stream.read_line() == b""
        c.send((one_chunk(pattern_bytes(more, seed=22)) if more else b"") + b"0\r\n\r\n")
        if more:
            got = c.stream.buf + c.read_to_close()
            assert not got.endswith(b"0\r\n\r\n")
        else:
            rest, _ = c.stream.read_chunked()
            assert answered + rest == first
            assert c.read_to_close() == b""
    assert daemon.wait_log(r"^invalid ICAP request received$", "INFO")


E = eicar()
MULTIPART = b"--b\r\n\r\n" + E + b"\r\n--b--\r\n"

# (name, method, encapsulated head, body, preview, ieof, chunk size)
INFECTED = [
    ("preview then the rest", "RESPMOD", None, b"abcd" + E, 4, False, None),
    ("all in the preview", "RESPMOD", None, E, 100, True, None),
    ("one-byte chunks", "RESPMOD", None, E, None, False, 1),
    ("multipart upload after a preview", "REQMOD",
     post_head(["Content-Type: multipart/form-data; boundary=b"]), MULTIPART, 10, False, 3),
]


@pytest.mark.parametrize("name,method,head,body,preview,ieof,size", INFECTED,
                         ids=[i[0] for i in INFECTED])
@pytest.mark.parametrize("slowly", [False, True], ids=["whole", "bytewise"])
def test_infected_body_never_comes_back(icap, name, method, head, body, preview, ieof, size,
                                        slowly):
    clean = b"clean body"
    first = icap_request(method, icap_uri(icap),
                         req_head=head if method == "REQMOD" else get_head(),
                         res_head=ok_head([]) if method == "RESPMOD" else None,
                         body=body, preview=preview, ieof=ieof, chunk=size)
    if preview is not None and not ieof:
        first += chunked(body[preview:], size)
    # A clean request pipelined behind it is answered after it, in full.
    data = first + icap_request("RESPMOD", icap_uri(icap), req_head=get_head(),
                                res_head=ok_head([]), body=clean)
    with icap.icap() as c:
        if slowly:
            c.send_slowly(data)
        else:
            c.send(data)
        answers = [c.answer() for _ in range(3 if preview is not None and not ieof else 2)]
    got = [a.status for a in answers]
    assert got == ([100] if len(answers) == 3 else []) + [200, 200]
    blocked, passed = answers[-2:]
    assert blocked.heads["res-hdr"].startswith(b"HTTP/1.0 403 Forbidden\r\n")
    assert E not in blocked.body and E[:20] not in blocked.body
    assert passed.body == clean


# A body that its client ends short of the Content-Length of its head, as Squid does when
# its origin cut the response: a response body comes back with exactly the bytes sent,
# scanned, under the declared length and with the last chunk, and the connection then
# ends, however the body arrived; infected, it gets the block page. A refusal would count
# as a failure of the service (Squid suspends a service after ten, for all its clients).
# A request body ended short is refused: passed on, its origin would wait for the rest.
# (name, method, body sent, preview, ieof, outcome)
SHORT = [
    ("response", "RESPMOD", b"abc", None, False, "answered"),
    ("response after a preview", "RESPMOD", b"abcdef", 4, False, "answered"),
    ("response all in the preview", "RESPMOD", b"abc", 10, True, "answered"),
    ("infected response", "RESPMOD", E, None, False, "blocked"),
    ("request", "REQMOD", b"abc", None, False, "refused"),
]


@pytest.mark.parametrize("name,method,body,preview,ieof,outcome", SHORT,
                         ids=[s[0] for s in SHORT])
def test_body_ended_short_of_its_length(icap, name, method, body, preview, ieof, outcome):
    fields = ["Content-Length: %d" % (len(body) + 100)]
    head = {"req_head": post_head(fields)} if method == "REQMOD" else \
        {"req_head": get_head(), "res_head": ok_head(fields)}
    with icap.icap() as c:
        c.send(icap_request(method, icap_uri(icap), body=body, preview=preview, ieof=ieof,
                            **head))
        if preview is not None and not ieof:
            assert c.answer().status_line == "ICAP/1.0 100 Continue"
            c.send(chunked(body[preview:]))
        a = c.answer()
        if outcome == "refused":
            assert_refused(c, a)
            return
        assert a.status == 200 and a.header("Connection") == "close", a.raw_head
        if outcome == "blocked":
            assert a.heads["res-hdr"].startswith(b"HTTP/1.0 403 Forbidden\r\n")
            assert E not in a.body and E[:20] not in a.body
        else:
            assert fields[0].encode() in a.heads["res-hdr"].split(b"\r\n")
            assert a.body == body
        assert c.closed_by_peer()
