# Uploads that do not end as their client framed them: a body the client cuts short
# (closes, resets, stalls or breaks its chunking part-way) never reaches the origin as a
# whole request, whether it is held for the scan (nothing goes on) or relayed with the
# tunnel verdict (the origin connection ends with a reset); and an origin that answers a
# relayed upload before its body has all arrived gives the client's connection its last
# answer, never a second one nor the rest of the body read as a request.
import os
import re
import socket
import struct
import threading

import pytest

from harness import WAIT, recv_until_closed, request_bytes, wait_until

BODY_ERRORS = [r"^failed to (get|initialize) HTTP request body$",
               r"^failed to decode chunked HTTP body$"]
EARLY_ANSWER = b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 4\r\n\r\nbig!"


class Recorder:
    """An origin on a free loopback port that records, for each connection, every byte
    it receives and how the connection ended ("close", "reset" or "timeout"). With an
    answer, it sends it as soon as a request head is in and goes on reading."""

    def __init__(self, answer=None):
        self.answer = answer
        self.conns = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            rec = {"data": b"", "end": None, "ended": threading.Event()}
            self.conns.append(rec)
            threading.Thread(target=self._record, args=(sock, rec), daemon=True).start()

    def _record(self, sock, rec):
        sock.settimeout(WAIT)
        answered = self.answer is None
        try:
            while True:
                data = sock.recv(65536)
                if not data:
                    rec["end"] = "close"
                    return
                rec["data"] += data
                if not answered and b"\r\n\r\n" in rec["data"]:
                    sock.sendall(self.answer)
                    answered = True
        except socket.timeout:
            rec["end"] = "timeout"
        except ConnectionResetError:
            rec["end"] = "reset"
        finally:
            sock.close()
            rec["ended"].set()

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self.listener.close()
        self.thread.join(WAIT)


@pytest.fixture
def recorder():
    made = []

    def make(answer=None):
        made.append(Recorder(answer))
        return made[-1]
    yield make
    for r in made:
        r.close()


def start(e2e, mode, **options):
    """kspalisar holding bodies for the scan ("scan") or relaying them with the tunnel
    verdict ("tunnel")."""
    if mode == "tunnel":
        path = os.path.join(e2e.directory, "acl.conf")
        with open(path, "w") as f:
            f.write("http_access tunnel all\n")
        options["AclConfigFile"] = path
    return e2e.start(**options)


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def head(origin, fields):
    return request_bytes("POST", origin.url("/upload"), None, headers=fields)


LENGTH = [("Content-Length", "100000")]
CHUNKED = [("Transfer-Encoding", "chunked")]
PART = b"x" * 50000

# (id, framing fields, the body bytes the client sends, then how it leaves: "close",
# "reset", "stall" (until ClientTimeout) or bytes the proxy refuses the body for)
CUTS = [
    ("fewer-bytes-than-the-length-then-close", LENGTH, PART, "close"),
    ("fewer-bytes-than-the-length-then-reset", LENGTH, PART, "reset"),
    ("fewer-bytes-than-the-length-then-silence", LENGTH, PART, "stall"),
    ("chunked-without-its-last-chunk", CHUNKED, chunk(PART), "close"),
    ("last-chunk-without-the-empty-line", CHUNKED, chunk(PART) + b"0\r\n", "close"),
    ("malformed-chunk-after-good-ones", CHUNKED, chunk(PART), b"zz\r\nhello\r\n"),
]


@pytest.mark.parametrize("mode", ["scan", "tunnel"])
@pytest.mark.parametrize("fields,body,leaves", [c[1:] for c in CUTS], ids=[c[0] for c in CUTS])
def test_an_upload_cut_short_never_reaches_the_origin_as_a_whole(e2e, recorder, mode, fields,
                                                                 body, leaves):
    if isinstance(leaves, bytes):
        for pattern in BODY_ERRORS:
            e2e.expect_error(pattern)
    origin = recorder()
    palisar = start(e2e, mode, MemoryCacheSize="10240",
                    ClientTimeout="2" if leaves == "stall" else None)
    sent = head(origin, fields)

    with palisar.connect() as c:
        c.send(sent + body)
        if mode == "tunnel":
            # The body relayed so far has reached the origin before the client leaves.
            wait_until(lambda: origin.conns and origin.conns[0]["data"].endswith(body),
                       "the relayed part of the body at the origin")
        if isinstance(leaves, bytes):
            c.send(leaves)
            assert re.match(rb"HTTP/1\.[01] 400 ", c.read_to_close())
        elif leaves == "stall":
            assert c.read_to_close() == b""
        elif leaves == "reset":
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    palisar.wait_log(r"^finished session with id \d+$")

    if mode == "scan":
        # A held body goes on only once complete and scanned.
        assert origin.conns == []
        return
    # A relayed body went on as it came; the origin learns of the cut by a reset, never by
    # an orderly close that could end what it got like a whole request.
    [conn] = origin.conns
    assert conn["ended"].wait(WAIT)
    assert conn["end"] == "reset"
    assert conn["data"].startswith(b"POST /upload HTTP/1.1\r\n")


@pytest.mark.parametrize("pool", [None, "2"], ids=["threads", "workers"])
@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_an_answer_before_the_relayed_upload_ends_is_the_connections_last(e2e, recorder,
                                                                         framing, pool):
    # The rest of the body goes nowhere once the origin answered (its connection closes
    # after the answer): the client is told the connection ends, gets no second answer
    # for the same request, and what it still sends is never read as a request of its own.
    origin = recorder(EARLY_ANSWER)
    palisar = start(e2e, "tunnel", WorkerPoolSize=pool)
    first = b"a" * 1000
    rest = request_bytes("GET", origin.url("/smuggled")) + b"z" * 1000
    if framing == "length":
        opening = head(origin, [("Content-Length", str(len(first) + len(rest)))]) + first
        remainder = rest
    else:
        opening = head(origin, CHUNKED) + chunk(first)
        remainder = chunk(rest) + b"0\r\n\r\n"

    with palisar.connect() as c:
        c.send(opening)
        resp = c.response(method="POST")
        assert resp.status == 413 and resp.body == b"big!"
        assert resp.header("Connection") == "close"
        try:
            c.send(remainder)
        except OSError:
            pass  # the proxy may have closed already
        assert recv_until_closed(c.sock, reset_ends=True) == b""

    [conn] = origin.conns
    assert conn["ended"].wait(WAIT)
    assert conn["data"].startswith(b"POST /upload HTTP/1.1\r\n")
    assert b"/smuggled" not in conn["data"]
