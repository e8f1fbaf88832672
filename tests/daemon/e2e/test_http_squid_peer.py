# Debian's Squid next to the HTTP proxy, in both directions: Squid in front of kspalisar
# (kspalisar its only parent, no cache) and Squid as kspalisar's parent proxy. curl talks
# to the first proxy of the chain. Bodies of both framings and sizes come back whole, the
# EICAR file is blocked with kspalisar's status and none of its bytes, an upload reaches
# the origin whole, HEAD and 304 answers end without a body, one client connection carries
# several requests, ftp:// URLs go through the chain, and an object asked for in halves
# with Request-Range (which some servers honour) gets neither half: the field never
# reaches the server, whose whole object the scan blocks.
import os
import re
import shutil
import subprocess
import sys

import pytest

import harness
from harness import WAIT, digest, eicar, pattern_bytes, response_bytes

if shutil.which("squid") is None:
    pytest.skip("squid is not installed (tools/install-deps installs it)",
                allow_module_level=True)
if os.geteuid() == 0 and harness.squid_user() is None:
    pytest.skip("squid started as root needs an unprivileged user to switch to",
                allow_module_level=True)

FRONT = "squid-in-front"
PARENT = "squid-as-parent"

SESSION_STARTED = r"^initializing new session with id "
ETAG = '"v1"'
LAST_MODIFIED = "Tue, 01 Dec 2026 10:00:00 GMT"
DOCUMENT = pattern_bytes(300 * 1024, seed=5)
FTP_FILES = {"small.bin": pattern_bytes(1024, seed=6),
             "large.bin": pattern_bytes(300 * 1024, seed=7),
             "eicar.com": pattern_bytes(300 * 1024, seed=8) + eicar()}


def document(framing="length", length_on_304=False):
    """An origin's document with validators in framing: 304 to a request whose condition
    holds (carrying the document's Content-Length when length_on_304), the head alone to
    HEAD, else the whole document."""
    validators = [("ETag", ETAG), ("Last-Modified", LAST_MODIFIED)]

    def handler(conn, req):
        if (req.header("If-None-Match") == ETAG
                or req.header("If-Modified-Since") == LAST_MODIFIED):
            extra = [("Content-Length", str(len(DOCUMENT)))] if length_on_304 else []
            conn.send(response_bytes(b"", framing="none", status="304 Not Modified",
                                     headers=validators + extra))
            return True
        data = response_bytes(DOCUMENT, framing=framing, headers=validators)
        if req.method == "HEAD":
            data = data[:data.index(b"\r\n\r\n") + 4]
        conn.send(data)
        return True
    return handler


DOCUMENTS = {"/document": document(), "/document-chunked": document("chunked"),
             "/document-304-length": document(length_on_304=True)}


def echo_upload(conn, req):
    """Answers with the SHA-256 of the request body it received."""
    conn.send(response_bytes(digest(req.body).encode("ascii")))
    return True


class Chain:
    """One kspalisar and one Squid chained in direction (FRONT or PARENT), an origin server
    and an FTP origin serving FTP_FILES; port is the one the clients talk to."""

    def __init__(self, direction):
        self.direction = direction
        self.scenario = harness.Scenario()
        self.squid = None
        self.origin = self.scenario.origin()
        for path, handler in DOCUMENTS.items():
            self.origin.route(path, handler)
        self.origin.route("/upload", echo_upload)
        self.ftp = harness.ftp_origin(self.scenario)
        for name, data in FTP_FILES.items():
            with open(os.path.join(self.ftp.root, "pub", name), "wb") as f:
                f.write(data)
        if direction == FRONT:
            self.daemon = self.scenario.start()
            self.squid = harness.Squid(lambda _: [
                "http_access allow all",
                "cache_peer 127.0.0.1 parent %d 0 no-query no-digest default"
                % self.daemon.port,
                "never_direct allow all"])
            self.port = self.squid.port
        else:
            self.squid = harness.Squid(lambda _: ["http_access allow all"])
            self.daemon = self.scenario.start(HTTPProxyServer="127.0.0.1",
                                              HTTPProxyPort=str(self.squid.port))
            self.port = self.daemon.port

    def sessions(self):
        return len(self.daemon.log_matching(SESSION_STARTED))

    def fetch(self, *transfers):
        """Runs one curl with the transfers ((url, curl arguments) each) in turn on its
        connections to the chain; returns per transfer (HTTP status, its heads, body,
        bytes of body received, connections curl opened for it)."""
        cmd = ["curl", "-sS", "--noproxy", ""]
        files = []
        for i, (url, args) in enumerate(transfers):
            body = os.path.join(self.scenario.directory, "curl.%d.body" % i)
            head = os.path.join(self.scenario.directory, "curl.%d.head" % i)
            files.append((body, head))
            if i:
                cmd.append("--next")
            # curl asks for 100 Continue only where a transfer's arguments say so.
            if not any(a.startswith("Expect:") for a in args):
                cmd += ["-H", "Expect:"]
            cmd += ["-x", "http://127.0.0.1:%d" % self.port, "-o", body, "-D", head,
                    "--max-time", str(WAIT),
                    "-w", "%{http_code} %{size_download} %{num_connects}\\n"] + list(args)
            cmd.append(url)
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        proc = subprocess.run(cmd, env=env, capture_output=True, timeout=WAIT + 30)
        written = proc.stdout.decode("ascii", "replace").split("\n")
        results = []
        for (body_path, head_path), line in zip(files, written):
            status, size, connects = (int(v) for v in line.split())
            heads = harness.read_text(head_path)
            body = b""
            if os.path.exists(body_path):
                with open(body_path, "rb") as f:
                    body = f.read()
            for path in (body_path, head_path):
                if os.path.exists(path):
                    os.unlink(path)
            results.append((status, heads, body, size, connects))
        assert proc.returncode == 0 and len(results) == len(transfers), (
            proc.returncode, proc.stderr.decode("utf-8", "replace"), self.log_tails())
        return results

    def get(self, url, *args):
        return self.fetch((url, args))[0]

    def log_tails(self):
        return "--- squid ---\n%s\n--- kspalisar ---\n%s" % (
            self.squid.log_tail(), harness.tail(self.daemon.log_text(), 80))

    def end(self):
        if self.squid is not None:
            self.squid.stop()
        return self.scenario.sweep()


@pytest.fixture(scope="module", params=[FRONT, PARENT])
def chain(request):
    c = Chain(request.param)
    try:
        yield c
    finally:
        problems = c.end()
        if problems:
            sys.stderr.write(c.scenario.report())
            sys.stderr.write("scenario directory kept: %s\n" % c.scenario.directory)
            pytest.fail("sweep after the scenario:\n  " + "\n  ".join(problems), pytrace=False)
        if not os.environ.get("PALISAR_KEEP_E2E"):
            c.scenario.remove()


def header(heads, name):
    """The value of the field name in the last of heads, None when it has none."""
    head = re.split(r"\r\n\r\n(?=.)", heads, flags=re.S)[-1]
    m = re.search(r"^%s:[ \t]*(.*?)[ \t]*\r?$" % re.escape(name), head, re.M | re.I)
    return m.group(1) if m else None


# size of the body, framing of the origin's answer
BODIES = [(1024, "length"), (1024, "chunked"), (300 * 1024, "length"),
          (300 * 1024, "chunked")]


@pytest.mark.parametrize("size,framing", BODIES, ids=["1k-length", "1k-chunked",
                                                       "300k-length", "300k-chunked"])
def test_a_body_comes_back_whole(chain, size, framing):
    body = pattern_bytes(size, seed=size)
    path = "/body-%d-%s" % (size, framing)
    chain.origin.serve(path, body, framing=framing, chunk=16384)
    status, _, got, _, _ = chain.get(chain.origin.url(path))
    assert status == 200 and digest(got) == digest(body), (status, len(got))


# bytes in front of the test string, framing of the origin's answer
INFECTED = [(0, "length"), (300 * 1024, "chunked")]


@pytest.mark.parametrize("prefix,framing", INFECTED, ids=["bare-length", "300k-chunked"])
def test_the_eicar_file_is_blocked_with_none_of_its_bytes(chain, prefix, framing):
    start = pattern_bytes(prefix, seed=9)
    path = "/eicar-%d-%s" % (prefix, framing)
    chain.origin.serve(path, start + eicar(), framing=framing, chunk=16384)
    status, _, got, _, _ = chain.get(chain.origin.url(path))
    assert status == 403, (status, got[:300])
    assert b"Eicar-Test-Signature" in got  # kspalisar's page names what it found
    assert eicar() not in got and b"EICAR-STANDARD" not in got
    assert not start or start[:64] not in got


# framing of the upload, whether curl waits for 100 Continue before sending it
UPLOADS = [("length", False), ("chunked", False), ("length", True)]


@pytest.mark.parametrize("framing,expect", UPLOADS, ids=["length", "chunked", "expect-100"])
def test_an_upload_reaches_the_origin_whole(chain, framing, expect):
    data = pattern_bytes(200 * 1024, seed=12)
    upload = os.path.join(chain.scenario.directory, "upload.bin")
    with open(upload, "wb") as f:
        f.write(data)
    args = ["--data-binary", "@" + upload, "-H", "Content-Type: application/octet-stream"]
    if framing == "chunked":
        args += ["-H", "Transfer-Encoding: chunked"]
    if expect:
        # An upper bound only: the 100 Continue shows in the heads when it came first.
        args += ["-H", "Expect: 100-continue", "--expect100-timeout", str(WAIT)]
    before = len(chain.origin.requests_for("/upload"))
    status, heads, got, _, _ = chain.get(chain.origin.url("/upload"), *args)
    os.unlink(upload)
    assert status == 200 and got == digest(data).encode("ascii"), (status, got[:200])
    assert re.match(r"HTTP/1\.1 100 Continue\r\n(?:[^\r\n]+\r\n)*\r\nHTTP/1\.1 200 ",
                    heads) or not expect, heads
    received = chain.origin.requests_for("/upload")[before:]
    assert [r.method for r in received] == ["POST"]
    assert digest(received[0].body) == digest(data)
    assert received[0].header("Expect") is None


# document, curl arguments, status expected (a body is expected with 200 only)
CONDITIONAL = [
    ("/document", ["-I"], 200),
    ("/document-chunked", ["-I"], 200),
    ("/document", ["-H", "If-None-Match: " + ETAG], 304),
    ("/document", ["-H", "If-Modified-Since: " + LAST_MODIFIED], 304),
    ("/document-304-length", ["-H", "If-None-Match: " + ETAG], 304),
    ("/document-chunked", ["-H", 'If-None-Match: "v0"'], 200),
]


@pytest.mark.parametrize("path,args,status", CONDITIONAL, ids=[
    "head", "head-chunked", "304-etag", "304-date", "304-with-length", "200-changed"])
def test_head_and_conditional_answers(chain, path, args, status):
    got_status, heads, got, size, _ = chain.get(chain.origin.url(path), *args)
    assert got_status == status, (got_status, heads)
    head_only = args == ["-I"] or status == 304
    assert size == (0 if head_only else len(DOCUMENT))
    assert head_only or got == DOCUMENT
    assert header(heads, "ETag") == ETAG
    if path == "/document" and args == ["-I"]:
        assert header(heads, "Content-Length") == str(len(DOCUMENT)), heads


def test_one_client_connection_carries_every_request(chain):
    """Answers of every kind in turn on one client connection, the bodiless ones among
    them: each proxy keeps its connection to the next hop, and kspalisar serves them in
    one session."""
    origin = chain.scenario.origin()
    small = pattern_bytes(1024, seed=13)
    large = pattern_bytes(300 * 1024, seed=14)
    origin.serve("/small", small)
    origin.serve("/large", large, framing="chunked", chunk=16384)
    for path, handler in DOCUMENTS.items():
        origin.route(path, handler)
    condition = ("-H", "If-None-Match: " + ETAG)
    sequence = [("/small", (), 200, small), ("/document-chunked", ("-I",), 200, b""),
                ("/document", condition, 304, b""), ("/large", (), 200, large),
                ("/document-304-length", condition, 304, b""), ("/document", ("-I",), 200, b""),
                ("/small", (), 200, small)]
    sessions = chain.sessions()
    results = chain.fetch(*[(origin.url(path), args) for path, args, _, _ in sequence])
    assert [(r[0], digest(r[2]) if r[3] else "") for r in results] == [
        (status, digest(body) if body else "") for _, _, status, body in sequence]
    # Squid 5.7 ends its client connection after answering a HEAD with a chunked head,
    # with or without kspalisar behind it: curl connects anew for the next request.
    squid_ends = [chain.direction == FRONT and row[:2] == ("/document-chunked", ("-I",))
                  for row in sequence]
    connects = [1] + [int(ends) for ends in squid_ends[:-1]]
    assert [r[4] for r in results] == connects, chain.log_tails()
    assert len(origin.requests) == len(sequence)
    new_sessions = chain.sessions() - sessions
    if chain.direction == FRONT:
        # Squid in front may take a connection to kspalisar it kept from earlier requests,
        # or open another when the next request comes before it has put its connection
        # back (after the HEAD it ends its client connection for): each kspalisar session
        # keeps its own connection to the origin.
        assert 1 <= origin.connections <= max(new_sessions, 1), chain.log_tails()
    else:
        assert new_sessions <= 1 and origin.connections == 1, chain.log_tails()


# file of the FTP origin (none: the directory's listing), status expected
FTP_ROWS = [("small.bin", 200), ("large.bin", 200), ("eicar.com", 403), ("", 200)]


@pytest.mark.parametrize("name,status", FTP_ROWS, ids=["1k", "300k", "eicar", "listing"])
def test_an_ftp_url_goes_through_the_chain(chain, name, status):
    got_status, _, got, _, _ = chain.get("ftp://127.0.0.1:%d/pub/%s" % (chain.ftp.port, name))
    assert got_status == status, (got_status, got[:300])
    if not name:
        assert all(n.encode("ascii") in got for n in FTP_FILES), got[:1000]
    elif status == 200:
        assert digest(got) == digest(FTP_FILES[name])
    else:
        assert b"Eicar-Test-Signature" in got
        assert eicar() not in got and FTP_FILES[name][:64] not in got


def request_range(body):
    """An origin that also honours Request-Range, the field some servers still take from
    early clients: the part it names as a 206, else the whole body."""
    def handler(conn, req):
        spec = req.header("Range") or req.header("Request-Range")
        if spec is None:
            conn.send(response_bytes(body))
            return True
        first, _, last = spec.partition("=")[2].partition("-")
        first, last = int(first), int(last) if last else len(body) - 1
        conn.send(response_bytes(body[first:last + 1], status="206 Partial Content",
                                 headers=[("Content-Range", "bytes %d-%d/%d"
                                           % (first, last, len(body)))]))
        return True
    return handler


def test_an_object_asked_for_in_halves_gets_neither(chain):
    """kspalisar takes Request-Range out as it takes Range, before or behind Squid: the
    server that would send the part it names sends the whole object, which the scan
    blocks."""
    path = "/halves/eicar.com"
    chain.origin.route(path, request_range(eicar()))
    half = len(eicar()) // 2
    received = b""
    for spec in ("bytes=0-%d" % (half - 1), "bytes=%d-" % half):
        status, heads, got, _, _ = chain.get(chain.origin.url(path), "-H",
                                             "Request-Range: " + spec)
        received += got
        assert status == 403, (status, heads, got[:200])
        assert b"Eicar-Test-Signature" in got, got[:1000]
    assert eicar()[:half] not in received and eicar()[half:] not in received
    assert [r.header("Request-Range") for r in chain.origin.requests_for(path)] == [None, None]
