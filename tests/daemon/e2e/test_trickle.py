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
