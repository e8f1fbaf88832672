# A kept connection to the origin server (or the parent proxy) carries the next request
# only while nothing waits unread on it. What a server sends after an answer that ends
# with its head (204, 304, the answer to HEAD, Content-Length 0, an interim answer and
# its final one) or after the last chunk of a chunked body, in a later read than the
# answer, answers no request; nor can a connection the server closed carry one. Whether
# the proxy sees those bytes (or the close) while the client is idle or only together
# with the client's next request, that request goes out on a new connection and gets
# its own answer, never the stray one.
import os
import signal
import socket
import struct
import threading

import pytest

from harness import WAIT, request_bytes, response_bytes, wait_until

FORGED = response_bytes(b"forged", headers=[("Cache-Control", "public, max-age=86400")])

# first answer -> (method, request fields, the answer's parts, the status of its last
# part). Each part goes out once the client has read the one before it, so that every
# part reaches the proxy in a read of its own.
FIRST_ANSWERS = {
    "204": ("GET", [], [b"HTTP/1.1 204 No Content\r\n\r\n"], 204),
    "304": ("GET", [("If-None-Match", '"v1"')],
            [b'HTTP/1.1 304 Not Modified\r\nETag: "v1"\r\n\r\n'], 304),
    "head": ("HEAD", [], [b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n"], 200),
    "length-0": ("GET", [], [b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"], 200),
    "chunked": ("GET", [], [response_bytes(b"first", framing="chunked")], 200),
    "interim-then-204": ("GET", [], [b"HTTP/1.1 100 Continue\r\n\r\n",
                                     b"HTTP/1.1 204 No Content\r\n\r\n"], 204),
}

# (first answer, what the server does after it, when the proxy sees that, next hop)
# "idle": before the client's next request; "with-next": in the same wake-up as it.
CASES = ([(kind, "forged", when, "origin") for kind in FIRST_ANSWERS
          for when in ("idle", "with-next")]
         + [("204", "close", when, "origin") for when in ("idle", "with-next")]
         + [("204", after, "with-next", "parent") for after in ("forged", "close")])


def tcp_entries():
    """(local port, remote port, state, receive queue) of each IPv4 TCP socket."""
    out = []
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            queues = fields[4].split(":")
            out.append((int(fields[1].split(":")[1], 16), int(fields[2].split(":")[1], 16),
                        int(fields[3], 16), int(queues[1], 16)))
    return out


TCP_CLOSE_WAIT = 8


def all_threads_stopped(pid):
    """True when every thread of pid is stopped by a signal (state T)."""
    states = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except FileNotFoundError:
            pass  # a thread that ended
    return bool(states) and all(st == "T" for st in states)


def at_proxy(server_port, after):
    """True when what the server did after its answer has reached the proxy's end of
    its connection: bytes waiting there, or the close."""
    if after == "forged":
        return any(r == server_port and q > 0 for _, r, _, q in tcp_entries())
    return any(r == server_port and st == TCP_CLOSE_WAIT for _, r, st, _ in tcp_entries())


@pytest.mark.parametrize("kind,after,when,hop", CASES,
                         ids=["-".join(c) for c in CASES])
def test_the_next_request_never_takes_what_a_kept_connection_brought_unasked(
        e2e, origin, kind, after, when, hop):
    method, fields, parts, status = FIRST_ANSWERS[kind]
    read = [threading.Event() for _ in parts]  # the client has read part i
    act = threading.Event()                     # the server may send or close now

    def answer(conn, req):
        for i, part in enumerate(parts):
            if i > 0:
                read[i - 1].wait(WAIT)
            conn.send(part)
        act.wait(WAIT)
        if after == "close":
            return False
        conn.send(FORGED)
        conn.hold()  # until the proxy drops the connection
        return False

    if hop == "parent":
        # The scripted server is the parent proxy: it gets the absolute URLs.
        first_url, next_url = "http://www.example.com/a", "http://www.example.com/b"
        palisar = e2e.start(NetworkConfiguration="1", HTTPProxyServer="127.0.0.1",
                            HTTPProxyPort=str(origin.port))
    else:
        first_url, next_url = origin.url("/a"), origin.url("/b")
        palisar = e2e.start()
    origin.route(first_url if hop == "parent" else "/a", answer)
    origin.serve(next_url if hop == "parent" else "/b", b"second")

    with palisar.connect() as c:
        c.send(request_bytes(method, first_url, headers=fields))
        for i, part in enumerate(parts):
            resp = c.response(method)
            assert resp.status == (status if i == len(parts) - 1 else 100), resp.head
            read[i].set()
        if when == "idle":
            act.set()
            if after == "forged":
                palisar.wait_log("^excess data received from server, closing connection$",
                                 "INFO")
            else:
                palisar.wait_log("^connection closed by server$", "DEBUG")
            c.send(request_bytes("GET", next_url))
        else:
            # The daemon is held still while the server acts and the next request
            # arrives: it finds both at once.
            client_port = c.sock.getsockname()[1]
            os.kill(palisar.proc.pid, signal.SIGSTOP)
            try:
                # kill() returns before every thread has stopped: one still running could
                # see what the server did before the next request is there.
                wait_until(lambda: all_threads_stopped(palisar.proc.pid),
                           "the daemon's threads to stop")
                act.set()
                wait_until(lambda: at_proxy(origin.port, after),
                           "what the server did at the proxy")
                c.send(request_bytes("GET", next_url))
                wait_until(lambda: any(l == palisar.port and r == client_port and q > 0
                                       for l, r, _, q in tcp_entries()),
                           "the next request at the proxy")
            finally:
                os.kill(palisar.proc.pid, signal.SIGCONT)
        resp = c.response()
        assert (resp.status, resp.body) == (200, b"second"), resp.head
    assert [(r.path, r.connection) for r in origin.requests] == [
        (first_url if hop == "parent" else "/a", 1), (next_url if hop == "parent" else "/b", 2)]
    if after == "forged":
        # The stray bytes were noticed, not just left behind with the dropped connection.
        assert palisar.log_matching(
            "^excess data received from server, closing connection$", "INFO")


# A server may also close (or reset) a kept connection just as the next request reaches
# it: an idle time-out running out, or Squid 5.7 after answering a HEAD with a chunked
# head. A request without a body whose method is safe to repeat goes out once more on a
# new connection to the same server; any other gets 502.
# (method, body, how the server ends the kept connection, sent again, ERROR lines)
DROPPED = [
    ("GET", None, "close", True, []),
    ("GET", None, "reset", True, []),
    ("HEAD", None, "close", True, []),
    ("OPTIONS", None, "reset", True, []),
    ("POST", b"form=1", "close", False, []),
    ("POST", b"form=1", "reset", False, [r"^failed to receive HTTP response header"]),
]


@pytest.mark.parametrize("method,body,end,resent,errors", DROPPED,
                         ids=["%s-%s" % (d[0], d[2]) for d in DROPPED])
def test_a_request_the_server_dropped_unanswered_goes_out_again_when_safe(
        e2e, origin, method, body, end, resent, errors):
    for pattern in errors:
        e2e.expect_error(pattern)

    def first_then_drop(conn, req):
        if getattr(conn, "answered", False):
            if end == "reset":
                conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                     struct.pack("ii", 1, 0))
                conn.sock.close()
                conn.closed = True
            return False
        conn.answered = True
        data = response_bytes(b"fresh")
        conn.send(data[:data.index(b"\r\n\r\n") + 4] if req.method == "HEAD" else data)
        return True

    origin.route("/r", first_then_drop)
    palisar = e2e.start()
    with palisar.connect() as c:
        c.send(request_bytes("GET", origin.url("/r")))
        assert c.response().body == b"fresh"
        c.send(request_bytes(method, origin.url("/r"), body=body))
        resp = c.response(method)
    seen = [r.connection for r in origin.requests_for("/r")]
    if resent:
        assert resp.status == 200, resp.head
        assert seen == [seen[0], seen[0], seen[0] + 1]
    else:
        assert resp.status == 502, resp.head
        assert seen == [seen[0], seen[0]]
