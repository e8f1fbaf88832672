# Many clients at once on every protocol: keep-alive HTTP clients fetch bodies of many
# sizes (Content-Length and chunked, HEAD between them, pipelined requests, uploads the
# origin echoes, EICAR the scanner blocks, clients that leave in the middle of a body
# or of an upload, ftp:// URLs), TLS clients echo through CONNECT tunnels,
# ICAP clients send REQMOD and RESPMOD with and without previews on kept connections,
# and FTP clients download and upload through the FTP proxy, in thread-per-connection
# and worker-pool mode, with SIGHUP arriving meanwhile. Every body names its request, so
# that an answer given to another request, cut or mixed shows; afterwards descriptors,
# threads, temporary files and memory are back at their idle level.
import ftplib
import io
import os
import random
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

from harness import (BULK_WAIT, WAIT, Client, HarnessError, IcapClient, eicar, ftp_origin,
                     icap_request, read_response)
from test_leaks import counts, wait_counts

SIZES = [0, 1, 1024, 65536, 1 << 20]
RELOADED = r"^reconfigure: reconfiguration of Ormak Palisar \S+ successful$"
# Resident memory a run may keep beyond its idle level (allocator caches).
RSS_SLACK_KIB = 48 * 1024


def body_of(tag, size):
    """The body answering request tag: the tag repeated, so that a byte from another
    request, lost or moved shows."""
    unit = b"<%s>" % tag.encode("ascii")
    return (unit * (size // len(unit) + 1))[:size]


def origin_handler(conn, req):
    """/o?t=<tag>&s=<size>&f=<length|chunked>[&v=1]: the tag's body (EICAR with v=1);
    a POST's body is echoed behind the tag."""
    query = dict(p.split("=", 1) for p in req.target.split("?", 1)[1].split("&"))
    if req.method == "POST":
        body = b"<%s>" % query["t"].encode("ascii") + req.body
    elif query.get("v") == "1":
        body = eicar()
    else:
        body = body_of(query["t"], int(query["s"]))
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
    if query["f"] == "chunked":
        data = b""
        for i in range(0, len(body), 7000):
            piece = body[i:i + 7000]
            data += b"%x\r\n%s\r\n" % (len(piece), piece)
        conn.send(head + b"Transfer-Encoding: chunked\r\n\r\n" +
                  (b"" if req.method == "HEAD" else data + b"0\r\n\r\n"))
    else:
        conn.send(head + b"Content-Length: %d\r\n\r\n" % len(body) +
                  (b"" if req.method == "HEAD" else body))
    return True


class HttpLoad:
    """Clients that each keep one connection and send a random plan of requests."""

    def __init__(self, daemon, origin, clients, rounds, seed, ftp=None):
        self.daemon = daemon
        self.origin = origin
        self.ftp = ftp
        self.clients = clients
        self.rounds = rounds
        self.seed = seed
        self.failures = []
        self.done = 0
        self.blocked = 0
        self.lock = threading.Lock()

    def url(self, tag, size, framing, virus=False):
        return self.origin.url("/o?t=%s&s=%d&f=%s%s" % (tag, size, framing,
                                                        "&v=1" if virus else ""))

    def fail(self, text):
        with self.lock:
            self.failures.append(text)

    def run(self):
        threads = [threading.Thread(target=self.client, args=(n,))
                   for n in range(self.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(BULK_WAIT)
        hung = [t for t in threads if t.is_alive()]
        assert not hung, "%d clients still waiting" % len(hung)

    def client(self, n):
        conn = None
        used = False
        for r in range(self.rounds):
            tag = "c%dr%d" % (n, r)
            for attempt in (1, 2):
                try:
                    if conn is None:
                        conn = Client(self.daemon.port, timeout=WAIT)
                        used = False
                    conn = self.one(conn, random.Random("%d-%s" % (self.seed, tag)), tag)
                    used = True
                    break
                except (OSError, HarnessError) as e:
                    if conn is not None:
                        conn.close()
                    conn = None
                    # A kept connection the proxy closed as the request went out (an
                    # idle one giving its worker up) is retried once on a new one.
                    if attempt == 1 and used and "without a response" in str(e):
                        continue
                    self.fail("%s: %r" % (tag, e))
                    break
        if conn is not None:
            conn.close()

    def request(self, method, tag, size, framing, body=None, virus=False):
        lines = ["%s %s HTTP/1.1" % (method, self.url(tag, size, framing, virus)),
                 "Host: 127.0.0.1:%d" % self.origin.port]
        if body is None:
            return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if framing == "chunked":
            lines.append("Transfer-Encoding: chunked")
            data = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 5000]), body[i:i + 5000])
                            for i in range(0, len(body), 5000)) + b"0\r\n\r\n"
        else:
            lines.append("Content-Length: %d" % len(body))
            data = body
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + data

    def check(self, resp, tag, expected, method="GET"):
        if resp.status != 200:
            self.fail("%s: status %d %r" % (tag, resp.status, resp.head[:200]))
            return False
        if method == "HEAD":
            if resp.body != b"":
                self.fail("%s: HEAD answer with a body" % tag)
                return False
            return True
        if resp.body != expected:
            at = next((i for i, (a, b) in enumerate(zip(resp.body, expected)) if a != b),
                      min(len(resp.body), len(expected)))
            self.fail("%s: body of %d bytes instead of %d (%s framing), from byte %d: %r" %
                      (tag, len(resp.body), len(expected), resp.framing, at,
                       resp.body[max(0, at - 20):at + 60]))
            return False
        return True

    def fresh(self, conn, resp):
        """The connection for the next request: a new one when the proxy closes this."""
        if (resp.header("Connection") == "close" or resp.version == "HTTP/1.0"
                or resp.framing == "close"):
            conn.close()
            return None
        return conn

    def one(self, conn, rnd, tag):
        kind = rnd.choice(["get", "get", "get", "head", "post", "pipeline", "virus",
                           "abort", "abort-upload"] + (["ftp"] if self.ftp is not None else []))
        framing = rnd.choice(["length", "chunked"])
        size = rnd.choice(SIZES)
        if kind in ("get", "head"):
            method = kind.upper()
            conn.send(self.request(method, tag, size, framing))
            resp = read_response(conn.stream, method)
            ok = self.check(resp, tag, body_of(tag, size), method)
        elif kind == "ftp":
            k = rnd.randrange(len(SIZES))
            conn.send(("GET ftp://127.0.0.1:%d/pub/u%d.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "\r\n" % (self.ftp.port, k)).encode("latin-1"))
            resp = read_response(conn.stream)
            ok = self.check(resp, tag, body_of("u%d" % k, SIZES[k]))
        elif kind == "post":
            body = body_of(tag + "u", rnd.choice(SIZES[:4]))
            conn.send(self.request("POST", tag, 0, framing, body=body))
            resp = read_response(conn.stream)
            ok = self.check(resp, tag, b"<%s>" % tag.encode("ascii") + body)
        elif kind == "pipeline":
            tags = ["%sp%d" % (tag, i) for i in range(3)]
            sizes = [rnd.choice(SIZES[:4]) for _ in tags]
            methods = [rnd.choice(["GET", "GET", "HEAD"]) for _ in tags]
            conn.send(b"".join(self.request(m, t, s, framing)
                               for m, t, s in zip(methods, tags, sizes)))
            ok = True
            for m, t, s in zip(methods, tags, sizes):
                resp = read_response(conn.stream, m)
                ok = self.check(resp, t, body_of(t, s), m) and ok
                if self.fresh(conn, resp) is None:
                    self.fail("%s: connection closed within a pipeline" % t)
                    return None
        elif kind == "virus":
            conn.send(self.request("GET", tag, 0, framing, virus=True))
            raw = conn.read_to_close()
            conn.close()
            if not raw.startswith(b"HTTP/1.0 403 Forbidden\r\n") or eicar() in raw:
                self.fail("%s: not blocked: %r" % (tag, raw[:200]))
            else:
                with self.lock:
                    self.blocked += 1
                    self.done += 1
            return None
        else:
            if kind == "abort":
                # Leaves in the middle of a large body, with part of it unread.
                conn.send(self.request("GET", tag, 1 << 20, framing))
                conn.stream.read_head()
                conn.stream.read_exact(rnd.choice([1, 5000, 100000]))
            else:
                # Leaves in the middle of its upload.
                data = self.request("POST", tag, 0, framing, body=body_of(tag, 1 << 20))
                conn.send(data[:rnd.choice([100, 5000, 300000])])
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                 b"\x01\x00\x00\x00\x00\x00\x00\x00")
            conn.close()
            with self.lock:
                self.done += 1
            return None
        if ok:
            with self.lock:
                self.done += 1
        return self.fresh(conn, resp)


def icap_client(daemon, n, rounds, failures, lock):
    rnd = random.Random(7000 + n)
    uri = "icap://127.0.0.1:%d/x" % daemon.icap_port
    conn = None
    for r in range(rounds):
        tag = "i%dr%d" % (n, r)
        try:
            if conn is None:
                conn = IcapClient(daemon.icap_port, timeout=WAIT)
            body = body_of(tag, rnd.choice(SIZES[:4] + [200000]))
            virus = rnd.random() < 0.15
            if virus:
                body = eicar()
            preview = rnd.choice([None, 0, 10, 4096])
            if rnd.random() < 0.5:
                req_head = ("GET http://h/%s HTTP/1.1\r\nHost: h\r\n\r\n" % tag).encode()
                res_head = (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body))
                data = icap_request("RESPMOD", uri, req_head=req_head, res_head=res_head,
                                    body=body, preview=preview,
                                    ieof=preview is not None and preview >= len(body))
            else:
                req_head = ("POST http://h/%s HTTP/1.1\r\nHost: h\r\nContent-Length: %d"
                            "\r\n\r\n" % (tag, len(body))).encode()
                data = icap_request("REQMOD", uri, req_head=req_head, body=body,
                                    preview=preview,
                                    ieof=preview is not None and preview >= len(body))
            whole_preview = preview is not None and preview >= len(body)
            if preview is not None and not whole_preview:
                conn.send(data)
                a = conn.answer()
                if a is not None and a.status == 100:
                    rest = body[preview:]
                    conn.send(b"".join(b"%x\r\n%s\r\n" % (len(rest[i:i + 8000]),
                                                         rest[i:i + 8000])
                                       for i in range(0, len(rest), 8000)) + b"0\r\n\r\n")
                    a = conn.answer()
            else:
                conn.send(data)
                a = conn.answer()
            if a is None:
                raise HarnessError("no answer")
            if virus:
                ok = a.status == 200 and a.body is not None and eicar() not in a.body \
                    and b"403" in a.heads.get("res-hdr", b"")
            else:
                ok = a.status == 204 or (a.status == 200 and (a.body or b"") == body)
            if not ok:
                with lock:
                    failures.append("%s: answer %s %r" % (tag, a.status_line, a.raw_head[:200]))
            if a.header("Connection") == "close":
                conn.close()
                conn = None
        except (OSError, HarnessError) as e:
            with lock:
                failures.append("%s: %r" % (tag, e))
            if conn is not None:
                conn.close()
            conn = None
    if conn is not None:
        conn.close()


def ftp_client(daemon, origin, n, rounds, failures, lock):
    for r in range(rounds):
        tag = "f%dr%d" % (n, r)
        name = "%s.bin" % tag
        data = body_of(tag, random.Random(n * 100 + r).choice(SIZES))
        try:
            f = ftplib.FTP()
            f.connect("127.0.0.1", daemon.ftp_port, timeout=WAIT)
            f.login("anonymous@127.0.0.1:%d" % origin.port, "a@b")
            f.storbinary("STOR pub/" + name, io.BytesIO(data))
            got = io.BytesIO()
            f.retrbinary("RETR pub/" + name, got.write)
            f.quit()
            if got.getvalue() != data:
                with lock:
                    failures.append("%s: %d bytes back instead of %d" %
                                    (tag, len(got.getvalue()), len(data)))
            with open(os.path.join(origin.root, "pub", name), "rb") as stored:
                if stored.read() != data:
                    with lock:
                        failures.append("%s: upload stored differently" % tag)
        except (OSError, EOFError, ftplib.Error) as e:
            with lock:
                failures.append("%s: %r" % (tag, e))


class TlsEcho:
    """A TLS server on loopback: each connection gets back what it sent up to its first
    blank line, then the server closes it (first, so that the tunnel's client side is
    the one left)."""

    def __init__(self, directory):
        cert = os.path.join(directory, "echo.pem")
        key = os.path.join(directory, "echo.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                        "1", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=WAIT)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.errors = []
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(sock,), daemon=True).start()

    def serve(self, sock):
        try:
            sock.settimeout(WAIT)
            with self.context.wrap_socket(sock, server_side=True) as tls:
                data = b""
                while not data.endswith(b"\n\n"):
                    got = tls.recv(65536)
                    if not got:
                        return
                    data += got
                tls.sendall(data)
                tls.unwrap()
        except (OSError, ssl.SSLError):
            pass

    def stop(self):
        self.listener.close()


def tunnel_client(daemon, echo, n, rounds, failures, lock):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    for r in range(rounds):
        tag = "t%dr%d" % (n, r)
        payload = body_of(tag, random.Random(tag).choice([1, 1024, 65536, 300000])) + b"\n\n"
        try:
            with Client(daemon.port, timeout=WAIT) as c:
                c.send(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                       % echo.port)
                head = c.stream.read_head()
                if head is None or not head.startswith(b"HTTP/1.0 200 "):
                    raise HarnessError("tunnel not opened: %r" % head)
                with context.wrap_socket(c.sock, server_hostname="127.0.0.1") as tls:
                    tls.sendall(payload)
                    back = b""
                    while True:
                        try:
                            got = tls.recv(65536)
                        except ssl.SSLZeroReturnError:
                            break
                        if not got:
                            break
                        back += got
                    if back != payload:
                        raise HarnessError("%d bytes back instead of %d" %
                                           (len(back), len(payload)))
        except (OSError, ssl.SSLError, HarnessError) as e:
            with lock:
                failures.append("%s: %r" % (tag, e))


def ftp_files(ftp):
    """The files ftp:// requests fetch: pub/u<k>.bin of SIZES[k] bytes."""
    for k, size in enumerate(SIZES):
        with open(os.path.join(ftp.root, "pub", "u%d.bin" % k), "wb") as f:
            f.write(body_of("u%d" % k, size))


def run_load(e2e, daemon, origin, ftp, scale, reloads):
    """HTTP, ICAP and FTP clients at once (scale: clients per protocol, relative),
    SIGHUP every 0.3 s while reloads; returns the HTTP load for its counts."""
    http = HttpLoad(daemon, origin, clients=scale["http"], rounds=scale["rounds"], seed=1,
                    ftp=ftp)
    ftp_files(ftp)
    echo = TlsEcho(e2e.directory)
    failures = []
    lock = threading.Lock()
    threads = [threading.Thread(target=http.run)]
    threads += [threading.Thread(target=tunnel_client,
                                 args=(daemon, echo, n, max(1, scale["rounds"] // 2),
                                       failures, lock))
                for n in range(scale["tunnel"])]
    threads += [threading.Thread(target=icap_client,
                                 args=(daemon, n, scale["rounds"], failures, lock))
                for n in range(scale["icap"])]
    threads += [threading.Thread(target=ftp_client,
                                 args=(daemon, ftp, n, max(1, scale["rounds"] // 4),
                                       failures, lock))
                for n in range(scale["ftp"])]
    for t in threads:
        t.start()
    while reloads and any(t.is_alive() for t in threads):
        daemon.proc.send_signal(signal.SIGHUP)
        time.sleep(0.3)
    for t in threads:
        t.join(BULK_WAIT)
    echo.stop()
    assert not any(t.is_alive() for t in threads), "clients still waiting"
    assert not http.failures, http.failures[:10]
    assert not failures, failures[:10]
    return http


# Worker-pool mode with reloads meanwhile once sent, about once in forty runs under ASan on
# a busy machine, a 64 KiB or 1 MiB body with the right length and wrong bytes (zeros, or
# another body's), when bodies in a file still went out by sendfile.
MODES = [
    pytest.param({}, False, id="threads"),
    pytest.param({"WorkerPoolSize": "4"}, True, id="pool4-reloads"),
    pytest.param({"WorkerPoolSize": "24"}, True, id="pool24-reloads"),
]


@pytest.mark.parametrize("options,reloads", MODES)
def test_many_clients_get_their_own_bodies_and_leave_nothing_behind(e2e, origin, options,
                                                                    reloads):
    origin.route("/o", origin_handler)
    ftp = ftp_origin(e2e)
    daemon = e2e.start(ICAPPort="free", FTPPort="free", AllowHTTPSTunnel="yes",
                       AllowedHttpConnectPorts="1-65535", **options)
    HttpLoad(daemon, origin, clients=1, rounds=3, seed=0).run()
    baseline = counts(daemon)
    scale = {"http": 40, "icap": 12, "ftp": 4, "tunnel": 6, "rounds": 12}
    http = run_load(e2e, daemon, origin, ftp, scale, reloads)
    assert http.done == scale["http"] * scale["rounds"] and http.blocked > 0
    assert not reloads or daemon.log_matching(RELOADED, "INFO")
    assert not origin.errors, origin.errors[:5]
    # Under the sanitizers resident memory says little (their allocator keeps freed
    # blocks a while); LeakSanitizer reports what leaked when the daemon stops.
    # The runtime is a shared library (GCC) or linked into the program (clang).
    with open("/proc/%d/maps" % daemon.proc.pid) as f:
        sanitized = "san.so" in f.read()
    with open("/proc/%d/exe" % daemon.proc.pid, "rb") as f:
        program = f.read()
    sanitized = sanitized or b"__asan_init" in program or b"__tsan_init" in program
    wait_counts(daemon, baseline, 1 << 30 if sanitized else RSS_SLACK_KIB,
                "idle counts after the load")
