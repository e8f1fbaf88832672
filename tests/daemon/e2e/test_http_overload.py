# MaxConnections: a client beyond the limit gets the exact overload answer and is
# closed, while the running session goes on; once it has ended clients are served again.
import threading

from harness import HarnessError, request_bytes, response_bytes, wait_until

OVERLOAD = (b"HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\n"
            b"Proxy-Connection: close\r\n\r\n"
            b"<HTML>\n<HEAD>\n<TITLE>Server overload</TITLE>\n</HEAD>\n<BODY>\n"
            b"<H2>Ormak Palisar is busy ...</H2>\n</BODY>\n</HTML>\n")


def test_client_over_max_connections_gets_the_overload_answer(e2e, origin):
    release = threading.Event()

    def slow(conn, req):
        conn.hold(release)
        conn.send(response_bytes(b"late answer"))
        return True
    origin.route("/slow", slow)
    origin.serve("/quick", b"quick answer")
    palisar = e2e.start(MaxConnections="1")

    with palisar.connect() as first:
        first.send(request_bytes("GET", origin.url("/slow")))
        wait_until(lambda: origin.requests_for("/slow"), "the first request at the origin")

        assert palisar.exchange_raw(request_bytes("GET", origin.url("/quick"))) == OVERLOAD
        assert palisar.exchange_raw(request_bytes("GET", origin.url("/quick"))) == OVERLOAD
        palisar.wait_log(r"^maximum number of connections \(1\) reached$", "WARNING")

        release.set()
        resp = first.response()
        assert resp.status == 200 and resp.body == b"late answer"
    assert origin.requests_for("/quick") == []

    # The finished session's slot is given back when the accept loop next tidies up,
    # so a later client is served within a few attempts.
    def served():
        with palisar.connect() as c:
            c.send(request_bytes("GET", origin.url("/quick")))
            try:
                resp = c.response()
            except HarnessError:
                return None
            return resp if resp.status == 200 else None
    resp = wait_until(served, "a client served after the first session ended")
    assert resp.body == b"quick answer"
