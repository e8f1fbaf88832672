# What the proxy does where HTTP itself says: request lines it cannot serve (fragments,
# other versions, TRACE to a Max-Forwards of 0), OPTIONS for the whole server, "Expect:
# 100-continue", the client's and the origin's hop-by-hop fields, status codes outside
# 100-599, an empty reason phrase, an unsolicited protocol switch, body bytes behind a
# 204 or 304, a full temporary directory while a chunked body is stored, and the framing
# of a page that replaces a trickled download.
import os
import re
import subprocess

import pytest

from harness import (WAIT, Client, eicar, pattern_bytes, request_bytes, timed_reply)

# Long enough that no scenario here ends by it unless it means to.
LONG = "600"
OK2 = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def status_of(raw):
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", raw)
    assert m, raw[:300]
    return int(m.group(1))


def answer(data, keep=True):
    def handler(conn, req):
        conn.send(data)
        return keep
    return handler


# ---- request lines --------------------------------------------------------------------

# (id, request bytes with {url} the origin URL of /r and {port} its port, status)
REFUSED_LINES = [
    ("fragment-absolute", b"GET {url}#part HTTP/1.1\r\n\r\n", 400),
    ("fragment-origin-form", b"GET /r#part HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 400),
    ("version-2.0", b"GET {url} HTTP/2.0\r\n\r\n", 505),
    ("version-0.9", b"GET {url} HTTP/0.9\r\n\r\n", 505),
    ("version-3.1", b"GET {url} HTTP/3.1\r\n\r\n", 505),
    ("trace-max-forwards-0", b"TRACE {url} HTTP/1.1\r\nMax-Forwards: 0\r\n\r\n", 501),
    ("trace-max-forwards-00", b"TRACE {url} HTTP/1.1\r\nMax-Forwards: 00\r\n\r\n", 501),
    ("options-max-forwards-0", b"OPTIONS {url} HTTP/1.1\r\nMax-Forwards: 0\r\n\r\n", 501),
    ("trace-max-forwards-not-a-number",
     b"TRACE {url} HTTP/1.1\r\nMax-Forwards: -1\r\n\r\n", 400),
]


def fill(template, origin):
    return (template.replace(b"{url}", origin.url("/r").encode())
            .replace(b"{port}", b"%d" % origin.port))


@pytest.mark.parametrize("sent,status", [r[1:] for r in REFUSED_LINES],
                         ids=[r[0] for r in REFUSED_LINES])
def test_request_line_refused(e2e, origin, sent, status):
    origin.route("/r", answer(OK2))
    palisar = e2e.start()
    raw = palisar.exchange_raw(fill(sent, origin))
    assert status_of(raw) == status, raw[:300]
    assert origin.requests == []


def test_trace_goes_on_with_one_forward_less(e2e, origin):
    origin.route("/r", answer(OK2))
    palisar = e2e.start()
    resp = palisar.request(fill(b"TRACE {url} HTTP/1.1\r\nMax-Forwards: 3\r\n\r\n", origin))
    assert resp.status == 200 and resp.body == b"ok"
    [req] = origin.requests
    assert req.header_values("Max-Forwards") == ["2"]


# An absolute target without a path asks OPTIONS about the server as a whole: the origin
# gets "*", not the resource "/".
@pytest.mark.parametrize("target", [b"http://127.0.0.1:{port}", b"HTTP://127.0.0.1:{port}"],
                         ids=["no-path", "scheme-in-capitals"])
def test_options_for_the_whole_server_stays_so(e2e, origin, target):
    origin.route("*", answer(OK2))
    palisar = e2e.start()
    resp = palisar.request(fill(b"OPTIONS %s HTTP/1.1\r\n\r\n" % target, origin))
    assert resp.status == 200 and resp.body == b"ok", resp.head
    [req] = origin.requests
    assert req.start_line == "OPTIONS * HTTP/1.1"
    assert req.header_values("Host") == ["127.0.0.1:%d" % origin.port]


# ---- Expect: 100-continue -------------------------------------------------------------

def test_expect_continue_gets_100_before_the_body(e2e, origin):
    origin.route("/r", answer(OK2))
    palisar = e2e.start(ClientTimeout=LONG)
    with Client(palisar.port, timeout=WAIT) as c:
        c.send(fill(b"POST {url} HTTP/1.1\r\nExpect: 100-continue\r\n"
                    b"Content-Length: 5\r\n\r\n", origin))
        # Nothing of the body is sent before the interim answer.
        assert c.stream.read_head() == b"HTTP/1.1 100 Continue\r\n\r\n"
        c.send(b"hello")
        resp = c.response()
        assert resp.status == 200 and resp.body == b"ok"
    [req] = origin.requests
    assert req.body == b"hello"
    assert req.header("Expect") is None


def test_expect_continue_from_http10_client_gets_no_100(e2e, origin):
    origin.route("/r", answer(OK2))
    palisar = e2e.start()
    with Client(palisar.port, timeout=WAIT) as c:
        c.send(fill(b"POST {url} HTTP/1.0\r\nExpect: 100-continue\r\n"
                    b"Content-Length: 5\r\n\r\nhello", origin))
        resp = c.response()
        assert resp.status == 200 and resp.body == b"ok"
    assert origin.requests[0].body == b"hello"


def test_curl_upload_with_expect_continue(e2e, origin):
    origin.route("/r", answer(OK2))
    palisar = e2e.start()
    body = os.path.join(e2e.directory, "up.bin")
    with open(body, "wb") as f:
        f.write(pattern_bytes(2000000, seed=5))
    # curl waits this long for the 100 before it sends the body anyway.
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    out = subprocess.run(["curl", "-sS", "--noproxy", "", "-x",
                          "http://127.0.0.1:%d" % palisar.port, "-o", "/dev/null", "-w",
                          "%{http_code} %{time_total}", "--expect100-timeout", "20",
                          "--max-time", str(WAIT), "--data-binary", "@" + body,
                          origin.url("/r")], env=env, capture_output=True, text=True,
                         timeout=WAIT + 30).stdout
    code, seconds = out.split()
    assert code == "200" and float(seconds) < 15, out
    assert len(origin.requests[0].body) == 2000000


# ---- the client's hop-by-hop fields ---------------------------------------------------

LONG_NAME = b"X-" + b"h" * 80
PREFIX = b"X-" + b"h" * 60

# A field named by a Connection (or Proxy-Connection) token goes, whatever the token's
# length, and "keep-alive" names the Keep-Alive field; a field whose name is only the
# start of a token stays. (id, fields from the client, the fields the origin gets)
CLIENT_HOP_BY_HOP = [
    ("long-name", b"Connection: X-Short, " + LONG_NAME + b"\r\nX-Short: a\r\n" + LONG_NAME +
     b": b\r\nX-Kept: c\r\n", b"X-Kept: c\r\nHost: 127.0.0.1:{port}\r\n"),
    ("long-name-in-proxy-connection",
     b"Proxy-Connection: " + LONG_NAME + b"\r\n" + LONG_NAME + b": b\r\nX-Kept: c\r\n",
     b"X-Kept: c\r\nHost: 127.0.0.1:{port}\r\n"),
    ("name-that-starts-a-longer-token", b"Connection: " + PREFIX + b"-and-more\r\n" + PREFIX +
     b": kept\r\n", PREFIX + b": kept\r\nHost: 127.0.0.1:{port}\r\n"),
    ("keep-alive-parameters",
     b"Connection: keep-alive\r\nKeep-Alive: timeout=5, max=9\r\nX-Kept: c\r\n",
     b"X-Kept: c\r\nHost: 127.0.0.1:{port}\r\nConnection: keep-alive\r\n"),
]


@pytest.mark.parametrize("fields,kept", [r[1:] for r in CLIENT_HOP_BY_HOP],
                         ids=[r[0] for r in CLIENT_HOP_BY_HOP])
def test_hop_by_hop_fields_of_the_client_stay_behind(e2e, origin, fields, kept):
    origin.route("/r", answer(OK2))
    palisar = e2e.start()
    resp = palisar.request(fill(b"GET {url} HTTP/1.1\r\n" + fields + b"\r\n", origin))
    assert resp.status == 200 and resp.body == b"ok", resp.head
    [req] = origin.requests
    assert req.head == b"GET /r HTTP/1.1\r\n" + fill(kept, origin) + b"\r\n"


# ---- the origin's answers -------------------------------------------------------------

def test_hop_by_hop_fields_of_the_origin_stay_behind(e2e, origin):
    origin.route("/r", answer(b"HTTP/1.1 200 OK\r\nConnection: X-Secret, keep-alive\r\n"
                              b"X-Secret: s\r\nKeep-Alive: timeout=5\r\nX-Kept: k\r\n"
                              b"Content-Length: 2\r\n\r\nok"))
    palisar = e2e.start()
    with Client(palisar.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", origin.url("/r")))
        resp = c.response()
    assert resp.head == b"HTTP/1.1 200 OK\r\nX-Kept: k\r\nContent-Length: 2\r\n\r\n"
    assert resp.body == b"ok"


def test_origin_close_is_not_asked_again(e2e, origin):
    # The origin says close but leaves its connection open.
    origin.route("/r", answer(b"HTTP/1.1 200 OK\r\nConnection: close\r\n"
                              b"Content-Length: 2\r\n\r\nok"))
    palisar = e2e.start()
    with Client(palisar.port, timeout=WAIT) as c:
        for _ in range(2):
            c.send(request_bytes("GET", origin.url("/r")))
            resp = c.response()
            assert resp.status == 200 and resp.header("Connection") is None, resp.head
    assert origin.connections == 2


@pytest.mark.parametrize("version,headers", [
    ("HTTP/1.1", [("Connection", "close")]),
    ("HTTP/1.1", [("Proxy-Connection", "close")]),
    ("HTTP/1.0", []),
], ids=["connection-close", "proxy-connection-close", "http10"])
def test_client_asking_close_is_told_the_connection_ends(e2e, origin, version, headers):
    # The origin keeps its connection; the client's connection still ends after the
    # answer, and the answer says so (a client expecting another answer would read the
    # close as a failure).
    origin.route("/r", answer(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
    palisar = e2e.start()
    with Client(palisar.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", origin.url("/r"), headers=headers, version=version))
        resp = c.response()
        assert resp.status == 200 and resp.body == b"ok", resp.head
        assert resp.header("Connection") == "close", resp.head
        assert c.read_to_close() == b""


# (id, origin's status line, the status line the client gets, or 502)
STATUS_LINES = [
    ("empty-reason", b"HTTP/1.1 200 ", b"HTTP/1.1 200 OK"),
    ("no-reason-no-blank", b"HTTP/1.1 404", b"HTTP/1.1 404 Not Found"),
    ("empty-reason-unknown-code", b"HTTP/1.1 299 ", b"HTTP/1.1 299 "),
    ("reason-kept", b"HTTP/1.1 200 Fine", b"HTTP/1.1 200 Fine"),
    ("code-600", b"HTTP/1.1 600 Beyond", 502),
    ("code-099", b"HTTP/1.1 099 Below", 502),
    ("code-two-digits", b"HTTP/1.1 20 Short", 502),
    ("code-four-digits", b"HTTP/1.1 2000 Long", 502),
    ("code-with-letters", b"HTTP/1.1 200x OK", 502),
    # A strict reader refuses these spellings or reads them as a headless answer: the
    # client gets the line in its one spelling.
    ("version-name-in-lower-case", b"http/1.1 200 OK", b"HTTP/1.1 200 OK"),
    ("blanks-after-the-version", b"HTTP/1.1   200 OK", b"HTTP/1.1 200 OK"),
    ("blanks-after-the-code-belong-to-the-reason", b"HTTP/1.1 200  OK", b"HTTP/1.1 200  OK"),
    ("version-2", b"HTTP/2 200 OK", 502),
    ("version-2.0", b"HTTP/2.0 200 OK", 502),
    ("version-with-letters", b"HTTP/1.1x 200 OK", 502),
]


@pytest.mark.parametrize("line,expected", [r[1:] for r in STATUS_LINES],
                         ids=[r[0] for r in STATUS_LINES])
def test_status_line_of_the_origin(e2e, origin, line, expected):
    origin.route("/r", answer(line + b"\r\nContent-Length: 2\r\n\r\nok"))
    palisar = e2e.start()
    if isinstance(expected, int):
        raw = palisar.exchange_raw(request_bytes("GET", origin.url("/r")))
        assert status_of(raw) == expected, raw[:300]
        assert b"Invalid status-line." in raw
        return
    with Client(palisar.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", origin.url("/r")))
        resp = c.response()
    assert resp.head == expected + b"\r\nContent-Length: 2\r\n\r\n"
    assert resp.body == b"ok"


def test_unsolicited_switch_is_a_bad_gateway(e2e, origin):
    origin.route("/r", answer(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                              b"Connection: Upgrade\r\n\r\nframes"))
    palisar = e2e.start(ClientTimeout=LONG, ServerTimeout=LONG)
    raw = palisar.exchange_raw(request_bytes(
        "GET", origin.url("/r"), headers=[("Connection", "Upgrade"), ("Upgrade", "websocket")]))
    assert status_of(raw) == 502, raw[:300]
    assert b"101" not in raw.split(b"\r\n", 1)[0]
    assert raw.count(b"HTTP/1.") == 1, raw
    assert b"frames" not in raw
    [req] = origin.requests
    assert req.header("Upgrade") is None


@pytest.mark.parametrize("status", [b"204 No Content", b"304 Not Modified"])
def test_bytes_behind_a_bodiless_answer_end_it(e2e, origin, status):
    # The origin keeps its connection open after the stray bytes.
    origin.route("/r", answer(b"HTTP/1.1 " + status + b"\r\n\r\nstray bytes"))
    origin.route("/next", answer(OK2))
    palisar = e2e.start(ServerTimeout=LONG, ClientTimeout=LONG)
    with Client(palisar.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", origin.url("/r")))
        resp = c.response()
        assert resp.head == b"HTTP/1.1 " + status + b"\r\n\r\n"
        c.send(request_bytes("GET", origin.url("/next")))
        resp = c.response()
        assert resp.status == 200 and resp.body == b"ok"
    # The connection that carried the stray bytes was not asked again.
    assert origin.connections == 2


# ---- a full temporary directory -------------------------------------------------------

@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_full_temporary_directory_while_storing_a_request_body(e2e, origin, small_tmp,
                                                                 framing):
    e2e.expect_error(r".")
    origin.route("/r", answer(OK2))
    palisar = e2e.start(TemporaryDir=small_tmp)
    raw = palisar.exchange_raw(request_bytes("POST", origin.url("/r"),
                                             body=pattern_bytes(1000000, seed=2),
                                             framing=framing, chunk=65536))
    assert raw.startswith(b"HTTP/1.0 500 Internal Server Error\r\n"), raw[:300]
    assert origin.requests == []


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_full_temporary_directory_while_storing_a_response_body(e2e, origin, small_tmp,
                                                                  framing):
    e2e.expect_error(r".")
    data = pattern_bytes(1000000, seed=3)
    head = b"HTTP/1.1 200 OK\r\n" + (b"Transfer-Encoding: chunked\r\n\r\n"
                                      if framing == "chunked"
                                      else b"Content-Length: %d\r\n\r\n" % len(data))
    body = b"".join(b"%x\r\n%s\r\n" % (len(data[i:i + 65536]), data[i:i + 65536])
                    for i in range(0, len(data), 65536)) + b"0\r\n\r\n" \
        if framing == "chunked" else data
    origin.route("/r", answer(head + body, keep=False))
    palisar = e2e.start(TemporaryDir=small_tmp)
    raw = palisar.exchange_raw(request_bytes("GET", origin.url("/r")))
    assert raw.startswith(b"HTTP/1.0 500 Internal Server Error\r\n"), raw[:300]
    assert b"Malformed" not in raw


# ---- pages that replace a trickled answer ---------------------------------------------

def test_page_replacing_a_trickled_close_delimited_answer_has_its_own_framing(e2e, origin):
    body = eicar() + pattern_bytes(60000, seed=4)
    origin.route("/t/bad.bin", timed_reply(body, pieces=6, interval=0.5, framing="close",
                                           version="HTTP/1.0"))
    palisar = e2e.start(KeepAliveMode="trickle", KeepaliveInterval="1",
                        TrickleDataSize="4096", ReserveDataSize="8192")
    raw = palisar.exchange_raw(request_bytes("GET", origin.url("/t/bad.bin")))
    head, _, page = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 403 Forbidden\r\n"), head
    assert b"Transfer-Encoding" not in head, head
    assert page.lstrip().lower().startswith((b"<!doctype", b"<html")), page[:200]
    assert eicar() not in raw
