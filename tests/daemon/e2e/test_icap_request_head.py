# The ICAP request head itself (request line and ICAP fields) is read strictly: a head
# that the server could read otherwise than the client meant is refused with 400 (the
# wrong version with 505) and a logged reason, never guessed at. Otherwise the client
# and the server would take the encapsulated parts, the preview or the end of the
# request from other bytes, and the rest would be read as a further request. Each row is
# sent raw on a connection of its own; a refusal carries the ISTag like every answer and
# closes the connection; each well-formed variant is followed by a plain request on the
# same connection.
import re

import pytest

from harness import icap_request

ISTAG = re.compile(r'^ISTag: "[0-9A-F]{8}-[0-9A-F]{8}-[0-9A-F]{8}"$')

GET = b"GET http://h/f HTTP/1.1\r\nHost: h\r\n\r\n"
ENCAPSULATED = b"Encapsulated: req-hdr=0, null-body=%d" % len(GET)
LINE = b"REQMOD icap://icap.test/x ICAP/1.0"


def reqmod(*fields, line=LINE, encapsulated=ENCAPSULATED, eol=b"\r\n"):
    """A REQMOD of GET with the given field lines after the Encapsulated line (none when
    encapsulated is None)."""
    lines = [line, b"Host: icap.test"] + ([encapsulated] if encapsulated else []) + list(fields)
    return eol.join(lines) + eol + eol + GET


def encapsulated(value):
    return reqmod(encapsulated=b"Encapsulated: " + value)


FIELD_NAME = "invalid HTTP header: invalid header field name"
FOLDED = "invalid HTTP header: folded header line"
NO_COLON = "invalid HTTP header: header line without colon"
LINE_INVALID = "request line of ICAP request header is invalid"
PREVIEW = "failed to parse ICAP preview header"
ENCAP = "failed to parse ICAP encapsulated header"


def twice(name):
    return "invalid ICAP header: more than one %s header field" % name


def malformed(name):
    return "invalid ICAP header: malformed %s header field" % name


N = b"%d" % len(GET)

STATUS = {400: "ICAP/1.0 400 Bad Request", 505: "ICAP/1.0 505 ICAP Version Not Supported"}

# (id, request, status, message logged)
REFUSED = [
    # The request line: three words apart by single blanks, version ICAP/1.0.
    ("two-words", b"REQMOD icap://icap.test/x\r\n\r\n", 400, LINE_INVALID),
    ("four-words", reqmod(line=LINE + b" more"), 400, LINE_INVALID),
    ("double-blank", reqmod(line=b"REQMOD  icap://icap.test/x ICAP/1.0"), 400, LINE_INVALID),
    ("trailing-blank", reqmod(line=LINE + b" "), 400, LINE_INVALID),
    ("version-1.1", reqmod(line=b"REQMOD icap://icap.test/x ICAP/1.1"), 505,
     "ICAP version ICAP/1.1 is not supported"),
    ("version-2.0", b"OPTIONS icap://icap.test/x ICAP/2.0\r\nHost: icap.test\r\n\r\n", 505,
     "ICAP version ICAP/2.0 is not supported"),
    ("version-http", reqmod(line=b"REQMOD icap://icap.test/x HTTP/1.0"), 505,
     "ICAP version HTTP/1.0 is not supported"),
    ("version-lower-case", reqmod(line=b"REQMOD icap://icap.test/x icap/1.0"), 505,
     "ICAP version icap/1.0 is not supported"),
    # Field lines.
    ("blank-before-colon", reqmod(encapsulated=b"Encapsulated : req-hdr=0, null-body=" + N),
     400, FIELD_NAME),
    ("second-encapsulated-with-blank-before-colon",
     reqmod(b"Encapsulated : req-hdr=0, req-body=" + N), 400, FIELD_NAME),
    ("tab-before-colon", reqmod(b"Preview\t: 0"), 400, FIELD_NAME),
    ("empty-name", reqmod(b": value"), 400, FIELD_NAME),
    ("line-without-colon", reqmod(b"Just some words"), 400, NO_COLON),
    ("folded-field", reqmod(b"X-Note: a", b" b"), 400, FOLDED),
    ("folded-encapsulated", reqmod(encapsulated=b"Encapsulated: req-hdr=0,\r\n null-body=" + N),
     400, FOLDED),
    # Encapsulated: one field, a list of name=number.
    ("encapsulated-twice-differing", reqmod(b"Encapsulated: req-hdr=0, null-body=5"), 400,
     twice("Encapsulated")),
    ("encapsulated-twice-same", reqmod(ENCAPSULATED), 400, twice("Encapsulated")),
    ("encapsulated-split-over-two-fields",
     reqmod(b"Encapsulated: null-body=" + N, encapsulated=b"Encapsulated: req-hdr=0"), 400,
     twice("Encapsulated")),
    ("item-without-offset", encapsulated(b"req-hdr, null-body=" + N), 400, ENCAP),
    ("items-apart-by-blanks", encapsulated(b"req-hdr=0 null-body=" + N), 400, ENCAP),
    ("offset-with-letters", encapsulated(b"req-hdr=0, null-body=" + N + b"x"), 400, ENCAP),
    ("offset-with-sign", encapsulated(b"req-hdr=+0, null-body=" + N), 400, ENCAP),
    ("offset-empty", encapsulated(b"req-hdr=, null-body=" + N), 400, ENCAP),
    ("offset-beyond-64-bits", encapsulated(b"req-hdr=0, null-body=99999999999999999999"), 400,
     ENCAP),
    ("blank-before-equals", encapsulated(b"req-hdr =0, null-body=" + N), 400, ENCAP),
    # Preview: one field, 1*DIGIT.
    ("preview-with-letters", reqmod(b"Preview: 10abc"), 400, PREVIEW),
    ("preview-with-plus", reqmod(b"Preview: +5"), 400, PREVIEW),
    ("preview-negative", reqmod(b"Preview: -1"), 400, PREVIEW),
    ("preview-empty", reqmod(b"Preview: "), 400, PREVIEW),
    ("preview-hexadecimal", reqmod(b"Preview: 0x10"), 400, PREVIEW),
    ("preview-beyond-64-bits", reqmod(b"Preview: 99999999999999999999"), 400, PREVIEW),
    ("preview-twice", reqmod(b"Preview: 0", b"Preview: 0"), 400, twice("Preview")),
    # Allow and Connection: lists of tokens.
    ("allow-not-a-list-of-tokens", reqmod(b"Allow: 204 206"), 400, malformed("Allow")),
    ("allow-separator", reqmod(b"Allow: 204;x"), 400, malformed("Allow")),
    ("connection-with-parameter", reqmod(b"Connection: close;x"), 400,
     malformed("Connection")),
    # X-Client-IP and X-Server-IP: one address each.
    ("client-ip-with-words", reqmod(b"X-Client-IP: 10.0.0.1 evil"), 400,
     malformed("X-Client-IP")),
    ("client-ip-name", reqmod(b"X-Client-IP: client.example"), 400, malformed("X-Client-IP")),
    ("client-ip-twice", reqmod(b"X-Client-IP: 10.0.0.1", b"X-Client-IP: 10.0.0.2"), 400,
     twice("X-Client-IP")),
    ("server-ip-short", reqmod(b"X-Server-IP: 1.2.3"), 400, malformed("X-Server-IP")),
    ("server-ip-empty", reqmod(b"X-Server-IP:"), 400, malformed("X-Server-IP")),
]

# (id, request): served with 200, the connection kept.
SERVED = [
    ("plain", reqmod()),
    ("blanks-around-values-and-items",
     reqmod(encapsulated=b"Encapsulated: \t req-hdr=0 ,null-body=" + N + b" \t")),
    ("empty-list-elements", encapsulated(b"req-hdr=0,, null-body=" + N + b",")),
    ("names-in-any-case", reqmod(b"PREVIEW: 0", b"allow: 204", b"x-client-ip: 10.0.0.1",
                                 encapsulated=b"encapsulated: req-hdr=0, null-body=" + N)),
    ("preview-with-blanks", reqmod(b"Preview:  7 ")),
    ("allow-list-over-two-fields", reqmod(b"Allow: 204, trailers", b"Allow: 206")),
    ("connection-tokens", reqmod(b"Connection: keep-alive, Upgrade")),
    ("addresses-v6", reqmod(b"X-Client-IP: ::1", b"X-Server-IP: fe80::1%eth0")),
    ("addresses-v4", reqmod(b"X-Client-IP: 10.0.0.1", b"X-Server-IP: 192.0.2.7")),
    ("lf-line-ends", reqmod(eol=b"\n")),
]


@pytest.fixture
def icap(e2e):
    return e2e.start(ICAPPort="free")


def test_malformed_heads_are_refused(icap):
    for name, data, status, message in REFUSED:
        logged = len(icap.log_matching("^" + re.escape(message) + "$", "INFO"))
        with icap.icap() as c:
            c.send(data)
            got = c.read_to_close()
        head, _, rest = got.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        assert lines[0] == STATUS[status], (name, got)
        assert any(ISTAG.match(x) for x in lines), (name, got)
        assert lines[-2:] == ["Encapsulated: null-body=0", "Connection: close"], (name, got)
        assert rest == b"", name
        icap.wait_log("^" + re.escape(message) + "$", "INFO", count=logged + 1)


def test_well_formed_variants_are_served(icap):
    for name, data in SERVED:
        with icap.icap() as c:
            c.send(data)
            a = c.answer()
            assert a.status == 200, (name, a.raw_head)
            assert a.heads["req-hdr"] == GET, name
            # The connection serves the next request.
            c.send(icap_request("OPTIONS", "icap://icap.test/x"))
            assert c.answer().status == 200, name
