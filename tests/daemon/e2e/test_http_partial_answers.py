# Answers that hold a part of an object. The proxy takes the fields that ask for a part
# (Range, its older name Request-Range, If-Range) out of the requests it scans, so that
# a client asking for a part gets the whole object. Yet a server may send a part
# unasked: a part passes no scan as the whole (EICAR in two halves passes two scans), so
# it is answered with the block page, none of its bytes and an access line naming its
# range.
# A 206 that holds the whole object is scanned like any answer, a 416 (which names no
# part) passes, and the tunnel verdict relays a part unscanned as it came.
import os

import pytest

from harness import eicar, request_bytes, response_bytes, wait_until
from test_icap_ranges import RANGE_FIELDS

HALF = len(eicar()) // 2
CLEAN = b"clean text\n"
BYTERANGES = (b"--SEP\r\nContent-Type: application/octet-stream\r\n"
              b"Content-Range: bytes 0-%d/%d\r\n\r\n%s\r\n--SEP--\r\n"
              % (HALF - 1, len(eicar()), eicar()[:HALF]))


def part_range(first, last, whole=len(eicar())):
    return ("Content-Range", "bytes %d-%d/%d" % (first, last, whole))


# name -> (origin's status, its fields, its body, its framing, the range the access line
# names (None: the answer passes unchanged), the access rules)
CASES = {
    "206 first half": ("206 Partial Content", [part_range(0, HALF - 1)], eicar()[:HALF],
                       "length", "bytes 0-%d/%d" % (HALF - 1, len(eicar())), None),
    "206 second half chunked": ("206 Partial Content", [part_range(HALF, len(eicar()) - 1)],
                                eicar()[HALF:], "chunked",
                                "bytes %d-%d/%d" % (HALF, len(eicar()) - 1, len(eicar())),
                                None),
    "200 naming a part": ("200 OK", [part_range(0, HALF - 1)], eicar()[:HALF], "length",
                          "bytes 0-%d/%d" % (HALF - 1, len(eicar())), None),
    "206 byteranges": ("206 Partial Content",
                       [("Content-Type", "multipart/byteranges; boundary=SEP")], BYTERANGES,
                       "length", "none", None),
    "206 of the whole object": ("206 Partial Content",
                                [part_range(0, len(CLEAN) - 1, len(CLEAN))], CLEAN, "length",
                                None, None),
    "416 naming no part": ("416 Range Not Satisfiable", [("Content-Range", "bytes */%d" % HALF)],
                           CLEAN, "length", None, None),
    "tunnel verdict": ("206 Partial Content", [part_range(0, HALF - 1)], eicar()[:HALF],
                       "length", None, "http_access tunnel all\n"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_part_of_an_object_gets_the_block_page(e2e, origin, case):
    status, fields, body, framing, blocked_range, rules = CASES[case]
    origin.serve("/object", body, status=status, headers=fields, framing=framing)
    options = {}
    if rules is not None:
        acl = os.path.join(e2e.directory, "acl.conf")
        with open(acl, "w") as f:
            f.write(rules)
        options["AclConfigFile"] = acl
    palisar = e2e.start(**options)
    url = origin.url("/object")

    resp = palisar.request(request_bytes("GET", url, headers=[("Range", "bytes=0-%d" % HALF)]))
    if blocked_range is None:
        assert resp.status == int(status.split()[0]), resp.head
        assert resp.body == body
        return
    assert resp.status == 403, resp.head
    assert b"partial content" in resp.body
    assert eicar()[:HALF] not in resp.body and eicar()[HALF:] not in resp.body
    assert resp.header("Content-Range") is None
    assert palisar.scanner.scanned() == []
    lines = wait_until(lambda: palisar.access_lines(), "the access line")
    assert lines == [("ALERT", "request from 127.0.0.1 : %s ;  response from 127.0.0.1 : "
                      "HTTP/1.1 %s ; partial content blocked (range: %s) ; file blocked"
                      % (url, status, blocked_range))], lines
    # The rest of the part is not fetched: the next request connects anew.
    origin.serve("/next", CLEAN)
    assert palisar.request(request_bytes("GET", origin.url("/next"))).body == CLEAN
    assert [r.connection for r in origin.requests] == [1, 2]
    assert origin.requests[0].header("Range") is None


# An origin that answers a part to any field asking for one: the fields never reach it,
# under any name or case, so the client gets the whole object, never the block page.
@pytest.mark.parametrize("field", RANGE_FIELDS)
def test_range_fields_never_reach_the_origin(e2e, origin, field):
    asking = {"range", "request-range", "if-range"}

    def honour(conn, req):
        if asking & {n.lower() for n, _ in req.headers}:
            conn.send(response_bytes(CLEAN[:4], status="206 Partial Content",
                                     headers=[part_range(0, 3, len(CLEAN))]))
        else:
            conn.send(response_bytes(CLEAN))
        return True
    origin.route("/object", honour)
    palisar = e2e.start()
    name, _, value = field.partition(": ")
    resp = palisar.request(request_bytes("GET", origin.url("/object"), headers=[(name, value)]))
    assert (resp.status, resp.body) == (200, CLEAN), resp.head
    assert not asking & {n.lower() for n, _ in origin.requests[0].headers}
