# Trickling of held responses: the client gets the head and the first bytes while the
# origin still sends, every byte of a clean body, chunked framing for a close-delimited
# answer to an HTTP/1.1 client and none for an HTTP/1.0 client, and a cut connection
# without the reserve when malware is found at the end.
import socket
import threading
import time

import pytest

from harness import (BULK_WAIT, WAIT, Stream, digest, eicar, pattern_bytes, request_bytes,
                     timed_reply)

TRICKLE = {"KeepAliveMode": "trickle", "KeepaliveInterval": "1", "TrickleDataSize": "4096",
           "ReserveDataSize": "8192"}
BODY = pattern_bytes(120000, seed=127)


def open_request(palisar, url, version="HTTP/1.1"):
    sock = socket.create_connection(("127.0.0.1", palisar.port), timeout=BULK_WAIT)
    head = request_bytes("GET", url, headers=[("Connection", "close")])
    if version != "HTTP/1.1":
        head = head.replace(b"HTTP/1.1\r\n", (version + "\r\n").encode(), 1)
    sock.sendall(head)
    return sock, Stream(sock, BULK_WAIT)


def read_all(stream):
    return stream.read_to_close()


def held_back_reply(body, seen, held, step=5000, interval=0.3):
    """A route handler that sends body in pieces of step bytes, interval seconds apart,
    until the client has seen its first byte (seen set) or only the last piece is left;
    that piece waits for seen (bounded). held is set when the client's first byte came
    while the end of the body was still at the origin."""
    def handler(conn, req):
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body))
        sent = 0
        while sent < len(body) - step and not seen.is_set():
            time.sleep(interval)
            conn.send(body[sent:sent + step])
            sent += step
        if seen.wait(WAIT):
            held.set()
        conn.send(body[sent:])
        return True
    return handler


def test_head_and_first_bytes_arrive_before_the_origin_finishes(e2e, origin):
    seen, held = threading.Event(), threading.Event()
    origin.route("/t/data.bin", held_back_reply(BODY, seen, held))
    palisar = e2e.start(**TRICKLE)
    sock, stream = open_request(palisar, origin.url("/t/data.bin"))
    with sock:
        head = stream.read_head()
        first = stream.read_exact(1)
        seen.set()
        rest = stream.read_to_close()
    # The origin kept the end of the body until the client had its first byte.
    assert held.is_set()
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    assert b"Content-Length: 120000" in head
    assert digest(first + rest) == digest(BODY)
    palisar.wait_log(r"number of bytes of data trickled to client")


# HTTP/1.0 knows no chunked coding: an HTTP/1.0 answer, delimited by the close or chunked,
# goes to an HTTP/1.1 client chunked under an HTTP/1.1 status line (under HTTP/1.0 some
# readers would take the chunk lines up to the close for the body).
@pytest.mark.parametrize("framing", ["close", "chunked"])
def test_http10_answer_goes_chunked_under_http11_to_http11_client(e2e, origin, framing):
    origin.route("/t/a.bin", timed_reply(BODY, pieces=6, interval=0.7, framing=framing,
                                         version="HTTP/1.0"))
    palisar = e2e.start(**TRICKLE)
    sock, stream = open_request(palisar, origin.url("/t/a.bin"))
    with sock:
        head = stream.read_head()
        assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
        assert b"Transfer-Encoding: chunked\r\n" in head
        if framing == "close":
            assert b"Connection: close\r\n" in head
        body, sizes = stream.read_chunked()
    assert digest(body) == digest(BODY)
    palisar.wait_log(r"number of bytes of data trickled to client")


def test_chunked_answer_goes_unchunked_to_http10_client(e2e, origin):
    origin.route("/t/chunked.bin", timed_reply(BODY, pieces=6, interval=0.7,
                                               framing="chunked"))
    palisar = e2e.start(**TRICKLE)
    sock, stream = open_request(palisar, origin.url("/t/chunked.bin"), version="HTTP/1.0")
    with sock:
        head = stream.read_head()
        body = read_all(stream)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    assert b"Transfer-Encoding" not in head and b"Content-Length" not in head, head
    assert b"Connection: close\r\n" in head
    assert digest(body) == digest(BODY)
    palisar.wait_log(r"number of bytes of data trickled to client")


def test_malware_at_the_end_cuts_the_connection_without_the_reserve(e2e, origin):
    body = pattern_bytes(60000, seed=9) + eicar()
    origin.route("/t/bad.bin", timed_reply(body, pieces=6, interval=0.7))
    palisar = e2e.start(**TRICKLE)
    sock, stream = open_request(palisar, origin.url("/t/bad.bin"))
    with sock:
        head = stream.read_head()
        got = stream.read_to_close()
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    assert 0 < len(got) <= len(body) - 8192
    assert got == body[:len(got)]
    palisar.wait_log(r"bytes of blocked file already trickled to the client")


def read_until_end(sock, stream):
    """The bytes after the head up to the end of the connection, and how it ended:
    "close" or "reset"."""
    data = stream.buf
    stream.buf = b""
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                return data, "close"
            data += piece
    except ConnectionResetError:
        return data, "reset"


# Malware found after part of the body was trickled: whatever framing the client reads,
# the part it got never looks whole. A body read up to the close (an HTTP/1.0 client)
# ends with a reset, a chunked one without its last chunk.
@pytest.mark.parametrize("framing,version", [
    ("chunked", "HTTP/1.0"), ("close", "HTTP/1.0"), ("close", "HTTP/1.1"),
    ("chunked", "HTTP/1.1")])
def test_malware_at_the_end_never_looks_like_the_whole_body(e2e, origin, framing, version):
    body = pattern_bytes(60000, seed=9) + eicar()
    origin.route("/t/bad.bin", timed_reply(body, pieces=6, interval=0.7, framing=framing))
    palisar = e2e.start(**TRICKLE)
    sock, stream = open_request(palisar, origin.url("/t/bad.bin"), version)
    with sock:
        head = stream.read_head()
        got, end = read_until_end(sock, stream)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    if b"Transfer-Encoding: chunked\r\n" in head:
        assert not got.endswith(b"0\r\n\r\n"), got[-40:]
        assert end == "close" or end == "reset"
    else:
        assert b"Content-Length" not in head, head
        assert end == "reset", (len(got), got[-40:])
        assert 0 < len(got) <= len(body) - 8192
        assert got == body[:len(got)]
    palisar.wait_log(r"bytes of blocked file already trickled to the client")


def stalling_reply(body, framing, release, step=20000, interval=0.5):
    """A route handler that sends the first half of body (framed by chunks or by the
    close) and then nothing more until release is set."""
    def handler(conn, req):
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        framing_line = b"Transfer-Encoding: chunked" if framing == "chunked" else b"Connection: close"
        conn.send(b"HTTP/1.1 200 OK\r\n%s\r\n\r\n" % framing_line)
        for i in range(0, len(body) // 2, step):
            time.sleep(interval)
            part = body[i:i + step]
            conn.send(b"%x\r\n%s\r\n" % (len(part), part) if framing == "chunked" else part)
        release.wait(BULK_WAIT)
        return False
    return handler


# The transfer ends after part of the body was trickled, because the origin stops
# sending (ServerTimeout ends it) or the daemon stops: a client that reads the body up to
# the close sees a reset, never an end that passes the part off as the whole.
@pytest.mark.parametrize("framing", ["chunked", "close"])
@pytest.mark.parametrize("ending", ["origin-stalls", "daemon-stops"])
def test_transfer_ended_early_never_leaves_a_part_that_looks_whole(e2e, origin, framing,
                                                                     ending):
    release = threading.Event()
    origin.route("/t/stall.bin", stalling_reply(BODY, framing, release))
    palisar = e2e.start(ServerTimeout="2" if ending == "origin-stalls" else "600", **TRICKLE)
    sock, stream = open_request(palisar, origin.url("/t/stall.bin"), "HTTP/1.0")
    try:
        with sock:
            head = stream.read_head()
            first = b""
            if ending == "daemon-stops":
                first = stream.read_exact(1)
                assert palisar.stop() == 0
            got, end = read_until_end(sock, stream)
            got = first + got
    finally:
        release.set()
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    assert b"Content-Length" not in head and b"Transfer-Encoding" not in head, head
    assert 0 < len(got) < len(BODY) // 2
    assert got == BODY[:len(got)]
    assert end == "reset", len(got)
    if ending == "origin-stalls":
        palisar.wait_log(r"connection to server \(127\.0\.0\.1\) timed out")


def test_short_body_is_not_trickled(e2e, origin):
    small = pattern_bytes(10239, seed=3)
    origin.route("/t/small.bin", timed_reply(small, pieces=3, interval=0.8))
    palisar = e2e.start(KeepAliveMode="trickle", KeepaliveInterval="1", TrickleDataSize="1",
                        ReserveDataSize="1024")
    sock, stream = open_request(palisar, origin.url("/t/small.bin"))
    with sock:
        head = stream.read_head()
        body = stream.read_to_close()
    assert digest(body) == digest(small)
    assert palisar.log_matching(r"number of bytes of data trickled to client") == []
