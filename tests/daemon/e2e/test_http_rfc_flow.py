# The flow of an exchange through the proxy: interim answers before the final one (and
# without end), an origin that answers nothing, when the client's connection ends, a
# head that trickles in, ranges of a scanned object, a client that leaves while its
# download is scanned, and what alert pages and debug traces show of the server.
import os
import select
import socket
import stat
import threading

import pytest

from harness import (Client, WAIT, answer_timed_out, eicar, request_bytes, response_bytes,
                     send_without_end, wait_until)

# Long enough that no scenario here ends by it unless it means to.
LONG_CLIENT_TIMEOUT = "600"

FINAL = response_bytes(b"hello")  # 200 with "Content-Length: 5"
EARLY_HINTS = b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
PROCESSING = b"HTTP/1.1 102 Processing\r\n\r\n"


def get(url, version="HTTP/1.1", headers=()):
    return request_bytes("GET", url, headers=list(headers), version=version)


# ---------------------------------------------------------------------------------------
# Interim answers

# name -> (interim answers the origin sends before the final one, client version, the
# interim answers the client must get)
INTERIM_CASES = {
    "103 then 200": ([EARLY_HINTS], "HTTP/1.1", [EARLY_HINTS]),
    "102, 103 then 200": ([PROCESSING, EARLY_HINTS], "HTTP/1.1", [PROCESSING, EARLY_HINTS]),
    "HTTP/1.0 client gets no 1xx": ([EARLY_HINTS], "HTTP/1.0", []),
    # An interim answer has no body: framing fields there are dropped, not passed on.
    "103 without its length": ([b"HTTP/1.1 103 Early Hints\r\nContent-Length: 5\r\n" +
                                EARLY_HINTS.split(b"\r\n", 1)[1]], "HTTP/1.1", [EARLY_HINTS]),
    "103 without its coding": ([b"HTTP/1.1 103 Early Hints\r\nTransfer-Encoding: chunked\r\n" +
                                EARLY_HINTS.split(b"\r\n", 1)[1]], "HTTP/1.1", [EARLY_HINTS]),
}


@pytest.mark.parametrize("together", [True, False], ids=["one write", "own writes"])
@pytest.mark.parametrize("case", list(INTERIM_CASES))
def test_interim_answers_pass_and_the_final_answer_follows(e2e, origin, case, together):
    interim, version, expected = INTERIM_CASES[case]
    released = threading.Event()

    def handler(conn, req):
        if together:
            conn.send(b"".join(interim) + FINAL)
            return True
        for part in interim:
            conn.send(part)
        # The final answer is held back until the client has had the interim ones, so
        # each reaches the proxy in its own read.
        if expected:
            conn.hold(released)
        conn.send(FINAL)
        return True

    origin.route("/hints", handler)
    palisar = e2e.start(ClientTimeout=LONG_CLIENT_TIMEOUT)
    keep = [("Connection", "keep-alive")] if version == "HTTP/1.0" else []
    with Client(palisar.port, timeout=WAIT) as c:
        c.send(get(origin.url("/hints"), version, keep))
        got = []
        for _ in expected:
            head = c.stream.read_head()
            got.append(head)
        released.set()
        assert got == expected
        final = c.response()
        assert final.head + final.body == FINAL
        # The connection goes on: a second request on it is answered as well.
        c.send(get(origin.url("/hints"), version, keep))
        for _ in expected:
            c.stream.read_head()
        released.set()
        assert c.response().status == 200
    assert len(origin.requests) == 2


# The answer to HEAD ends with its head, but an interim answer to HEAD is not that
# answer: the bytes behind it, arriving in the same read, are the final head.
FINAL_HEAD = FINAL[:FINAL.index(b"\r\n\r\n") + 4]


@pytest.mark.parametrize("version", ["HTTP/1.1", "HTTP/1.0"])
def test_interim_answer_to_head_is_followed_by_the_final_head(e2e, origin, version):
    origin.route("/hints", lambda conn, req: conn.send(
        b"HTTP/1.1 100 Continue\r\n\r\n" + EARLY_HINTS + FINAL_HEAD) or True)
    palisar = e2e.start(ClientTimeout=LONG_CLIENT_TIMEOUT)
    keep = [("Connection", "keep-alive")] if version == "HTTP/1.0" else []
    head = request_bytes("HEAD", origin.url("/hints"), headers=keep, version=version)
    with Client(palisar.port, timeout=WAIT) as c:
        for _ in range(2):
            c.send(head)
            if version == "HTTP/1.1":
                assert c.stream.read_head() == b"HTTP/1.1 100 Continue\r\n\r\n"
                assert c.stream.read_head() == EARLY_HINTS
            final = c.response("HEAD")
            assert final.head == FINAL_HEAD
    # Nothing of the exchange was taken for a body: the origin connection served both.
    assert len(origin.requests) == 2 and origin.connections == 1


def test_reply_rules_judge_the_final_answer_after_an_interim_one(e2e, origin):
    origin.route("/a.png", lambda conn, req: conn.send(EARLY_HINTS + response_bytes(
        b"PNG data", headers=[("Content-Type", "image/png")])) or True)
    acl = os.path.join(e2e.directory, "acl.conf")
    with open(acl, "w") as f:
        f.write("acl img rep_mime_type ^image/\nhttp_reply_access deny img\n")
    palisar = e2e.start(AclConfigFile=acl)
    with Client(palisar.port, timeout=WAIT) as c:
        c.send(get(origin.url("/a.png")))
        assert c.stream.read_head() == EARLY_HINTS
        resp = c.response()
    assert resp.status == 403 and b"PNG data" not in resp.body, resp.head


# An origin whose final answer never comes, each of its sends well within ServerTimeout:
# name -> (what it sends first, what it then repeats, client version, whether the client
# sees interim heads). All of it together is one wait, bounded by ServerTimeout from the
# request's send.
ENDLESS_SERVER_TIMEOUT = 2
# The endless peer goes on for WAIT seconds: an answer well before that shows the bound,
# with room for a slow machine.
ENDLESS_BOUND = ENDLESS_SERVER_TIMEOUT + 15
ENDLESS_GAP = 0.3
ENDLESS_CASES = {
    "100 Continue without end": (b"", b"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1", True),
    "102 Processing without end": (b"", PROCESSING, "HTTP/1.1", True),
    "103 without end to an HTTP/1.0 client": (b"", EARLY_HINTS, "HTTP/1.0", False),
    "final head trickled line by line": (b"HTTP/1.1 200 OK\r\n", b"X-Pad: p\r\n",
                                         "HTTP/1.1", False),
}


@pytest.mark.parametrize("case", list(ENDLESS_CASES))
def test_answer_that_never_gets_past_its_preliminaries_times_out(e2e, origin, case):
    first, repeated, version, interim = ENDLESS_CASES[case]

    def handler(conn, req):
        send_without_end(conn, first, repeated, ENDLESS_GAP)
        return False

    origin.route("/endless", handler)
    palisar = e2e.start(ClientTimeout=LONG_CLIENT_TIMEOUT,
                        ServerTimeout=str(ENDLESS_SERVER_TIMEOUT))
    took, interim_heads = answer_timed_out(palisar.port, get(origin.url("/endless"), version))
    assert (interim_heads > 0) == interim
    assert took < ENDLESS_BOUND, "the answer took %.1f s" % took
    assert palisar.log_matching(r"^connection to server \(.*\) timed out$")


# ---------------------------------------------------------------------------------------
# An origin that gives no answer

def close_at_once(conn, req):
    return False


def close_after_hints(conn, req):
    conn.send(EARLY_HINTS)
    return False


@pytest.mark.parametrize("handler,interim", [(close_at_once, b""),
                                             (close_after_hints, EARLY_HINTS)],
                         ids=["before any head", "after an interim answer"])
def test_origin_closing_without_an_answer_gives_502(e2e, origin, handler, interim):
    origin.route("/gone", handler)
    palisar = e2e.start(ClientTimeout=LONG_CLIENT_TIMEOUT)
    with Client(palisar.port, timeout=WAIT) as c:
        c.send(get(origin.url("/gone")))
        if interim:
            assert c.stream.read_head() == interim
        resp = c.response()
        assert resp.start_line == "HTTP/1.0 502 Bad Gateway", resp.head
        assert b"Connection closed by server without a response." in resp.body
        assert c.closed_by_peer()


# ---------------------------------------------------------------------------------------
# Connection handling

# name -> (version, header lines, whether the proxy closes after the response)
CONNECTION_CASES = {
    "1.1 Connection: close": ("HTTP/1.1", [("Connection", "close")], True),
    "1.1 Proxy-Connection: close": ("HTTP/1.1", [("Proxy-Connection", "close")], True),
    "1.1 close among tokens": ("HTTP/1.1", [("Connection", "x-hop, Close")], True),
    "1.0 without keep-alive": ("HTTP/1.0", [], True),
    "1.0 with keep-alive": ("HTTP/1.0", [("Connection", "keep-alive")], False),
    "1.0 Proxy-Connection: keep-alive": ("HTTP/1.0", [("Proxy-Connection", "keep-alive")],
                                         False),
    "1.1 plain": ("HTTP/1.1", [], False),
}


@pytest.mark.parametrize("case", list(CONNECTION_CASES))
def test_client_connection_closes_after_the_response_when_asked(e2e, origin, case):
    version, headers, closes = CONNECTION_CASES[case]
    origin.serve("/page", b"hello")
    palisar = e2e.start(ClientTimeout=LONG_CLIENT_TIMEOUT)
    with Client(palisar.port, timeout=WAIT) as c:
        c.send(get(origin.url("/page"), version, headers))
        resp = c.response()
        assert resp.status == 200 and resp.body == b"hello", resp.head
        if closes:
            # Long before ClientTimeout: the proxy ends the connection itself.
            assert c.closed_by_peer()
        else:
            c.send(get(origin.url("/page"), version, headers))
            assert c.response().body == b"hello"
    # The thread that served the connection ends with it.
    wait_until(lambda: palisar.log_matching(r"^finished session with id "),
               "the session's end")


# ---------------------------------------------------------------------------------------
# A head that trickles in

def test_head_must_complete_within_client_timeout_from_its_first_byte(e2e, origin):
    origin.serve("/slow", b"hello")
    palisar = e2e.start(ClientTimeout="2")
    head = get(origin.url("/slow"), headers=[("X-Pad", "p" * 60)])
    sock = socket.create_connection(("127.0.0.1", palisar.port), timeout=WAIT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sent = 0
    closed = False
    try:
        # One byte every half second: each byte alone is well within ClientTimeout,
        # the whole head (over 40 s) is not.
        while sent < len(head) and not closed:
            try:
                sock.sendall(head[sent:sent + 1])
                sent += 1
                if select.select([sock], [], [], 0.5)[0]:
                    closed = sock.recv(4096) == b""
            except (BrokenPipeError, ConnectionResetError):
                closed = True
    finally:
        sock.close()
    assert closed, "the proxy took the whole head"
    assert sent < len(head)
    assert palisar.log_matching(r"^connection to client \(127\.0\.0\.1\) timed out$")
    assert origin.requests == []


# ---------------------------------------------------------------------------------------
# Ranges of a scanned object

def ranged(body):
    """A route answering Range requests with 206 parts of body, others whole."""
    def handler(conn, req):
        spec = req.header("Range")
        if spec is None:
            conn.send(response_bytes(body, headers=[("Accept-Ranges", "bytes")]))
            return True
        first, _, last = spec.partition("=")[2].partition("-")
        first = int(first)
        last = int(last) if last else len(body) - 1
        part = body[first:last + 1]
        conn.send(response_bytes(part, status="206 Partial Content", headers=[
            ("Accept-Ranges", "bytes"),
            ("Content-Range", "bytes %d-%d/%d" % (first, last, len(body)))]))
        return True
    return handler


def test_range_requests_cannot_split_a_scanned_object(e2e, origin):
    test_file = eicar()
    origin.route("/eicar.com", ranged(test_file))
    palisar = e2e.start(ClientTimeout=LONG_CLIENT_TIMEOUT)
    url = origin.url("/eicar.com")
    half = len(test_file) // 2
    received = b""
    for spec in ("bytes=0-%d" % (half - 1), "bytes=%d-" % half):
        with Client(palisar.port, timeout=WAIT) as c:
            c.send(get(url, headers=[("Range", spec), ("If-Range", '"v1"')]))
            resp = c.response()
        received += resp.body
        assert resp.status == 403, resp.head
        page = resp.body.decode("latin-1")
        # The alert names the object by its URL, never by the server's file.
        assert url + " &lt;&lt;&lt; Eicar-Test-Signature" in page, page
        assert palisar.options["TemporaryDir"] not in page, page
    assert test_file[:half] not in received and test_file[half:] not in received
    assert len(origin.requests) == 2
    for req in origin.requests:
        assert req.header("Range") is None and req.header("If-Range") is None, req.head
    assert palisar.log_matching(r"^Range request header removed \(ranges not supported\)$")


def test_accept_ranges_is_not_passed_on(e2e, origin):
    origin.route("/clean.txt", ranged(b"clean text\n"))
    palisar = e2e.start()
    resp = palisar.request(get(origin.url("/clean.txt"), headers=[("Range", "bytes=0-3")]))
    assert resp.status == 200 and resp.body == b"clean text\n", resp.head
    assert resp.header("Accept-Ranges") is None, resp.head
    assert resp.header("Content-Range") is None, resp.head


# ---------------------------------------------------------------------------------------
# A client that leaves while its download is held and scanned

class Abandoned:
    """An origin route that sends answer and then waits for the proxy to close the
    connection, and a client that asks for it and leaves once ready() holds."""

    def __init__(self, origin, path, answer):
        self.url = origin.url(path)
        self.answer = answer
        self.sent = threading.Event()
        self.origin_closed = threading.Event()
        origin.route(path, self._handler)

    def _handler(self, conn, req):
        conn.send(self.answer)
        self.sent.set()
        try:
            if conn.sock.recv(1) == b"":  # the proxy closed the connection
                self.origin_closed.set()
        except ConnectionResetError:
            # Closed before it read all that was sent: the kernel resets instead.
            self.origin_closed.set()
        except socket.timeout:
            pass
        return False

    def leave(self, palisar, ready, then=lambda: None):
        """The client sends its request, waits for ready(), then sends no more and
        leaves; then() runs after. Nothing of the answer must reach the client and the
        proxy must close the origin connection."""
        sock = socket.create_connection(("127.0.0.1", palisar.port), timeout=WAIT)
        try:
            sock.sendall(get(self.url))
            wait_until(ready, "the moment to leave")
            sock.shutdown(socket.SHUT_WR)
            then()
            assert self.origin_closed.wait(WAIT), "the origin connection stays open"
            assert sock.recv(65536) == b""
        finally:
            sock.close()
        assert palisar.log_matching(r"^connection closed by client$")
        assert palisar.access_lines() == []


def test_client_leaving_during_the_scan_aborts_it(e2e, origin):
    # The scan runs for about 20 s, with a progress line every 200 ms.
    e2e.scanner_args = ["--progress", "100", "--progress-interval", "200"]
    abandoned = Abandoned(origin, "/big.bin", response_bytes(b"x" * 5000))
    palisar = e2e.start(ClientTimeout=LONG_CLIENT_TIMEOUT)
    abandoned.leave(palisar, lambda: palisar.scanner.scanned(),
                    then=lambda: wait_until(lambda: "SCAN_ABORT" in palisar.scanner.received(),
                                            "the scan's abort"))


def test_client_leaving_while_the_answer_is_held_closes_the_origin_connection(e2e, origin):
    # Half of the announced body, then nothing: the proxy holds what came.
    abandoned = Abandoned(origin, "/stalled.bin",
                          b"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + b"x" * 1000)
    palisar = e2e.start(ClientTimeout=LONG_CLIENT_TIMEOUT, ServerTimeout="600")
    abandoned.leave(palisar, abandoned.sent.is_set)
    assert palisar.scanner.scanned() == []


# ---------------------------------------------------------------------------------------
# Debug traces

def test_debug_traces_hide_url_passwords_and_are_private(e2e, origin):
    origin.serve("/secret.txt", b"hello")
    trace_dir = os.path.join(e2e.directory, "tmp")
    os.makedirs(trace_dir, exist_ok=True)
    palisar = e2e.start(TemporaryDir=os.path.join(e2e.directory, "bodies") + "/",
                        _arguments=["-D2"])
    url = "http://user:hunter2@127.0.0.1:%d/secret.txt" % origin.port
    resp = palisar.request(get(url))
    assert resp.status == 200
    palisar.stop()
    traces = [os.path.join(trace_dir, n) for n in os.listdir(trace_dir)
              if n.startswith("debug_")]
    assert traces
    text = b"".join(open(p, "rb").read() for p in traces)
    assert b"user@127.0.0.1:%d/secret.txt" % origin.port in text
    assert b"hunter2" not in text
    for p in traces:
        assert stat.S_IMODE(os.lstat(p).st_mode) == 0o600, p


def test_debug_mode_without_trace_directory_says_so(e2e):
    palisar = e2e.start(TemporaryDir=os.path.join(e2e.directory, "bodies") + "/",
                        _arguments=["-D1"])
    assert ("debug traces cannot be written: ./tmp is not a writable directory"
            in palisar.stderr()), palisar.stderr()
