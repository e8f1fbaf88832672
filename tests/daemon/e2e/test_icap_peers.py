# The ICAP server with real peers: Debian's c-icap-client, and Squid 5.7 adapting requests
# and responses between curl and the scripted origin (reqmod_precache, respmod_precache).
import os
import re
import shutil
import subprocess

import pytest

from harness import WAIT, eicar, pattern_bytes, response_bytes

PAGE_START = b"<"
SQUID_ICAP_LINES = ["icap_preview_enable on"]


def c_icap_client(daemon, *args, limit=WAIT):
    cmd = ["c-icap-client", "-i", "127.0.0.1", "-p", str(daemon.icap_port), "-s", "srv"]
    return subprocess.run(cmd + list(args), capture_output=True, timeout=limit)


@pytest.fixture
def icap(e2e):
    if shutil.which("c-icap-client") is None:
        pytest.skip("needs Debian's c-icap")
    return e2e.start(ICAPPort="free")


def test_c_icap_client_options(icap):
    proc = c_icap_client(icap, "-v")
    out = proc.stdout.decode("latin-1") + proc.stderr.decode("latin-1")
    assert proc.returncode == 0, out
    assert "ICAP/1.0 200 OK" in out
    assert "Methods: REQMOD, RESPMOD" in out


# "-noreshdr" sends a RESPMOD without the response head: the body alone comes back, an
# empty one too (as an empty body: to a bare null-body the client waits for a message).
@pytest.mark.parametrize("size,mode", [(0, "-resp"), (7, "-resp"), (300000, "-resp"),
                                       (300000, "-req"), (0, "-noreshdr -resp"),
                                       (7, "-noreshdr -resp"), (300000, "-noreshdr -resp")])
def test_c_icap_client_gets_the_body_back(e2e, icap, size, mode):
    src = os.path.join(e2e.directory, "in.bin")
    out = os.path.join(e2e.directory, "out.bin")
    body = pattern_bytes(size, seed=size)
    with open(src, "wb") as f:
        f.write(body)
    proc = c_icap_client(icap, "-f", src, "-o", out, *mode.split(), "http://h/file.bin")
    assert proc.returncode == 0, proc.stderr.decode()
    with open(out, "rb") as f:
        assert f.read() == body


def test_c_icap_client_eicar_gets_the_page(e2e, icap):
    src = os.path.join(e2e.directory, "virus.com")
    out = os.path.join(e2e.directory, "out.html")
    with open(src, "wb") as f:
        f.write(eicar())
    proc = c_icap_client(icap, "-f", src, "-o", out, "-resp", "http://h/virus.com")
    assert proc.returncode == 0, proc.stderr.decode()
    with open(out, "rb") as f:
        page = f.read()
    assert eicar() not in page and page.lstrip().startswith(PAGE_START)
    icap.wait_log(r"; file blocked$", "ALERT")



def test_squid_clean_get_post_and_eicar(e2e, origin, squid_for):
    daemon, squid = squid_for()
    body = pattern_bytes(40 * 1024)
    origin.serve("/file.bin", body)
    origin.serve("/virus.com", eicar())

    def echo(conn, req):
        conn.send(response_bytes(req.body))
        return True
    origin.route("/echo", echo)

    rc, code, got = squid.curl(origin.url("/file.bin"))
    assert (rc, code) == (0, "200") and got == body
    posted = pattern_bytes(40000, seed=7)
    data = os.path.join(e2e.directory, "post.bin")
    with open(data, "wb") as f:
        f.write(posted)
    rc, code, got = squid.curl(origin.url("/echo"), "--data-binary", "@" + data)
    assert (rc, code) == (0, "200") and got == posted
    rc, code, got = squid.curl(origin.url("/virus.com"))
    assert (rc, code) == (0, "403")
    assert eicar() not in got and got.lstrip().startswith(PAGE_START)
    daemon.wait_log(r"; file blocked$", "ALERT")


# Uploads through Squid's REQMOD: an infected body, with a length or chunked, gets the
# page and never reaches the origin; the ICAP connection then serves the next request.
UPLOADS = [
    ("POST with a length", ["--data-binary"]),
    ("PUT chunked", ["-H", "Transfer-Encoding: chunked", "--data-binary"]),
]


def test_squid_infected_uploads_never_reach_the_origin(e2e, origin, squid_for):
    daemon, squid = squid_for()
    body = pattern_bytes(40 * 1024)
    origin.serve("/file.bin", body)

    def echo(conn, req):
        conn.send(response_bytes(req.body))
        return True
    origin.route("/echo", echo)
    data = os.path.join(e2e.directory, "upload.bin")
    with open(data, "wb") as f:
        f.write(pattern_bytes(5000, seed=9) + eicar())
    for name, args in UPLOADS:
        method = ["-X", "PUT"] if name.startswith("PUT") else []
        rc, code, got = squid.curl(origin.url("/echo"), *(method + args + ["@" + data]))
        assert code == "403", name
        assert eicar() not in got and got.lstrip().startswith(PAGE_START), name
        rc, code, got = squid.curl(origin.url("/file.bin"))
        assert (rc, code) == (0, "200") and got == body, name
    assert origin.requests_for("/echo") == []
    daemon.wait_log(r"; file blocked$", "ALERT", count=len(UPLOADS))


# Answers without a body (to HEAD, 204, 304) keep their heads and lengths through Squid,
# and the kept ICAP connections then serve a download and a block page.
BODILESS = [
    (["-I"], "/file.bin", "200", b"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n"),
    ([], "/empty", "204", b"HTTP/1.1 204 No Content\r\n\r\n"),
    (["-H", "If-None-Match: \"v\""], "/same", "304",
     b"HTTP/1.1 304 Not Modified\r\nETag: \"v\"\r\n\r\n"),
]


def test_squid_answers_without_a_body_then_kept_connections(e2e, origin, squid_for):
    daemon, squid = squid_for()
    body = pattern_bytes(5000, seed=8)
    origin.serve("/virus.com", eicar())
    for args, path, status, head in BODILESS:
        def handler(conn, req, head=head, path=path):
            conn.send(head if req.method == "HEAD" or path != "/file.bin" else
                      response_bytes(body))
            return True
        origin.route(path, handler)
    for args, path, status, _ in BODILESS:
        rc, code, got = squid.curl(origin.url(path), *args)
        assert (rc, code) == (0, status), (path, squid.log_tail())
        if path == "/file.bin":
            assert b"content-length: 5000" in got.lower()
        else:
            assert got == b""
    rc, code, got = squid.curl(origin.url("/file.bin"))
    assert (rc, code, got) == (0, "200", body)
    rc, code, got = squid.curl(origin.url("/virus.com"))
    assert (rc, code) == (0, "403") and eicar() not in got
    rc, code, got = squid.curl(origin.url("/file.bin"))
    assert (rc, code, got) == (0, "200", body)


def test_squid_trickle_large_body(e2e, origin, squid_for):
    daemon, squid = squid_for(KeepAliveMode="trickle", KeepaliveInterval="1")
    body = pattern_bytes(10 * 1024 * 1024, seed=3)
    origin.serve("/big.bin", body)
    rc, code, got = squid.curl(origin.url("/big.bin"), limit=120)
    assert (rc, code) == (0, "200")
    assert got == body
