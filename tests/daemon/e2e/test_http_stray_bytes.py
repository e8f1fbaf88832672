# What an origin sends beyond the end of an answer (the body of an answer to HEAD, bytes
# behind a 204, a 304, a Content-Length body or the last chunk) is no answer. Sent in the
# same read as the answer, or so late that the client's next request already went out on
# the kept connection, those bytes must never become the next request's answer, nor an
# HTTP/0.9 answer: such an answer is taken only as the first answer on a new connection.
# The connection they came on is dropped and the next request is answered on a new one
# (a request that is safe to repeat goes out again). Behind an interim answer they begin
# no final answer either: the client gets 502.
import threading

import pytest

from harness import WAIT, read_request, request_bytes, response_bytes

STRAY = b"stray bytes"

# first answer -> (method, request fields, the answer's parts, the status of its last
# part). Each part goes out once the client has read the one before it.
FIRST_ANSWERS = {
    "head": ("HEAD", [], [b"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n"], 200),
    "204": ("GET", [], [b"HTTP/1.1 204 No Content\r\n\r\n"], 204),
    "304": ("GET", [("If-None-Match", '"v1"')],
            [b'HTTP/1.1 304 Not Modified\r\nETag: "v1"\r\n\r\n'], 304),
    "interim-then-204": ("GET", [], [b"HTTP/1.1 100 Continue\r\n\r\n",
                                     b"HTTP/1.1 204 No Content\r\n\r\n"], 204),
    "length": ("GET", [], [response_bytes(b"first")], 200),
    "chunked": ("GET", [], [response_bytes(b"first", framing="chunked")], 200),
}

# (first answer, when the stray bytes come, how the client sends its next request, hop)
# "same-read": together with the answer's last part; "late": once the next request has
# reached the server on the kept connection, followed by that request's answer.
# "pipelined": in one write with the first request; "after": once the answer is read.
# "final": no next request; the stray bytes follow the interim answer.
CASES = ([(kind, "late", nxt, "origin") for kind in FIRST_ANSWERS
          for nxt in ("pipelined", "after")]
         + [(kind, "same-read", "pipelined", "origin") for kind in FIRST_ANSWERS]
         + [("head", "late", "pipelined", "parent"), ("interim", "late", "final", "origin")])

EXCESS = "^excess data received from server, closing connection$"


@pytest.mark.parametrize("kind,when,nxt,hop", CASES, ids=["-".join(c) for c in CASES])
def test_bytes_beyond_an_answer_never_become_an_answer(e2e, origin, kind, when, nxt, hop):
    if kind == "interim":
        method, fields, parts, status = "GET", [], [b"HTTP/1.1 100 Continue\r\n\r\n"], 100
    else:
        method, fields, parts, status = FIRST_ANSWERS[kind]
    read = [threading.Event() for _ in parts]  # the client has read part i

    if hop == "parent":
        # The scripted server is the parent proxy: it gets the absolute URLs.
        first_url, next_url = "http://www.example.com/a", "http://www.example.com/b"
        first_path, next_path = first_url, next_url
        palisar = e2e.start(NetworkConfiguration="1", HTTPProxyServer="127.0.0.1",
                            HTTPProxyPort=str(origin.port))
    else:
        first_url, next_url = origin.url("/a"), origin.url("/b")
        first_path, next_path = "/a", "/b"
        palisar = e2e.start()

    def answer(conn, req):
        for i, part in enumerate(parts):
            if i > 0:
                read[i - 1].wait(WAIT)
            last = i == len(parts) - 1
            conn.send(part + (STRAY if last and when == "same-read" else b""))
        if nxt == "final":
            read[-1].wait(WAIT)
            conn.send(STRAY + response_bytes(b"final"))
        else:
            # The next request, when it comes on this connection: the stray bytes reach
            # the proxy only once it went out, followed by its answer.
            following = read_request(conn.stream)
            if following is None:
                return False
            following.connection = conn.number
            with origin._lock:
                origin.requests.append(following)
            if when == "late":
                conn.send(STRAY + response_bytes(b"second"))
        conn.hold()  # until the proxy drops the connection
        return False

    origin.route(first_path, answer)
    origin.serve(next_path, b"second")

    first = request_bytes(method, first_url, headers=fields)
    following = request_bytes("GET", next_url)
    with palisar.connect() as c:
        c.send(first + following if nxt == "pipelined" else first)
        for i, _ in enumerate(parts):
            resp = c.response(method)
            assert resp.status == (status if i == len(parts) - 1 else 100), resp.head
            read[i].set()
        if nxt == "final":
            raw = c.read_to_close()
            assert raw.startswith(b"HTTP/1.0 502 "), raw[:300]
            assert b"Invalid status-line." in raw and STRAY not in raw, raw
            assert [(r.path, r.connection) for r in origin.requests] == [(first_path, 1)]
            return
        if nxt == "after":
            c.send(following)
        resp = c.response()
        assert (resp.status, resp.body) == (200, b"second"), resp.head + resp.body[:300]
    # The connection of the stray bytes was asked nothing more: the next request was
    # answered on a new one.
    asked = [(r.path, r.connection) for r in origin.requests]
    if when == "late":
        palisar.wait_log(EXCESS, "INFO")
        assert asked == [(first_path, 1), (next_path, 1), (next_path, 2)]
    else:
        assert asked == [(first_path, 1), (next_path, 2)]
