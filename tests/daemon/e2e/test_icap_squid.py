# Squid 5.7 as ICAP client of kspalisar in the README's set-up (REQMOD and RESPMOD
# services, bypass=off, persistent ICAP connections) with KeepAliveMode at its default:
# downloads of every size come back whole, and a body with EICAR at its end gets the page
# and nothing of the body; in either mode Squid waiting for the answer gets its heads as
# soon as it stops sending.
import contextlib
import hashlib
import os
import re
import shutil
import socket
import threading

import pytest

import harness
from harness import WAIT, eicar, pattern_bytes, wait_until, zorbel_build

BLOCK = 1 << 20
# Body bytes held whole whatever the client does (default mode).
ICAP_HELD = 32768
# Squid's own ICAP debugging, for example "ALL,1 93,9", when the variable is set.
SQUID_DEBUG = os.environ.get("PALISAR_SQUID_DEBUG", "ALL,1")
SQUID_ICAP_LINES = ["icap_persistent_connections on"]


class GeneratedBody:
    """A reproducible body of size bytes made block by block (never held whole), ending
    in tail."""

    def __init__(self, size, tail=b"", seed=11):
        self.size = size
        self.tail = tail
        self.base = pattern_bytes(BLOCK, seed)

    def blocks(self):
        left = self.size - len(self.tail)
        i = 0
        while left > 0:
            block = (i.to_bytes(8, "big") + self.base[8:])[:left]
            yield block
            left -= len(block)
            i += 1
        if self.tail:
            yield self.tail

    def sha256(self):
        h = hashlib.sha256()
        for block in self.blocks():
            h.update(block)
        return h.hexdigest()

    def route(self):
        """An origin handler that sends the body with a length, block by block."""
        def handler(conn, req):
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      b"Content-Length: %d\r\n\r\n" % self.size)
            for block in self.blocks():
                conn.send(block)
            return True
        return handler



def sessions_and_requests(daemon):
    """ICAP connections served and ICAP requests read so far."""
    text = daemon.log_text()
    return (len(re.findall(r"initializing new ICAP session with id", text)),
            len(re.findall(r"KSPL: DEBUG (?:OPTIONS|REQMOD|RESPMOD) icap://\S+ ICAP/1\.0$",
                           text, re.M)))


# Each body is fetched through the same Squid, one after the other, so that later ones
# go over ICAP connections kept from earlier ones.
CLEAN_BODIES = [
    ("300 KB", 300 * 1000, 3),
    ("20 MB", 20 * 1000 * 1000, 1),
    ("200 MiB", 200 * 1024 * 1024, 1),
]


def test_squid_default_mode_bodies_of_every_size(e2e, origin, squid_for):
    daemon, squid = squid_for()
    fetched = 0
    for name, size, times in CLEAN_BODIES:
        body = GeneratedBody(size, seed=size % 251)
        path = "/clean-%d.bin" % size
        origin.route(path, body.route())
        want = body.sha256()
        for n in range(times):
            rc, code, length, got, _ = squid.fetch(origin.url(path))
            assert (rc, code, length) == (0, "200", size), \
                "%s, fetch %d:\n%s" % (name, n + 1, squid.log_tail())
            assert got == want, "%s, fetch %d: body differs" % (name, n + 1)
            fetched += 1
    daemon.wait_log(r"ICAP request from \S+ : RESPMOD .*clean-%d\.bin" % CLEAN_BODIES[-1][1])
    sessions, requests = sessions_and_requests(daemon)
    # A REQMOD and a RESPMOD for each fetch, over kept connections.
    assert requests >= 2 * fetched
    assert sessions < requests


def test_squid_default_mode_eicar_at_the_end_of_a_large_body(e2e, origin, squid_for):
    daemon, squid = squid_for()
    clean = GeneratedBody(300 * 1000, seed=3)
    origin.route("/first.bin", clean.route())
    infected = GeneratedBody(20 * 1000 * 1000, tail=eicar(), seed=4)
    origin.route("/infected.bin", infected.route())
    # A clean fetch first: the infected body then travels over a kept ICAP connection.
    rc, code, length, got, _ = squid.fetch(origin.url("/first.bin"))
    assert (rc, code, got) == (0, "200", clean.sha256()), squid.log_tail()
    rc, code, length, _, start = squid.fetch(origin.url("/infected.bin"))
    # Nothing of the infected tail reaches the client: either the whole answer is the
    # block page or, when Squid waited for the answer to start before the body had
    # ended, the download breaks off short of the end.
    if code == "403":
        assert rc == 0 and length < 65536 and start.lstrip().startswith(b"<")
        assert infected.base[8:4096] not in start
    else:
        # Not one byte of the EICAR tail (the last bytes of the body).
        assert code == "200" and rc != 0 and length <= infected.size - len(eicar()), \
            (rc, code, length)
    assert eicar() not in start
    daemon.wait_log(r"infected\.bin.*; file blocked$", "ALERT")


# An upload that the REQMOD service blocks: Squid answers the client with the block page
# from the ICAP answer. It re-frames the page for an HTTP/1.1 client and closes the
# connection after it (the request body went to the ICAP service, not to an origin), so
# the page must carry its length: unframed, Squid chunked it and closed without the last
# chunk, and the client saw a broken answer.
UPLOADS = [
    ("POST", ["--data-binary"]),
    ("PUT, chunked", ["-H", "Transfer-Encoding: chunked", "-X", "PUT", "--data-binary"]),
]


@pytest.mark.parametrize("args", [u[1] for u in UPLOADS], ids=[u[0] for u in UPLOADS])
def test_squid_upload_blocked_by_reqmod_gets_the_whole_page(e2e, origin, squid_for, tmp_path,
                                                           args):
    daemon, squid = squid_for()
    origin.serve("/up", b"stored\n")
    upload = tmp_path / "upload.bin"
    upload.write_bytes(pattern_bytes(5000, 7) + eicar())
    rc, code, page = squid.curl(origin.url("/up"), *args, "@%s" % upload)
    assert (rc, code) == (0, "403"), squid.log_tail()
    assert page.rstrip().endswith(b"</html>") and b"Eicar-Test-Signature" in page
    assert origin.requests_for("/up") == []
    daemon.wait_log(r"(?:POST|PUT) \S+/up HTTP/1\.1 ; scan result : .*; file blocked$",
                    "ALERT")



# A client that stops sending a body while it waits for the answer (Squid does so once
# it has passed 64 KiB) gets the answer's heads as soon as it stops, in either mode: the
# part held is scanned first and nothing of the body goes with the heads. The origin
# stops after WAITING_FIRST bytes, so Squid does too, and sends the rest only once the
# daemon has scanned that part. In trickle mode body bytes keep the interval (30 s here,
# beyond each fetch's time limit): every body ends before a slice is due.
WAITING_MODES = [
    ("default", {}),
    ("trickle", {"KeepAliveMode": "trickle", "KeepaliveInterval": "30"}),
]
WAITING_FETCHES = 4
WAITING_SIZE = 100 * 1024
WAITING_FIRST = 72 * 1024
# The events of a RESPMOD that the order below is about.
WAITING_EVENTS = [
    ("part scanned", "source of (partly) scanned encapsulated response body: "),
    ("heads", "processing encapsulated response header ..."),
    ("body complete", "encapsulated response body complete "),
]


def rest_after_part_scanned(daemon, path, body):
    """An origin handler that sends the head and WAITING_FIRST bytes of body, and the
    rest once the daemon has scanned part of the body fetched from path."""
    def handler(conn, req):
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body[:WAITING_FIRST])
        daemon.wait_log(r"source of \(partly\) scanned encapsulated response body: "
                        r"\S+%s$" % re.escape(path))
        conn.send(body[WAITING_FIRST:])
        return True
    return handler


@pytest.mark.parametrize("mode,options", WAITING_MODES, ids=[m[0] for m in WAITING_MODES])
def test_squid_waiting_for_the_answer_gets_the_heads_when_it_stops(e2e, origin, squid_for,
                                                                   mode, options):
    daemon, squid = squid_for(**options)
    for n in range(WAITING_FETCHES):
        body = pattern_bytes(WAITING_SIZE, seed=40 + n)
        path = "/waiting-%d.bin" % n
        origin.route(path, rest_after_part_scanned(daemon, path, body))
        rc, code, length, got, _ = squid.fetch(origin.url(path), limit=20)
        assert (rc, code, length) == (0, "200", WAITING_SIZE), \
            "%s, fetch %d:\n%s" % (mode, n + 1, squid.log_tail())
        assert got == hashlib.sha256(body).hexdigest()
    assert origin.errors == []
    daemon.wait_log(r"RESPMOD .*waiting-%d\.bin.*; scan result : ok$" % (WAITING_FETCHES - 1),
                    "INFO")
    text = daemon.log_text()
    ends = [m.end() for m in re.finditer(r"RESPMOD .*waiting-\d\.bin.*; scan result : ok$",
                                         text, re.M)]
    assert len(ends) == WAITING_FETCHES
    start = 0
    for n, end in enumerate(ends):
        events = [name for line in text[start:end].splitlines()
                  for name, marker in WAITING_EVENTS if marker in line]
        # The part held is scanned, then the heads go out, before the body has ended.
        assert events == [name for name, _ in WAITING_EVENTS], "fetch %d: %s" % (n + 1, events)
        start = end
    parts = re.findall(r"number of bytes of received data for trickling scanned: (\d+)", text)
    assert all(ICAP_HELD < int(p) <= WAITING_FIRST for p in parts), parts
    if mode == "trickle":
        assert "number of bytes of data trickled to client" not in text


# Squid suspends an ICAP service after more than ten failures (its default
# icap_service_failure_limit, with no time window), and with bypass=off every request
# then fails for minutes. A client that leaves a download of over 64 KiB makes Squid end
# the body short of its length once the answer has begun; an answer cut off there is
# such a failure.
LEFT_DOWNLOADS = 12


def head_then_hold(body, first):
    """An origin handler that sends the head and first bytes of body, then holds the rest
    until Squid closes the connection."""
    def handler(conn, req):
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body[:first])
        conn.hold()
        return False
    return handler


def leave_after_the_head(squid, url):
    """Asks Squid for url and closes the connection as soon as the response head came."""
    with socket.create_connection(("127.0.0.1", squid.port), timeout=WAIT) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % url.encode())
        got = b""
        while b"\r\n\r\n" not in got:
            data = s.recv(65536)
            assert data, "Squid closed before the head: %r" % got
            got += data
        assert got.startswith(b"HTTP/1.1 200 "), got[:200]


@pytest.mark.parametrize("mode,options", WAITING_MODES, ids=[m[0] for m in WAITING_MODES])
def test_squid_keeps_the_service_when_clients_leave_large_downloads(e2e, origin, squid_for,
                                                                    mode, options):
    daemon, squid = squid_for(**options)
    for n in range(LEFT_DOWNLOADS):
        path = "/left-%d.bin" % n
        origin.route(path, head_then_hold(pattern_bytes(WAITING_SIZE, seed=60 + n),
                                          WAITING_FIRST))
        leave_after_the_head(squid, origin.url(path))
        # The body Squid ended short of its length has been answered (or cut off).
        daemon.wait_log(r"^invalid ICAP request received$", "INFO", count=n + 1)
    body = pattern_bytes(WAITING_SIZE, seed=99)
    origin.serve("/after.bin", body)
    rc, code, length, got, _ = squid.fetch(origin.url("/after.bin"), limit=20)
    assert (rc, code, length) == (0, "200", WAITING_SIZE), squid.log_tail()
    assert got == hashlib.sha256(body).hexdigest()
    with open(squid.cache_log, errors="replace") as f:
        assert "suspending ICAP service" not in f.read()


# With AddIcapPreviewHeader the service offers Squid a preview of no bytes: Squid then
# keeps its ICAP connection for bodies larger than it can hold for a repetition (without
# the offer it opens a new connection for each of them), in either mode, and every
# body is still scanned whole: clean ones come back intact, EICAR at the end is blocked.
@pytest.mark.parametrize("mode,options", WAITING_MODES, ids=[m[0] for m in WAITING_MODES])
def test_squid_keeps_its_connection_for_large_bodies_when_previews_are_offered(
        e2e, origin, squid_for, mode, options):
    daemon, squid = squid_for(AddIcapPreviewHeader="1", **options)
    fetches = 5
    for n in range(fetches):
        body = GeneratedBody(300 * 1000, seed=20 + n)
        origin.route("/large-%d.bin" % n, body.route())
        rc, code, length, got, _ = squid.fetch(origin.url("/large-%d.bin" % n))
        assert (rc, code, length, got) == (0, "200", body.size, body.sha256()), \
            "fetch %d:\n%s" % (n + 1, squid.log_tail())
    infected = GeneratedBody(300 * 1000, tail=eicar(), seed=30)
    origin.route("/infected.bin", infected.route())
    rc, code, length, _, start = squid.fetch(origin.url("/infected.bin"))
    assert code == "403" or rc != 0, (rc, code, length)
    assert eicar() not in start
    daemon.wait_log(r"infected\.bin.*; file blocked$", "ALERT")
    daemon.wait_log(r"ICAP request from \S+ : RESPMOD .*large-%d\.bin" % (fetches - 1))
    sessions, requests = sessions_and_requests(daemon)
    # An OPTIONS, then REQMODs and RESPMODs over kept connections: a new connection per
    # large body would give at least as many sessions as fetches.
    assert requests >= 2 * fetches
    assert sessions <= 3, (sessions, requests)


def assert_service_kept(origin, squid, seed):
    """After faulty fetches: a clean download passes, and Squid has not suspended the
    service (it does after ten failures, for all its clients)."""
    clean = pattern_bytes(5000, seed=seed)
    origin.serve("/after.bin", clean)
    rc, code, got = squid.curl(origin.url("/after.bin"))
    assert (rc, code, got) == (0, "200", clean), squid.log_tail()
    with open(squid.cache_log, errors="replace") as f:
        assert "suspending ICAP service" not in f.read()


# Origins at fault: one that cuts its response short of its Content-Length (Squid ends
# the ICAP body there), one whose head holds control bytes (Squid passes them on). The
# answer carries back what came, the cut under the declared length and the head cleaned,
# so the client sees the response as without the service; a refusal would count as a
# failure of the service. More such answers than Squid's ten failures before it suspends
# a service: a clean download still passes afterwards.
# (id, head, body sent, curl's status: 18 for a body short of its length)
ORIGIN_FAULTS = [
    ("cut, held whole", b"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n", 10000, 18),
    ("cut beyond the part held", b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n",
     50000, 18),
    ("control bytes in a field",
     b"HTTP/1.1 200 OK\r\nX-A: a\x01b\x7f\r\nContent-Length: 5000\r\n\r\n", 5000, 0),
]


@pytest.mark.parametrize("head,sent,status", [f[1:] for f in ORIGIN_FAULTS],
                         ids=[f[0] for f in ORIGIN_FAULTS])
def test_squid_keeps_the_service_when_origins_are_at_fault(e2e, origin, squid_for, head,
                                                           sent, status):
    daemon, squid = squid_for()
    body = pattern_bytes(sent, seed=41)

    def faulty(conn, req):
        conn.send(head + body)
        return False
    origin.route("/faulty.bin", faulty)
    for n in range(LEFT_DOWNLOADS):
        rc, code, got = squid.curl(origin.url("/faulty.bin"))
        assert (rc, code, got) == (status, "200", body), \
            "fetch %d:\n%s" % (n + 1, squid.log_tail())
    assert_service_kept(origin, squid, seed=42)


# Clients at fault: a request field with control bytes (the HTTP proxy refuses them) and,
# while URLs are rated, a URL the service cannot read. Squid passes such requests on. The
# answer carries the HTTP error page "400 Bad Request" in place of the message, which
# Squid relays to its client, from the REQMOD service, or, without one, from the RESPMOD
# service; the request never reaches the origin unless only responses are adapted. An
# ICAP error instead is a failure of the service to Squid: one client that sent eleven
# such requests cut every client of that Squid off for minutes. More of them than that:
# a clean fetch still passes afterwards.
HEAD_TEXT = b"<i>Unable to parse request header.</i>"
URI_TEXT = b"<i>Unable to parse request URI.</i>"
# (id, services adapted, request line and fields ({url}, {host}: the origin's), body,
# text on the page)
CLIENT_FAULTS = [
    ("control byte in a field", "both",
     b"GET {url} HTTP/1.1\r\nHost: {host}\r\nX-A: a\x01b\r\n", b"", HEAD_TEXT),
    ("DEL in a field", "both", b"GET {url} HTTP/1.1\r\nHost: {host}\r\nX-A: a\x7fb\r\n", b"",
     HEAD_TEXT),
    ("IPv6 literal", "both", b"GET http://[::1]:1/x HTTP/1.1\r\nHost: [::1]:1\r\n", b"",
     URI_TEXT),
    ("five dotted numbers", "both", b"GET http://1.2.3.4.5/ HTTP/1.1\r\nHost: 1.2.3.4.5\r\n",
     b"", URI_TEXT),
    ("upload with a control byte in a field", "both",
     b"POST {url} HTTP/1.1\r\nHost: {host}\r\nX-A: a\x01b\r\nContent-Length: 300000\r\n",
     pattern_bytes(300000, seed=43), HEAD_TEXT),
    ("control byte in a field, responses adapted alone", "respmod",
     b"GET {url} HTTP/1.1\r\nHost: {host}\r\nX-A: a\x01b\r\n", b"", HEAD_TEXT),
]


@contextlib.contextmanager
def squid_adapting(e2e, squid_for, services, **options):
    """kspalisar and a Squid that adapts requests and responses ("both") through it, or
    responses alone ("respmod"); yields (daemon, squid)."""
    if services == "both":
        yield squid_for(**options)
        return
    daemon = e2e.start(ICAPPort="free", **options)
    lines = [line for line in harness.squid_icap_lines(daemon.icap_port)
             if "palisar_req" not in line]
    squid = harness.Squid(lambda _: lines, SQUID_DEBUG)
    try:
        yield daemon, squid
    finally:
        squid.stop()


def through_squid(squid, data):
    """Sends data to Squid on a connection of its own and returns its whole answer."""
    with socket.create_connection(("127.0.0.1", squid.port), timeout=WAIT) as s:
        s.sendall(data)
        got = b""
        while True:
            block = s.recv(65536)
            if not block:
                return got
            got += block


@pytest.mark.parametrize("services,head,body,text", [f[1:] for f in CLIENT_FAULTS],
                         ids=[f[0] for f in CLIENT_FAULTS])
def test_squid_keeps_the_service_when_clients_are_at_fault(e2e, origin, squid_for, services,
                                                           head, body, text):
    db = zorbel_build(os.path.join(e2e.directory, "db"), ["blocked.test/ 2"])
    with squid_adapting(e2e, squid_for, services, LocalFilter="1", UrlCheckDatFiles=db,
                        BlockCategories="60") as (daemon, squid):
        origin.serve("/x", b"served\n")
        request = (head.replace(b"{url}", origin.url("/x").encode())
                   .replace(b"{host}", b"127.0.0.1:%d" % origin.port)
                   + b"Connection: close\r\n\r\n" + body)
        for n in range(LEFT_DOWNLOADS):
            got = through_squid(squid, request)
            status, _, page = got.partition(b"\r\n\r\n")
            assert status.startswith(b"HTTP/1.1 400 Bad Request\r\n"), \
                "fetch %d: %r\n%s" % (n + 1, got[:300], squid.log_tail())
            assert text in page
            daemon.wait_log(r"^invalid ICAP request received$", "INFO", count=n + 1)
        if services == "both":
            assert origin.requests == []
        assert_service_kept(origin, squid, seed=44)


# MaxConnections: Squid takes the Max-Connections of the OPTIONS answer for each service
# it has, holds back transactions beyond it and, for a body too large to repeat, closes
# a kept connection and at once opens a new one. A connection the daemon refuses within
# what Squid was offered is a failure of the service to Squid; its OPTIONS refused, the
# service is down at once. More clients than the limit, with their downloads held at the
# origin until all have reached it: every one is served whole, Squid keeps the service,
# and the daemon never refused a connection.
ICAP_LIMIT = 4
LIMIT_CLIENTS = 12
LIMIT_SIZE = 200 * 1024
LIMIT_FIRST = 100 * 1024
# (id, services adapted, options of Squid's icap_service lines)
LIMIT_SETUPS = [
    ("REQMOD and RESPMOD services", "both", ""),
    ("RESPMOD service only", "respmod", ""),
    ("RESPMOD service told the whole limit", "respmod", " max-conn=%d" % ICAP_LIMIT),
]


def get_through(squid, url):
    """A GET through Squid on a connection of its own: (status line, body)."""
    got = through_squid(squid, b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               b"Connection: close\r\n\r\n" % url.encode())
    head, _, body = got.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0], body


@pytest.mark.parametrize("services,service_options", [s[1:] for s in LIMIT_SETUPS],
                         ids=[s[0] for s in LIMIT_SETUPS])
def test_squid_within_max_connections_is_never_refused(e2e, origin, squid_for, services,
                                                       service_options):
    daemon = e2e.start(ICAPPort="free", MaxConnections=str(ICAP_LIMIT))
    lines = [line + service_options if line.startswith("icap_service ") else line
             for line in harness.squid_icap_lines(daemon.icap_port, SQUID_ICAP_LINES)
             if services == "both" or "palisar_req" not in line]
    squid = harness.Squid(lambda _: lines, SQUID_DEBUG)
    try:
        release = threading.Event()
        bodies = [pattern_bytes(LIMIT_SIZE, seed=70 + n) for n in range(LIMIT_CLIENTS)]

        def held(conn, req):
            body = bodies[int(req.path.rsplit("-", 1)[1])]
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body) + body[:LIMIT_FIRST])
            conn.hold(release)
            conn.send(body[LIMIT_FIRST:])
            return False
        results = [None] * LIMIT_CLIENTS

        def client(n):
            try:
                results[n] = get_through(squid, origin.url("/held-%d" % n))
            except OSError as e:
                results[n] = (repr(e).encode(), b"")
        for n in range(LIMIT_CLIENTS):
            origin.route("/held-%d" % n, held)
        threads = [threading.Thread(target=client, args=(n,)) for n in range(LIMIT_CLIENTS)]
        for t in threads:
            t.start()
        # Every request has reached the origin, or its client has its answer.
        wait_until(lambda: len(origin.requests) + sum(r is not None for r in results)
                   >= LIMIT_CLIENTS, "every request at the origin or answered")
        release.set()
        for t in threads:
            t.join(WAIT)
        for n, (status, body) in enumerate(results):
            assert (status, body == bodies[n]) == (b"HTTP/1.1 200 OK", True), \
                "client %d: %r\n%s" % (n + 1, status, squid.log_tail())
        with open(squid.cache_log, errors="replace") as f:
            text = f.read()
        # Squid held transactions back at the limit it was offered ...
        assert "ICAP Max-Connections limit exceeded" in text
        # ... and kept the service.
        assert "suspending ICAP service" not in text and "service is down" not in text
        assert not daemon.log_matching(r"^maximum number of connections \(\d+\) reached$")
    finally:
        squid.stop()
