# Keep-alive: one client connection carries several requests, the origin connection is
# reused for the same server and replaced for another or once the origin sent bytes
# nobody asked for (the kinds of answer those bytes follow, and a server that ends its
# connection, are test_http_origin_reuse's), and pipelined requests are answered in
# turn; a client that reads no answer is given up; targets, heads and bodies longer and
# shorter in turn each arrive whole on one connection.
import socket
import threading

import pytest

from harness import Client, WAIT, pattern_bytes, request_bytes, response_bytes, tail


def test_requests_on_one_connection_reuse_the_origin_connection(e2e, origin):
    bodies = {"/a": (b"first body", "length"), "/b": (pattern_bytes(20000), "chunked"),
              "/c": (b"", "length"), "/d": (b"last", "chunked")}
    for path, (body, framing) in bodies.items():
        origin.serve(path, body, framing=framing, chunk=4096)
    palisar = e2e.start()

    with palisar.connect() as c:
        for path, (body, _) in bodies.items():
            c.send(request_bytes("GET", origin.url(path),
                                 headers=[("Host", "127.0.0.1:%d" % origin.port)]))
            resp = c.response()
            assert resp.status == 200, (path, resp.head)
            assert resp.body == body, path
    assert [r.path for r in origin.requests] == list(bodies)
    assert origin.connections == 1
    assert {r.connection for r in origin.requests} == {1}


def test_a_request_to_another_server_replaces_the_origin_connection(e2e):
    first = e2e.origin()
    second = e2e.origin()
    first.serve("/x", b"from first")
    second.serve("/y", b"from second")
    palisar = e2e.start()

    order = [(first, "/x", b"from first"), (second, "/y", b"from second"),
             (first, "/x", b"from first")]
    with palisar.connect() as c:
        for server, path, body in order:
            c.send(request_bytes("GET", server.url(path)))
            resp = c.response()
            assert resp.status == 200 and resp.body == body
    assert first.connections == 2
    assert second.connections == 1


# status line and Connection field of the origin's answers -> origin connections the
# two requests take. An HTTP/1.0 server ends its connection after the answer unless it
# said "keep-alive", reading (and dropping) what comes on it until then.
HTTP10_ANSWERS = [("HTTP/1.0", "", 2), ("HTTP/1.0", "keep-alive", 1), ("HTTP/1.1", "", 1)]


@pytest.mark.parametrize("version,connection,connections", HTTP10_ANSWERS,
                         ids=["1.0", "1.0-keep-alive", "1.1"])
def test_an_http10_answer_without_keep_alive_is_the_last_on_its_origin_connection(
        e2e, origin, version, connection, connections):
    headers = [("Connection", connection)] if connection else []

    def answer(conn, req):
        conn.send(response_bytes(req.path.encode(), version=version, headers=headers))
        if connections == 1:
            return True
        conn.hold()  # until the proxy closes it
        return False
    origin.route("/a", answer)
    origin.route("/b", answer)
    palisar = e2e.start()

    with palisar.connect() as c:
        for path in ("/a", "/b"):
            c.send(request_bytes("GET", origin.url(path)))
            resp = c.response()
            assert (resp.status, resp.body) == (200, path.encode()), resp.head
    assert [r.path for r in origin.requests] == ["/a", "/b"]
    assert origin.connections == connections


def test_post_then_get_on_one_connection(e2e, origin):
    def echo(conn, req):
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(req.body),
                                                                       req.body))
        return True
    origin.route("/echo", echo)
    origin.serve("/after", b"after the post")
    palisar = e2e.start()

    body = pattern_bytes(50000, seed=5)
    with palisar.connect() as c:
        c.send(request_bytes("POST", origin.url("/echo"), body, framing="chunked",
                             chunk=7000))
        assert c.response().body == body
        c.send(request_bytes("GET", origin.url("/after")))
        assert c.response().body == b"after the post"
    assert origin.connections == 1


def test_pipelined_requests_are_answered_in_order(e2e, origin):
    def echo(conn, req):
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(req.body),
                                                                       req.body))
        return True
    origin.serve("/one", b"one")
    origin.route("/echo", echo)
    origin.serve("/two", pattern_bytes(30000, seed=7), framing="chunked", chunk=5000)
    palisar = e2e.start()

    posted = pattern_bytes(20000, seed=8)
    with Client(palisar.port, timeout=WAIT) as c:
        # Three requests in one write: each is answered in turn on the same connection.
        c.send(request_bytes("GET", origin.url("/one"))
               + request_bytes("POST", origin.url("/echo"), posted)
               + request_bytes("GET", origin.url("/two")))
        answers = [c.response() for _ in range(3)]
        assert [a.status for a in answers] == [200, 200, 200]
        assert answers[0].body == b"one"
        assert answers[1].body == posted
        assert answers[2].body == pattern_bytes(30000, seed=7)
        # The connection stays open for a further request.
        c.send(request_bytes("GET", origin.url("/one")))
        assert c.response().body == b"one"
    assert [r.path for r in origin.requests] == ["/one", "/echo", "/two", "/one"]
    assert origin.connections == 1


def stalling_size():
    """A body size no send can hand wholly to a loopback peer that reads nothing: more
    than the kernel's largest TCP send buffer, with room for a small receive buffer."""
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        return int(f.read().split()[2]) + (1 << 20)


def unread_connection(port):
    """A connection to port with a small receive buffer, whose reads the caller never
    makes."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(WAIT)
    sock.connect(("127.0.0.1", port))
    return sock


def test_a_client_that_reads_no_answer_is_given_up_with_its_queued_requests(e2e, origin):
    # The first answer is too large for the buffers between proxy and client, so its
    # send stalls and gives up after ClientTimeout seconds. The session then ends: none
    # of the requests pipelined behind it goes to the origin.
    origin.serve("/big", pattern_bytes(stalling_size()))
    palisar = e2e.start(ClientTimeout="2", DebugLevel="5")
    sock = unread_connection(palisar.port)
    try:
        sock.sendall(request_bytes("GET", origin.url("/big")) * 5)
        after = palisar.wait_client_given_up(r"^finished session with id ")
        assert [r.path for r in origin.requests] == ["/big"], tail(after)
    finally:
        sock.close()


# Bytes a kept origin connection brings while no request is outstanding on it: an
# unsolicited answer, a fragment shorter than a status line, blank lines, other text; and
# bytes in the same read behind the answer's end (beyond its length, behind a bodiless
# answer). They answer no request: the connection is dropped, the client's session goes
# on, and its next request is answered on a new connection, never by those bytes.
STRAY_BYTES = [
    ("idle", b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL"),
    ("idle", b"XY"),
    ("idle", b"\r\n"),
    ("idle", b"garbage garbage\r\n"),
    ("behind", b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL"),
    ("behind-bodiless", b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL"),
]


@pytest.mark.parametrize("when,stray", STRAY_BYTES,
                         ids=["idle-answer", "idle-fragment", "idle-blank-line",
                              "idle-text", "behind-answer", "behind-bodiless-answer"])
def test_bytes_nobody_asked_for_drop_the_origin_connection_not_the_client(
        e2e, origin, when, stray):
    answered = threading.Event()
    first = b"" if when == "behind-bodiless" else b"first"

    def answer(conn, req):
        if when == "idle":
            conn.send(response_bytes(first))
            answered.wait(WAIT)
            conn.send(stray)
        else:
            conn.send(response_bytes(first) + stray)
        conn.hold()  # until the proxy drops the connection
        return False
    origin.route("/a", answer)
    origin.serve("/b", b"second")
    palisar = e2e.start()
    with palisar.connect() as c:
        c.send(request_bytes("GET", origin.url("/a")))
        resp = c.response()
        assert (resp.status, resp.body) == (200, first)
        answered.set()
        palisar.wait_log("^excess data received from server, closing connection$", "INFO")
        c.send(request_bytes("GET", origin.url("/b")))
        resp = c.response()
        assert (resp.status, resp.body) == (200, b"second"), resp.head
    assert [(r.path, r.connection) for r in origin.requests] == [("/a", 1), ("/b", 2)]


def test_heads_and_bodies_of_changing_sizes_on_one_connection_arrive_whole(e2e, origin):
    # The proxy keeps its heads', URLs' and bodies' buffers from one request of a
    # connection for the next: longer and shorter targets, heads and bodies in turn, in
    # both framings, must each arrive whole and with nothing of the one before.
    def echo(conn, req):
        query = dict(kv.split("=") for kv in req.target.split("?", 1)[1].split("&"))
        size, head = int(query["b"]), int(query["h"])
        conn.send(response_bytes(pattern_bytes(size, seed=size), framing=query["f"],
                                 chunk=7000, headers=[("X-Answer", "a" * head)]))
        return True
    origin.route("/echo", echo)
    palisar = e2e.start()

    # (request header, query padding, request body or None, answer head, answer body)
    rounds = [(0, 0, None, 0, 0), (20000, 3000, None, 20000, 70000), (5, 0, b"x", 3, 3),
              (9000, 10, pattern_bytes(50000), 0, 120000), (0, 2000, None, 17000, 0),
              (1, 0, b"", 1, 1), (3000, 0, None, 5000, 16384), (0, 0, None, 0, 1)]
    with palisar.connect() as c:
        for i, (pad, qpad, body, head, size) in enumerate(rounds):
            framing = ("length", "chunked")[i % 2]
            target = origin.url("/echo?b=%d&h=%d&f=%s&q=%s" % (size, head, framing, "q" * qpad))
            c.send(request_bytes("POST" if body is not None else "GET", target, body=body,
                                 framing=framing,
                                 headers=[("Host", "127.0.0.1:%d" % origin.port)] +
                                 ([("X-Pad", "p" * pad)] if pad else [])))
            resp = c.response()
            assert resp.status == 200, (i, resp.head[:200])
            assert resp.body == pattern_bytes(size, seed=size), i
            assert (resp.header("X-Answer") or "") == "a" * head, i
            got = origin.requests[-1]
            assert got.target.endswith("q=" + "q" * qpad), i
            assert (got.header("X-Pad") or "") == "p" * pad, i
            assert got.body == (body or b""), i
    assert len(origin.requests) == len(rounds)
    assert origin.errors == []
