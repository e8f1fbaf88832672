# GET and POST through the proxy with length, close and chunked framing: bodies of every
# size arrive byte for byte, however the bytes are split on the way, and every body is
# scanned.
import os
import socket
import stat
import struct
import threading

import pytest

from harness import (Client, WAIT, digest, pattern_bytes, request_bytes, response_bytes,
                     wait_until)

# 0 bytes, a few bytes that look like chunk syntax, the first size above the default
# MemoryCacheSize (10240), and many megabytes held in a temporary file.
FEW = b"5\r\nab\r\n0\r\n\r\n"
SIZES = [0, len(FEW), 10241, 16 * 1024 * 1024 + 7]


def body_of(size):
    return FEW if size == len(FEW) else pattern_bytes(size, seed=size)


def size_id(size):
    return "%dB" % size


# origin framing -> framing the client sees: a chunked body is held whole, so it goes
# on with its length.
RESPONSE_FRAMINGS = [("length", "length"), ("chunked", "length"), ("close", "close")]


@pytest.mark.parametrize("size", SIZES, ids=size_id)
@pytest.mark.parametrize("framing,client_framing", RESPONSE_FRAMINGS,
                         ids=[f for f, _ in RESPONSE_FRAMINGS])
def test_get_response_body_arrives_byte_identical(e2e, origin, framing, client_framing,
                                                  size):
    body = body_of(size)
    origin.serve("/obj.bin", body, framing=framing, chunk=65536 + 3)
    palisar = e2e.start()

    with palisar.connect() as c:
        c.send(request_bytes("GET", origin.url("/obj.bin"),
                             headers=[("Host", "127.0.0.1:%d" % origin.port)]))
        resp = c.response()
        assert resp.status == 200, resp.head
        assert resp.framing == client_framing, resp.head
        assert resp.header("Transfer-Encoding") is None
        if client_framing == "close":
            assert c.closed_by_peer()
    assert len(resp.body) == size
    assert digest(resp.body) == digest(body)

    [req] = origin.requests
    assert req.target == "/obj.bin"
    if size > 0:
        [scanned] = palisar.scanner.scanned()
        assert os.path.basename(scanned).startswith("kspl_")
        # Body files lie in a directory of the session's thread, below TemporaryDir,
        # which only the daemon's user may enter; it is kept for the threads to come.
        body_dir = os.path.dirname(scanned)
        assert os.path.basename(body_dir).startswith("kspl-dir-")
        assert os.path.dirname(body_dir) + "/" == palisar.options["TemporaryDir"]
        assert stat.S_IMODE(os.stat(body_dir).st_mode) == 0o700


def echo_digest(conn, req):
    """Answers with the length and digest of the request body the origin received."""
    conn.send(response_bytes(b"%d %s" % (len(req.body), digest(req.body).encode())))
    return True


@pytest.mark.parametrize("size", SIZES, ids=size_id)
@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_post_request_body_reaches_origin_byte_identical(e2e, origin, framing, size):
    body = body_of(size)
    origin.route("/upload", echo_digest)
    palisar = e2e.start()

    with palisar.connect() as c:
        c.send(request_bytes("POST", origin.url("/upload"), body, framing=framing,
                             chunk=32768 + 5,
                             headers=[("Host", "127.0.0.1:%d" % origin.port)]))
        resp = c.response()
    assert resp.status == 200, resp.head
    assert resp.body == b"%d %s" % (size, digest(body).encode())

    [req] = origin.requests
    assert req.method == "POST" and req.target == "/upload"
    # A chunked request body leaves with its length.
    assert req.header("Transfer-Encoding") is None
    assert req.header_values("Content-Length") == [str(size)]
    scanned = palisar.scanner.scanned()
    assert len(scanned) == (2 if size > 0 else 1)  # request body and response body


def test_chunked_response_dribbled_byte_by_byte_arrives_whole(e2e, origin):
    body = pattern_bytes(1500, seed=7)
    coded = b"".join(b"%x;ext=%d\r\n%s\r\n" % (len(body[i:i + 100]), i, body[i:i + 100])
                     for i in range(0, len(body), 100)) + b"0\r\nX-Trailer: t\r\n\r\n"
    head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"

    def dribble(conn, req):
        conn.send_slowly(head + coded)
        return True
    origin.route("/dribble", dribble)
    palisar = e2e.start()

    resp = palisar.request(request_bytes("GET", origin.url("/dribble")))
    assert resp.status == 200
    assert resp.body == body


def test_chunked_request_dribbled_byte_by_byte_arrives_whole(e2e, origin):
    body = pattern_bytes(700, seed=8)
    origin.route("/upload", echo_digest)
    palisar = e2e.start()

    with palisar.connect() as c:
        c.send_slowly(request_bytes("POST", origin.url("/upload"), body, framing="chunked",
                                    chunk=64))
        resp = c.response()
    assert resp.body == b"%d %s" % (len(body), digest(body).encode())


def test_request_without_host_header_gets_one_with_the_port(e2e, origin):
    origin.serve("/x", b"ok")
    palisar = e2e.start()

    resp = palisar.request(b"GET %s HTTP/1.1\r\n\r\n" % origin.url("/x").encode())
    assert resp.status == 200 and resp.body == b"ok"
    assert origin.requests[0].header_values("Host") == ["127.0.0.1:%d" % origin.port]


def test_response_cut_short_under_its_length_closes_the_client_connection(e2e, origin):
    def cut(conn, req):
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 400)
        return False  # closes after 400 of the 1000 bytes
    origin.route("/cut", cut)
    palisar = e2e.start()

    with Client(palisar.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", origin.url("/cut")))
        raw = c.read_to_close()  # the proxy must close: the client cannot see an end
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK"), raw[:200]
    assert len(body) < 1000
    palisar.wait_log(r"^HTTP response body incomplete \(connection closed by server\)$")


@pytest.mark.parametrize("origin_version", ["HTTP/1.1", "HTTP/1.0"])
@pytest.mark.parametrize("version", ["HTTP/1.1", "HTTP/1.0"])
def test_chunked_response_cut_short_never_looks_complete(e2e, origin, version,
                                                         origin_version):
    # An HTTP/1.1 client gets the chunks that arrived and no last chunk, under an
    # HTTP/1.1 status line (under HTTP/1.0 some would read the chunk lines up to the
    # close as the body); an HTTP/1.0 client knows no chunked coding and gets a bad
    # gateway instead.
    def cut(conn, req):
        conn.send(origin_version.encode() +
                  b" 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
        return False
    origin.route("/cut", cut)
    palisar = e2e.start()

    with Client(palisar.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", origin.url("/cut"), version=version))
        raw = c.read_to_close()
    head, _, body = raw.partition(b"\r\n\r\n")
    if version == "HTTP/1.1":
        assert head.startswith(b"HTTP/1.1 200 OK\r\n"), raw[:200]
        assert b"\r\nTransfer-Encoding: chunked" in head
        assert body == b"5\r\nhello\r\n"
    else:
        assert head.startswith(b"HTTP/1.0 502 Bad Gateway\r\n"), raw[:200]
        assert b"Transfer-Encoding" not in head and b"hello" not in body
    palisar.wait_log(r"^HTTP response body incomplete \(connection closed by server\)$")


def acl_tunnel_all(e2e):
    path = os.path.join(e2e.directory, "acl.conf")
    with open(path, "w") as f:
        f.write("http_access tunnel all\n")
    return {"AclConfigFile": path}


# How a response goes to the client: held for the scan, held while the client is kept
# waiting with header lines, trickled while it comes, or relayed unscanned as it comes
# (the tunnel verdict).
MODES = {
    "held": lambda e2e: {},
    "kept-waiting": lambda e2e: {"KeepaliveInterval": "1"},
    "trickled": lambda e2e: {"KeepAliveMode": "trickle", "KeepaliveInterval": "1",
                             "TrickleDataSize": "1024", "ReserveDataSize": "2048"},
    "tunnelled": acl_tunnel_all,
}


# A body delimited by the close ends only with an orderly close: a reset part-way (the
# origin crashed, a middlebox gave up) leaves it cut, and the client must see that. An
# HTTP/1.1 client gets the bytes that came as chunks without the last chunk; an HTTP/1.0
# client gets a bad gateway while nothing went out, else a reset of its connection, as
# does every client of a body relayed up to the close. A client kept waiting under the
# origin's HTTP/1.0 status line, which chunks cannot follow (some readers would take
# them up to the close as the body), never gets the end of the head.
@pytest.mark.parametrize("version,mode", [(v, m) for m in MODES for v in ("HTTP/1.1", "HTTP/1.0")
                                          if m != "kept-waiting" or v == "HTTP/1.1"])
def test_close_delimited_response_reset_part_way_never_looks_complete(e2e, origin, version,
                                                                       mode):
    part = pattern_bytes(40000, seed=31)
    # Trickled, the cut comes once the client has had bytes of the body; kept waiting,
    # once it has had the status line.
    trickling = threading.Event()

    def cut(conn, req):
        conn.send(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
        sent = 0
        # Trickling, and header lines for a client kept waiting, go on as bytes come:
        # they come in pieces until the client had its first bytes.
        while sent < len(part) and mode != "held" and not trickling.wait(0.2):
            conn.send(part[sent:sent + 1000])
            sent += 1000
        conn.send(part[sent:])
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.sock.close()  # a reset, with no end of data before it
        conn.closed = True
        return False
    origin.route("/cut", cut)
    palisar = e2e.start(**MODES[mode](e2e))

    sock = socket.create_connection(("127.0.0.1", palisar.port), timeout=WAIT)
    sock.sendall(request_bytes("GET", origin.url("/cut"), version=version))
    got, reset = b"", False
    while True:
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            reset = True
            break
        if not data:
            break
        got += data
        if mode == "kept-waiting" or len(got.partition(b"\r\n\r\n")[2]) > 0:
            trickling.set()
    sock.close()
    head, _, body = got.partition(b"\r\n\r\n")
    if mode == "kept-waiting":
        assert got.startswith(b"HTTP/1.0 200 OK\r\n") and b"\r\n\r\n" not in got, got[:200]
    elif version == "HTTP/1.1" and mode != "tunnelled":
        assert head.startswith(b"HTTP/1.1 200 OK\r\n"), got[:200]
        assert b"\r\nTransfer-Encoding: chunked" in head and b"Content-Length" not in head
        assert not body.endswith(b"0\r\n\r\n")
    elif mode != "held":
        assert reset, got[:200]
    else:
        assert head.startswith(b"HTTP/1.0 502 "), got[:200]
        assert part[:1000] not in body
    palisar.wait_log(r"^HTTP response body incomplete")


def test_curl_get_and_chunked_post(e2e, origin):
    big = pattern_bytes(3 * 1024 * 1024 + 1, seed=3)
    origin.serve("/big.dat", big, framing="chunked", chunk=100000)
    origin.route("/upload", echo_digest)
    palisar = e2e.start()

    rc, head, body, err = palisar.curl(origin.url("/big.dat"))
    assert rc == 0, err
    assert head.startswith("HTTP/1.1 200 OK")
    assert digest(body) == digest(big)

    upload = os.path.join(e2e.directory, "upload.dat")
    with open(upload, "wb") as f:
        f.write(big)
    rc, head, body, err = palisar.curl(origin.url("/upload"), "-H",
                                       "Transfer-Encoding: chunked",
                                       "--data-binary", "@" + upload)
    assert rc == 0, err
    assert body == b"%d %s" % (len(big), digest(big).encode())



def growing_temp_file(palisar, least):
    """The name of a body file in TemporaryDir holding at least least bytes, or None."""
    for name in palisar.temp_files():
        path = os.path.join(palisar.options["TemporaryDir"], name)
        try:
            if os.path.basename(name).startswith("kspl_") and os.path.getsize(path) >= least:
                return name
        except FileNotFoundError:
            pass
    return None


@pytest.mark.parametrize("direction", ["response", "request"])
def test_body_above_memory_cache_size_is_held_in_a_temporary_file(e2e, origin, direction):
    # Half of the body is sent, then the sender waits until the proxy holds it in a
    # file of TemporaryDir before it sends the rest: a body held in memory never
    # shows there while it is being received.
    body = pattern_bytes(4 * 1024 * 1024 + 1, seed=11)
    half = len(body) // 2
    holding = []

    def wait_for_file():
        holding.append(wait_until(lambda: growing_temp_file(palisar, half),
                                  "the held body in TemporaryDir"))

    def two_halves(conn, req):
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
                  + body[:half])
        wait_for_file()
        conn.send(body[half:])
        return True
    origin.route("/big", two_halves)
    origin.route("/upload", echo_digest)
    palisar = e2e.start(MemoryCacheSize="65536")

    with palisar.connect() as c:
        if direction == "response":
            c.send(request_bytes("GET", origin.url("/big")))
            resp = c.response()
            assert digest(resp.body) == digest(body)
        else:
            data = request_bytes("POST", origin.url("/upload"), body)
            head_len = len(data) - len(body)
            c.send(data[:head_len + half])
            wait_for_file()
            c.send(data[head_len + half:])
            assert c.response().body == b"%d %s" % (len(body), digest(body).encode())
    assert holding
