# The proxy's error answers: refused requests (413, 400, 501, 403), a request to the proxy
# itself (404), unreachable and silent origins (503, 504) and bad origin heads (502,
# 413), each an HTTP/1.0 page with its status text that closes the connection.
import re

import pytest

from harness import SERVER_VALUE, free_port, request_bytes, response_bytes

REASONS = {400: "Bad Request", 403: "Forbidden", 404: "Not Found",
           413: "Request Entity Too Large", 501: "Not Implemented", 502: "Bad Gateway",
           503: "Service Unavailable", 504: "Gateway Timeout"}


LONG_HOST = ".".join(c * 60 for c in "abc") + "." + "d" * 50 + ".invalid"


def check_error_page(raw, code, text):
    """raw: every byte the client received until the proxy closed."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    assert sep, raw[:300]
    lines = head.decode("latin-1").split("\r\n")
    assert lines[0] == "HTTP/1.0 %d %s" % (code, REASONS[code]), raw[:300]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.lower()] = value.strip()
    assert headers.get("content-type") == "text/html"
    assert headers.get("proxy-connection") == "close"
    assert headers.get("server") == SERVER_VALUE
    assert re.fullmatch(r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT",
                        headers.get("date", ""))
    assert "content-length" not in headers
    if text:
        assert text.encode() in body, body[:500]


def head_of_size(url, size):
    """A complete GET head of exactly size bytes."""
    start = b"GET %s HTTP/1.1\r\nHost: example\r\nX-Pad: " % url.encode()
    pad = size - len(start) - 4
    return start + b"p" * pad + b"\r\n\r\n"


def hold(conn, req):
    conn.hold()
    return False


def send_then_close(data):
    def handler(conn, req):
        conn.send(data)
        return False
    return handler


# The framing layer names a refused length or coding at ERROR level in its own words.
LENGTH_ERRORS = (r"(?i)content length|content-length|transfer length|transfer coding|"
                 r"chunked|file too large")

# Each row: what the client sends (from the daemon and the origin), the options, the
# origin's answer to "/r", the status and its text, a log line (level, pattern) the
# refusal leaves, and the ERROR lines that belong to the case.
ROWS = [
    dict(id="request-head-65536-bytes", status=413, text=None,
         send=lambda p, o: head_of_size(o.url("/r"), 65536),
         log=("INFO", r"^maximum request header size \(65535\) exceeded$")),
    dict(id="request-line-without-version", status=400, text="Invalid request-line.",
         send=lambda p, o: b"GET %s\r\n\r\n" % o.url("/r").encode(),
         log=("INFO", r"^request line of request header is invalid$")),
    dict(id="path-without-host-header", status=400, text="Unable to parse request URI.",
         send=lambda p, o: b"GET /r HTTP/1.0\r\n\r\n",
         log=("ERROR", r"^failed to parse request URI$"),
         errors=[r"^failed to parse request URI$"]),
    dict(id="port-zero", status=400, text="Unable to parse request URI.",
         send=lambda p, o: b"GET http://127.0.0.1:0/r HTTP/1.1\r\n\r\n",
         log=("ERROR", r"^failed to parse request URI$"),
         errors=[r"^failed to parse request URI$"]),
    dict(id="unsupported-scheme", status=400, text="Unsupported scheme.",
         send=lambda p, o: b"GET gopher://127.0.0.1:%d/r HTTP/1.1\r\n\r\n" % o.port,
         log=("INFO", r"^unsupported scheme \(gopher\)$")),
    dict(id="conflicting-content-lengths", status=400,
         text="Unable to parse request header.",
         send=lambda p, o: (b"POST %s HTTP/1.1\r\nContent-Length: 5\r\n"
                            b"Content-Length: 6\r\n\r\nhello" % o.url("/r").encode()),
         log=("ERROR", r"^failed to parse HTTP request header$"),
         errors=[r"^failed to parse HTTP request header$", LENGTH_ERRORS]),
    dict(id="content-length-overflow", status=400,
         text="Unable to parse request header.",
         send=lambda p, o: (b"POST %s HTTP/1.1\r\nContent-Length: 184467440737095516160"
                            b"\r\n\r\nhello" % o.url("/r").encode()),
         log=("ERROR", r"^failed to parse HTTP request header$"),
         errors=[r"^failed to parse HTTP request header$", LENGTH_ERRORS]),
    dict(id="negative-content-length", status=400,
         text="Unable to parse request header.",
         send=lambda p, o: (b"POST %s HTTP/1.1\r\nContent-Length: -5\r\n\r\nhello"
                            % o.url("/r").encode()),
         log=("ERROR", r"^failed to parse HTTP request header$"),
         errors=[r"^failed to parse HTTP request header$", LENGTH_ERRORS]),
    dict(id="chunked-not-last-coding", status=501,
         text="Unsupported transfer coding.",
         send=lambda p, o: (b"POST %s HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
                            b"5\r\nhello\r\n0\r\n\r\n" % o.url("/r").encode()),
         log=("INFO", r"^unsupported transfer coding in HTTP header \(chunked, gzip\)$")),
    dict(id="connect-not-allowed", status=403, text="Method CONNECT not allowed.",
         send=lambda p, o: b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % o.port,
         log=("INFO", r"^method CONNECT not allowed$")),
    dict(id="smtp-port-25", status=403, text=None,
         send=lambda p, o: b"GET http://127.0.0.1:25/ HTTP/1.1\r\n\r\n",
         log=("WARNING",
              r"^connection to port 25 \(SMTP\) not allowed \(127\.0\.0\.1:25\)$")),
    dict(id="forbidden-user-agent", status=403, text="User agent not allowed.",
         options={"ForbiddenUserAgents": "EvilBot, Grabber"},
         send=lambda p, o: (b"GET %s HTTP/1.1\r\nUser-Agent: Mozilla/5.0 (compatible; "
                            b"eviLBOT/2.1)\r\n\r\n" % o.url("/r").encode()),
         log=("INFO",
              r"^user agent not allowed \(Mozilla/5\.0 \(compatible; eviLBOT/2\.1\)\)$")),
    dict(id="request-to-the-proxy-itself", status=404, text=None,
         send=lambda p, o: b"GET http://127.0.0.1:%d/ HTTP/1.1\r\n\r\n" % p.port,
         log=("WARNING", r"^forwarding loop detected \(127\.0\.0\.1:(\d+)\)$")),
    dict(id="origin-refuses-connection", status=503,
         text="Could not connect to 127.0.0.1:{refused}.",
         send=lambda p, o: b"GET http://127.0.0.1:%d/r HTTP/1.1\r\n\r\n" % p.refused_port,
         log=("INFO", r"^could not connect to 127\.0\.0\.1:\d+$")),
    # The page names the whole host, however long.
    dict(id="long-name-not-found", status=503,
         text="Unable to connect to %s:80 (DNS lookup failed)." % LONG_HOST,
         send=lambda p, o: request_bytes("GET", "http://%s/" % LONG_HOST),
         log=("INFO", r"^could not connect to %s:80$" % re.escape(LONG_HOST)),
         errors=[r"^unable to resolve hostname %s \(" % re.escape(LONG_HOST)]),
    dict(id="origin-silent-past-server-timeout", status=504,
         text="Timeout while waiting for response.",
         options={"ServerTimeout": "1"}, route=hold,
         send=lambda p, o: request_bytes("GET", o.url("/r")),
         log=("DEBUG", r"^connection to server \(.*\) timed out$"), forwarded=True),
    dict(id="origin-status-line-without-code", status=502, text="Invalid status-line.",
         route=send_then_close(b"HTTP/1.1 OK 200\r\nContent-Length: 0\r\n\r\n"),
         send=lambda p, o: request_bytes("GET", o.url("/r")),
         log=("INFO", r"^status line of response header is invalid$"), forwarded=True),
    dict(id="origin-no-status-line-simple-responses-off", status=502,
         text="Invalid status-line.", options={"AllowSimpleResponse": "0"},
         route=send_then_close(b"garbage!!"),
         send=lambda p, o: request_bytes("GET", o.url("/r")),
         log=("INFO", r"^status line of response header is invalid$"), forwarded=True),
    dict(id="origin-conflicting-content-lengths", status=502,
         text="Unable to parse response header.",
         route=send_then_close(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
                               b"Content-Length: 7\r\n\r\nhello"),
         send=lambda p, o: request_bytes("GET", o.url("/r")),
         log=("ERROR", r"^failed to parse HTTP response header$"),
         errors=[r"^failed to parse HTTP response header$", LENGTH_ERRORS],
         forwarded=True),
    dict(id="origin-head-over-65535-bytes", status=413, text=None,
         route=send_then_close(b"HTTP/1.1 200 OK\r\nX-Pad: " + b"p" * 70000
                               + b"\r\nContent-Length: 0\r\n\r\n"),
         send=lambda p, o: request_bytes("GET", o.url("/r")),
         log=("INFO", r"^maximum response header size \(65535\) exceeded$"),
         forwarded=True),
]


@pytest.mark.parametrize("row", ROWS, ids=[r["id"] for r in ROWS])
def test_error_answer(e2e, origin, row):
    for pattern in row.get("errors", []):
        e2e.expect_error(pattern)
    origin.route("/r", row.get("route", send_then_close(response_bytes(b"unexpected"))))
    palisar = e2e.start(**row.get("options", {}))
    palisar.refused_port = free_port()

    raw = palisar.exchange_raw(row["send"](palisar, origin))

    text = row["text"]
    if text:
        text = text.format(refused=palisar.refused_port)
    check_error_page(raw, row["status"], text)
    level, pattern = row["log"]
    lines = palisar.wait_log(pattern, level)
    if row["id"] == "request-to-the-proxy-itself":
        assert re.search(pattern, lines[0][1]).group(1) == str(palisar.port)
    forwarded = [r.path for r in origin.requests]
    assert forwarded == (["/r"] if row.get("forwarded") else [])


def test_request_head_of_65535_bytes_is_forwarded(e2e, origin):
    origin.serve("/r", b"fine")
    palisar = e2e.start()

    resp = palisar.request(head_of_size(origin.url("/r"), 65535))
    assert resp.status == 200 and resp.body == b"fine"
    assert len(origin.requests[0].header("X-Pad")) > 65000


def test_simple_response_is_passed_with_a_status_line(e2e, origin):
    origin.route("/r", send_then_close(b"nine byte"))
    palisar = e2e.start()

    raw = palisar.exchange_raw(request_bytes("GET", origin.url("/r")))
    assert raw == b"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nnine byte"



# The answer to HEAD has no body, also when it is one of the proxy's pages: a client
# would read the page's bytes as what follows on the connection.
HEAD_ROWS = [r for r in ROWS if r["id"] in ("request-to-the-proxy-itself",
                                            "origin-refuses-connection",
                                            "origin-conflicting-content-lengths")]


@pytest.mark.parametrize("row", HEAD_ROWS, ids=[r["id"] for r in HEAD_ROWS])
def test_error_answer_to_head_is_its_head_alone(e2e, origin, row):
    for pattern in row.get("errors", []):
        e2e.expect_error(pattern)
    origin.route("/r", row.get("route", send_then_close(response_bytes(b"unexpected"))))
    palisar = e2e.start(**row.get("options", {}))
    palisar.refused_port = free_port()

    raw = palisar.exchange_raw(row["send"](palisar, origin).replace(b"GET ", b"HEAD ", 1))
    head, sep, rest = raw.partition(b"\r\n\r\n")
    assert sep and rest == b"", raw[:300]
    assert head.startswith(b"HTTP/1.0 %d %s\r\n" % (row["status"],
                                                    REASONS[row["status"]].encode())), head
