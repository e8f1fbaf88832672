# A body held in memory is scanned in its session's body file, which stays for the
# next body of the connection. A connection that goes on carries its next body under a
# fresh name; one that waits idle gets its file emptied, so no scanned body stays on
# disk while a client keeps its connection open.
from harness import eicar, icap_request, pattern_bytes, request_bytes, wait_until

BODY = pattern_bytes(4000, seed=7)


def emptied(path):
    """True once the file holds no byte of data (none, or only zeros)."""
    with open(path, "rb") as f:
        return not f.read().strip(b"\0")


def http_get(c, origin, path):
    c.send(request_bytes("GET", origin.url(path),
                         headers=[("Host", "127.0.0.1:%d" % origin.port)]))
    return c.response()


def icap_respmod(c, daemon, body):
    c.send(icap_request("RESPMOD", "icap://127.0.0.1:%d/x" % daemon.icap_port,
                        req_head=b"GET http://h/f.bin HTTP/1.1\r\nHost: h\r\n\r\n",
                        res_head=b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body),
                        body=body))
    return c.answer()


def test_http_body_file_is_emptied_while_the_connection_idles(e2e, origin):
    origin.serve("/clean.bin", BODY)
    origin.serve("/eicar.com", eicar())
    palisar = e2e.start()
    with palisar.connect() as c:
        first = http_get(c, origin, "/clean.bin")
        assert first.status == 200 and first.body == BODY
        [scanned] = palisar.scanner.scanned()
        wait_until(lambda: emptied(scanned), "the idle connection's body file emptied")
        # The emptied file takes the next body: the scanner reads that one, not zeros.
        second = http_get(c, origin, "/eicar.com")
        assert second.status == 403
        assert eicar() not in second.body
        assert len(palisar.scanner.scanned()) == 2


def test_icap_body_file_is_emptied_while_the_connection_idles(e2e):
    palisar = e2e.start(ICAPPort="free")
    with palisar.icap() as c:
        first = icap_respmod(c, palisar, BODY)
        assert first.status == 200 and first.body == BODY
        [scanned] = palisar.scanner.scanned()
        wait_until(lambda: emptied(scanned), "the idle connection's body file emptied")
        second = icap_respmod(c, palisar, eicar())
        assert second.status == 200
        assert second.heads["res-hdr"].startswith(b"HTTP/1.0 403 Forbidden\r\n")
        assert eicar() not in second.body
