# Ranges behind an ICAP client: a download is scanned whole. REQMOD takes Range (also
# under its older name Request-Range) and If-Range out of the request; RESPMOD answers a
# partial response that does not hold the whole object with the block page and an
# access line saying why, so that an object fetched in pieces (EICAR in two halves)
# never passes piece by piece.
import re

import pytest

from harness import eicar, icap_page_head, icap_request, pattern_bytes



def icap_uri(daemon, path="x"):
    return "icap://127.0.0.1:%d/%s" % (daemon.icap_port, path)


def get_head(extra=()):
    lines = ["GET http://h/virus.com HTTP/1.1", "Host: h"] + list(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def res_head(status, extra=()):
    lines = ["HTTP/1.1 %s" % status, "Content-Type: application/octet-stream"] + list(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def exchange(daemon, data):
    with daemon.icap() as c:
        c.send(data)
        return c.answer()


@pytest.fixture
def icap(e2e):
    return e2e.start(ICAPPort="free")


# Every field that asks for a part, under any case of its name.
RANGE_FIELDS = ["Range: bytes=0-33", "range: bytes=0-33", "RANGE: bytes=0-33",
                "Request-Range: bytes=0-33", "request-range: bytes=0-33",
                "REQUEST-RANGE: bytes=0-33", "If-Range: \"v1\"", "if-range: \"v1\""]


@pytest.mark.parametrize("field", RANGE_FIELDS)
def test_reqmod_takes_range_fields_out_of_the_request(icap, field):
    head = get_head([field, "Accept: */*"])
    a = exchange(icap, icap_request("REQMOD", icap_uri(icap), req_head=head))
    assert a.status == 200
    fields = [line.split(":")[0].lower()
              for line in a.heads["req-hdr"].decode("latin-1").split("\r\n")[1:] if line]
    assert not {"range", "request-range", "if-range"} & set(fields), fields
    assert "accept" in fields


HALF = len(eicar()) // 2
TOTAL = len(eicar())

# (status, extra response fields, body, blocked, range shown in the access line)
RESPONSES = [
    # Either half of EICAR alone holds no signature: each would pass a scan.
    ("206 Partial Content", ["Content-Range: bytes 0-%d/%d" % (HALF - 1, TOTAL)],
     eicar()[:HALF], True, "bytes 0-%d/%d" % (HALF - 1, TOTAL)),
    ("206 Partial Content", ["Content-Range: bytes %d-%d/%d" % (HALF, TOTAL - 1, TOTAL)],
     eicar()[HALF:], True, "bytes %d-%d/%d" % (HALF, TOTAL - 1, TOTAL)),
    # The object's length unknown: the part may be all there is, or not.
    ("206 Partial Content", ["Content-Range: bytes 0-99/*"], pattern_bytes(100), True,
     "bytes 0-99/*"),
    # A multipart/byteranges answer names its ranges only in the body.
    ("206 Partial Content", ["Content-Type: multipart/byteranges; boundary=B"],
     b"--B\r\nContent-Range: bytes 0-1/50\r\n\r\nab\r\n--B--\r\n", True, "none"),
    # A Content-Range on another status counts just the same.
    ("200 OK", ["Content-Range: bytes 10-19/20"], pattern_bytes(10), True,
     "bytes 10-19/20"),
    # A range that is the whole object is scanned as the whole object.
    ("206 Partial Content", ["Content-Range: bytes 0-99/100"], pattern_bytes(100), False,
     None),
    ("200 OK", [], pattern_bytes(100), False, None),
    # The answer to a range that cannot be served names the length alone: no part.
    ("416 Range Not Satisfiable", ["Content-Range: bytes */100"], b"no such range\n", False,
     None),
]


@pytest.mark.parametrize("status,fields,body,blocked,shown", RESPONSES)
def test_respmod_partial_response_gets_the_page(icap, status, fields, body, blocked, shown):
    data = icap_request("RESPMOD", icap_uri(icap), req_head=get_head(),
                        res_head=res_head(status, fields), body=body)
    a = exchange(icap, data)
    assert a.status == 200
    if not blocked:
        assert a.body == body
        assert icap.wait_log(r"GET http://h/virus\.com HTTP/1\.1  ; response : HTTP/1\.1 %s ; "
                             r"scan result : ok$" % re.escape(status), "INFO")
        return
    assert a.heads["res-hdr"] == icap_page_head(a.body)
    assert body not in a.body and a.body.lstrip().startswith(b"<")
    line = ("ICAP request from 127.0.0.1 : RESPMOD %s ICAP/1.0 ; ICAP request  :  GET "
            "http://h/virus.com HTTP/1.1  ; response : HTTP/1.1 %s ; partial content blocked "
            "(range: %s)" % (icap_uri(icap), status, shown))
    assert icap.wait_log("^" + re.escape(line) + "$", "ALERT")
    # Nothing of a partial response goes to the scanner.
    assert not icap.scanner.scanned()
