# CONNECT tunnels: refused by default, to ports not listed and with a body, the exact
# established line, TLS 1.2 and 1.3 through the tunnel to openssl s_server, the handshake
# check on plain text, a client hello sent together with the CONNECT head, a half-close by
# either peer passed on through the tunnel, CONNECT through a parent proxy, a parent
# whose answer to the CONNECT never gets past its preliminaries, a CONNECT to a parent
# that fails before the parent opened the tunnel, a client that leaves while the
# parent is silent, and hellos that come in pieces (TCP segments or TLS records).
import fcntl
import os
import select
import socket
import ssl
import struct
import subprocess
import termios
import threading

import pytest

from harness import (WAIT, Palisar, Stream, answer_timed_out, free_port, request_bytes,
                     response_bytes, send_without_end, wait_until)

ESTABLISHED = b"HTTP/1.0 200 Connection established\r\n\r\n"


@pytest.fixture
def tls_server(e2e):
    """Starts `openssl s_server -www` on a free loopback port with a fresh certificate;
    returns a function taking the TLS version option ("-tls1_2", "-tls1_3")."""
    cert = os.path.join(e2e.directory, "server.pem")
    key = os.path.join(e2e.directory, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=WAIT)
    procs = []

    def start(version):
        port = free_port()
        proc = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port,
                                 "-cert", cert, "-key", key, "-www", version, "-quiet"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        procs.append(proc)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return proc.poll() is not None and pytest.fail("s_server ended")
        wait_until(listening, "s_server on port %d" % port)
        return port
    yield start
    for p in procs:
        p.terminate()
        p.wait(WAIT)


class Echo:
    """A plain TCP server on loopback that records what it receives and echoes it."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.received = b""
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        conn.settimeout(WAIT)
        with conn:
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                self.received += data
                conn.sendall(data)

    def close(self):
        self.listener.close()
        self.thread.join(WAIT)


def connect_head(port):
    return request_bytes("CONNECT", "127.0.0.1:%d" % port,
                         headers=[("Host", "127.0.0.1:%d" % port)])


def test_connect_is_refused_by_default(e2e):
    palisar = e2e.start()
    resp = palisar.request(connect_head(443))
    assert resp.status == 403
    assert b"Method CONNECT not allowed." in resp.body


def test_connect_to_a_port_not_listed_is_refused(e2e):
    palisar = e2e.start(AllowHTTPSTunnel="yes")
    resp = palisar.request(connect_head(8443))
    assert resp.status == 403 and b"Access denied." in resp.body
    assert palisar.log_matching("^CONNECT to port 8443 is not allowed$", "INFO")


@pytest.mark.parametrize("framing,data", [
    ("Content-Length: 5", b"hello"),
    ("Transfer-Encoding: chunked", b"5\r\nhello\r\n0\r\n\r\n"),
], ids=["length", "chunked"])
def test_connect_with_a_body_is_refused_and_opens_nothing(e2e, framing, data):
    # The bytes behind the head would be tunnel data here and a body to a next hop.
    target = socket.socket()
    target.bind(("127.0.0.1", 0))
    target.listen(4)
    port = target.getsockname()[1]
    try:
        palisar = e2e.start(AllowHTTPSTunnel="yes", AllowedHttpConnectPorts=str(port),
                            CheckHttpsHandshake="no")
        name, value = framing.split(": ")
        head = request_bytes("CONNECT", "127.0.0.1:%d" % port,
                             headers=[("Host", "127.0.0.1:%d" % port), (name, value)])
        raw = palisar.exchange_raw(head + data)
        assert raw.startswith(b"HTTP/1.0 400 Bad Request\r\n"), raw[:200]
        assert b"CONNECT request with a body." in raw
        assert b"Connection established" not in raw
        # The answer came and the connection ended: no tunnel was opened before.
        assert select.select([target], [], [], 0)[0] == []
    finally:
        target.close()


@pytest.mark.parametrize("version, curl_version", [("-tls1_2", ["--tlsv1.2", "--tls-max", "1.2"]),
                                                   ("-tls1_3", ["--tlsv1.3"])])
def test_curl_reaches_s_server_through_the_tunnel(e2e, tls_server, version, curl_version):
    port = tls_server(version)
    palisar = e2e.start(AllowHTTPSTunnel="yes", AllowedHttpConnectPorts=str(port))
    rc, head, body, err = palisar.curl("https://127.0.0.1:%d/" % port, "-p", "-k",
                                       *curl_version)
    assert rc == 0, err
    assert head.startswith("HTTP/1.0 200 Connection established")
    assert b"s_server" in body
    assert palisar.log_matching("^checking SSL client handshake$", "INFO")
    assert palisar.log_matching("^checking SSL server handshake$", "INFO")


def test_the_established_line_is_exactly_39_bytes(e2e):
    echo = Echo()
    try:
        palisar = e2e.start(AllowHTTPSTunnel="yes", AllowedHttpConnectPorts=str(echo.port),
                            CheckHttpsHandshake="no")
        with palisar.connect() as c:
            c.send(connect_head(echo.port))
            assert c.stream.read_exact(len(ESTABLISHED)) == ESTABLISHED
            # With the check off, any bytes are relayed both ways.
            c.send(b"GET / HTTP/1.0\r\n\r\n")
            assert c.stream.read_exact(18) == b"GET / HTTP/1.0\r\n\r\n"
    finally:
        echo.close()
    assert echo.received == b"GET / HTTP/1.0\r\n\r\n"


def test_plain_text_into_a_checked_tunnel_is_cut(e2e):
    echo = Echo()
    try:
        palisar = e2e.start(AllowHTTPSTunnel="yes", AllowedHttpConnectPorts=str(echo.port))
        e2e.expect_error("^error while tunneling data to server$")
        with palisar.connect() as c:
            c.send(connect_head(echo.port))
            assert c.stream.read_exact(len(ESTABLISHED)) == ESTABLISHED
            c.send(b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
            assert c.read_to_close() == b""
        palisar.wait_log("^packet is not a valid client hello handshake packet$", "INFO")
    finally:
        echo.close()
    assert echo.received == b""


def test_a_hello_sent_with_the_connect_head_is_checked_at_once(e2e, tls_server):
    port = tls_server("-tls1_3")
    palisar = e2e.start(AllowHTTPSTunnel="yes", AllowedHttpConnectPorts=str(port))
    tls, incoming, outgoing = tls_client()
    hello = outgoing.read()
    with palisar.connect() as c:
        c.send(connect_head(port) + hello)
        assert c.stream.read_exact(len(ESTABLISHED)) == ESTABLISHED

        def pump():
            """Feeds the server's bytes to the TLS object; sends what it has to say."""
            data = c.stream.buf or c.sock.recv(65536)
            c.stream.buf = b""
            assert data, "the tunnel closed during the handshake"
            incoming.write(data)
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                pending = outgoing.read()
                if pending:
                    c.send(pending)
                pump()
        c.send(outgoing.read())
        tls.write(b"GET / HTTP/1.0\r\n\r\n")
        c.send(outgoing.read())
        page = b""
        while b"</HTML>" not in page.upper():
            try:
                page += tls.read(65536)
            except ssl.SSLWantReadError:
                pump()
            except ssl.SSLZeroReturnError:
                break
    assert b"s_server" in page
    assert palisar.log_matching("^checking SSL client handshake$", "INFO")


class HalfCloser(Echo):
    """A TCP server on loopback for one connection. "client-first": reads to the end of
    the stream, then answers with what it read and closes. "server-first": sends a
    greeting, shuts its sending side, then reads to the end of the stream."""

    def __init__(self, order):
        self.order = order
        super().__init__()

    def _read_to_end(self, conn):
        while True:
            data = conn.recv(65536)
            if not data:
                return
            self.received += data

    def _run(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        conn.settimeout(WAIT)
        with conn:
            try:
                if self.order.startswith("client-first"):
                    self._read_to_end(conn)
                    conn.sendall(b"answer to " + self.received)
                else:
                    conn.sendall(b"greeting")
                    conn.shutdown(socket.SHUT_WR)
                    self._read_to_end(conn)
            except OSError:
                return


@pytest.mark.parametrize("order", ["client-first", "client-first-with-head", "server-first"])
def test_a_half_close_is_passed_through_the_tunnel(e2e, order):
    # A peer that shuts its sending side (as `nc -N` or a TLS client after its last
    # record) still reads: the other peer learns of the end and its bytes keep coming
    # until it ends too. The client's data and end may also come with the CONNECT head.
    server = HalfCloser(order)
    try:
        palisar = e2e.start(AllowHTTPSTunnel="yes", AllowedHttpConnectPorts=str(server.port),
                            CheckHttpsHandshake="no")
        with palisar.connect() as c:
            if order == "client-first-with-head":
                c.send(connect_head(server.port) + b"the question")
                c.sock.shutdown(socket.SHUT_WR)
                assert c.read_to_close() == ESTABLISHED + b"answer to the question"
            else:
                c.send(connect_head(server.port))
                assert c.stream.read_exact(len(ESTABLISHED)) == ESTABLISHED
            if order == "client-first":
                c.send(b"the question")
                c.sock.shutdown(socket.SHUT_WR)
                assert c.read_to_close() == b"answer to the question"
            elif order == "server-first":
                assert c.read_to_close() == b"greeting"
                c.send(b"sent after the server's end")
                c.sock.shutdown(socket.SHUT_WR)
                server.thread.join(WAIT)
    finally:
        server.close()
    expected = b"sent after the server's end" if order == "server-first" else b"the question"
    assert server.received == expected


def test_connect_through_a_parent_proxy(e2e, tls_server):
    port = tls_server("-tls1_2")
    parent_dir = os.path.join(e2e.directory, "parent")
    os.makedirs(parent_dir)
    parent = e2e.adopt(Palisar(parent_dir, e2e.start_scanner(), {
        "AllowHTTPSTunnel": "yes", "AllowedHttpConnectPorts": str(port)}).start())
    palisar = e2e.start(AllowHTTPSTunnel="yes", AllowedHttpConnectPorts=str(port),
                        NetworkConfiguration="1", HTTPProxyServer="127.0.0.1",
                        HTTPProxyPort=str(parent.port))
    rc, head, body, err = palisar.curl("https://127.0.0.1:%d/" % port, "-p", "-k",
                                       "--tlsv1.2", "--tls-max", "1.2")
    assert rc == 0, err
    assert head.startswith("HTTP/1.0 200 Connection established")
    assert b"s_server" in body
    assert parent.log_matching("^tunnel connection between ")
    # The child checked the server's hello that came behind the parent's answer.
    assert palisar.log_matching("^checking SSL server handshake$", "INFO")


# A parent proxy whose final answer to the CONNECT never comes, each of its sends well
# within ServerTimeout: name -> (what it sends first, what it then repeats, whether the
# client sees interim heads). All of it together is one wait, bounded by ServerTimeout
# from the CONNECT's send, as for any request's answer: the client gets the same 504.
PARENT_SERVER_TIMEOUT = 2
# The parent goes on for WAIT seconds: an answer well before that shows the bound, with
# room for a slow machine.
PARENT_BOUND = 30
PARENT_GAP = 0.3
ENDLESS_PARENT_CASES = {
    "silent": (b"", b"", False),
    "100 Continue without end": (b"", b"HTTP/1.1 100 Continue\r\n\r\n", True),
    "102 Processing without end": (b"", b"HTTP/1.1 102 Processing\r\n\r\n", True),
    "103 without end": (b"", b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n", True),
    "final head trickled line by line": (b"HTTP/1.1 200 Connection established\r\n",
                                         b"X-Pad: p\r\n", False),
    "final head trickled byte by byte": (b"HTTP/1.1 200 Connection established\r\nX-Pad: ",
                                         b"p", False),
}


def start_behind_parent(e2e, port, parent, **options):
    """The daemon with CONNECT tunnels to port allowed and the handshake unchecked, sending
    its requests to the parent proxy (an origin stand-in)."""
    options.setdefault("CheckHttpsHandshake", "no")
    return e2e.start(AllowHTTPSTunnel="yes", AllowedHttpConnectPorts=str(port),
                     NetworkConfiguration="1", HTTPProxyServer="127.0.0.1",
                     HTTPProxyPort=str(parent.port), **options)


@pytest.mark.parametrize("case", list(ENDLESS_PARENT_CASES))
def test_parent_answer_to_connect_that_never_comes_times_out(e2e, case):
    first, repeated, interim = ENDLESS_PARENT_CASES[case]
    port = free_port()
    authority = "127.0.0.1:%d" % port
    parent = e2e.origin()

    def answer(conn, req):
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        send_without_end(conn, first, repeated, PARENT_GAP)
        return False
    parent.route(authority, answer)
    daemon = start_behind_parent(e2e, port, parent, ServerTimeout=str(PARENT_SERVER_TIMEOUT),
                                 ClientTimeout="600")
    took, interim_heads = answer_timed_out(daemon.port, connect_head(port))
    assert (interim_heads > 0) == interim
    assert took < PARENT_BOUND, "the answer took %.1f s" % took
    assert daemon.log_matching(r"^connection to server \(.*\) timed out$")
    assert len(parent.requests) == 1 and parent.requests[0].path == authority


# The client's bytes behind a CONNECT sent to a parent proxy wait for the parent's
# answer: a parent that refuses the tunnel (a 407 on a kept connection, say) would read
# them as a request of their own that no rule or scan of this proxy saw. After a refusal
# the client's next bytes are a request to this proxy; bytes it sent for the tunnel along
# with the CONNECT end its connection. (name -> when the client sends its TRACE, which
# this proxy answers itself and never passes on, and what the client gets after the 407)
EARLY_DATA_CASES = {
    "with-the-connect-head": ("head", b""),
    "before-the-parents-answer": ("waiting", b"501"),
    "after-the-refusal": ("refused", b"501"),
}


@pytest.mark.parametrize("case", list(EARLY_DATA_CASES))
def test_client_bytes_reach_a_parent_only_through_its_open_tunnel(e2e, case):
    when, after = EARLY_DATA_CASES[case]
    port = free_port()
    authority = "127.0.0.1:%d" % port
    trace = request_bytes("TRACE", "http://%s/smuggled" % authority,
                          headers=[("Host", authority), ("Max-Forwards", "0")])
    parent = e2e.origin()
    asked = threading.Event()
    sent = threading.Event()

    def refuse(conn, req):
        asked.set()
        sent.wait(WAIT)
        conn.send(response_bytes(b"who are you", status="407 Proxy Authentication Required"))
        return True
    parent.route(authority, refuse)
    daemon = start_behind_parent(e2e, port, parent)
    with daemon.connect() as c:
        c.send(connect_head(port) + (trace if when == "head" else b""))
        if when == "waiting":
            assert asked.wait(WAIT)
            c.send(trace)
        sent.set()
        resp = c.response("CONNECT")
        assert resp.status == 407 and resp.body == b"who are you"
        if when == "refused":
            c.send(trace)
        rest = c.read_to_close() if not after else c.response("TRACE").head
    assert rest.startswith(b"HTTP/1.0 " + after) if after else rest == b""
    assert [r.method for r in parent.requests] == ["CONNECT"]


def test_client_bytes_sent_with_the_connect_head_follow_the_parents_opening(e2e):
    port = free_port()
    authority = "127.0.0.1:%d" % port
    parent = e2e.origin()

    def open_and_echo(conn, req):
        # Nothing of the client's may come before the tunnel is open.
        early = conn.stream.buf
        conn.send(b"HTTP/1.1 200 Connection established\r\n\r\n")
        data = conn.stream.read_exact(len(b"ping"))
        conn.send(b"early: %r, then: %s" % (early, data))
        return False
    parent.route(authority, open_and_echo)
    daemon = start_behind_parent(e2e, port, parent)
    with daemon.connect() as c:
        c.send(connect_head(port) + b"ping")
        assert c.stream.read_head().startswith(b"HTTP/1.1 200 ")
        assert c.read_to_close() == b"early: b'', then: ping"


# A CONNECT sent to a parent proxy that fails before the parent's answer opened the
# tunnel is answered like any other request: the client learns why with the error page
# and the connection's end, never with a bare close that it would read as a broken
# tunnel. (name -> what the parent sends before it closes, whether the client's first
# bytes, sent with the CONNECT head, are checked as a hello, status, page text)
FAILED_PARENT_CONNECT = {
    "parent closes without an answer": (
        b"", False, 502, b"Connection closed by server without a response."),
    "answer head cut by the close": (
        b"HTTP/1.1 200 Connection estab", False, 502, b"Unable to parse response header."),
    "status line not understood": (
        b"HTTP/1.1 2x0 Yes\r\n\r\n", False, 502, b"Invalid status-line."),
    # No simple (HTTP/0.9) answer exists for a CONNECT: a peer that is no HTTP proxy
    # opened no tunnel, and its bytes never reach the client as if from the target.
    "answer without a status line": (
        b"220 mail.example ESMTP ready\r\n", False, 502, b"Invalid status-line."),
    "first client bytes not a hello": (b"", True, 403, b"Access denied."),
}


@pytest.mark.parametrize("case", list(FAILED_PARENT_CONNECT))
def test_connect_failing_before_the_parent_opened_it_gets_an_error_page(e2e, case):
    sent, checked, status, text = FAILED_PARENT_CONNECT[case]
    port = free_port()
    authority = "127.0.0.1:%d" % port
    parent = e2e.origin()

    def answer(conn, req):
        conn.send(sent)
        return False
    parent.route(authority, answer)
    daemon = start_behind_parent(e2e, port, parent,
                                 CheckHttpsHandshake="yes" if checked else "no")
    with daemon.connect() as c:
        c.send(connect_head(port) + (b"GET / HTTP/1.1\r\n\r\n" if checked else b""))
        raw = c.read_to_close()
    assert raw.startswith(b"HTTP/1.0 %d " % status), raw[:200]
    assert text in raw
    assert sent == b"" or sent not in raw
    wait_until(lambda: len(parent.requests) == 1, "the parent's CONNECT")
    assert parent.requests[0].method == "CONNECT"


def test_a_client_gone_before_the_parents_answer_releases_the_parent(e2e):
    # The parent proxy stays silent far longer than the scenario waits: the client's
    # leaving alone must end the session and its connection to the parent, as for any
    # request whose answer is awaited.
    port = free_port()
    authority = "127.0.0.1:%d" % port
    parent = e2e.origin()
    released = threading.Event()

    def silent(conn, req):
        conn.sock.settimeout(WAIT)
        try:
            if conn.sock.recv(1) == b"":
                released.set()
        except OSError:
            pass
        return False
    parent.route(authority, silent)
    daemon = start_behind_parent(e2e, port, parent, ServerTimeout="600", ClientTimeout="600")
    client = socket.create_connection(("127.0.0.1", daemon.port), timeout=WAIT)
    client.sendall(connect_head(port))
    wait_until(lambda: len(parent.requests) == 1, "the parent's CONNECT")
    client.close()
    assert released.wait(WAIT), "the parent's connection outlived its client"
    assert daemon.wait_log("^connection closed by client$", "DEBUG")


def tls_client():
    """A TLS client (Python's ssl module, no certificate check) that has begun its
    handshake: the TLS object, its incoming buffer and its outgoing buffer, which holds
    the ClientHello record."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing)
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    return tls, incoming, outgoing


def client_hello():
    """The first bytes a TLS client sends: its ClientHello record."""
    return tls_client()[2].read()


# A TLS 1.3 ServerHello record (only its first bytes matter to the proxy).
SERVER_HELLO = (bytes.fromhex("160303003a020000360303") + bytes(32) +
                bytes.fromhex("00130100000e002b0002030400330004001d0000"))


def tcp_receive_queues():
    """{(local port, remote port): bytes waiting to be read} of each IPv4 TCP socket."""
    queues = {}
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote = (int(fields[i].split(":")[1], 16) for i in (1, 2))
            queues[(local, remote)] = int(fields[4].split(":")[1], 16)
    return queues


def send_read_by_proxy(sock, data):
    """Sends data on sock (a peer's end of a connection with the proxy) and waits until
    the proxy has read all of it, so that what the peer sends next reaches the proxy as
    a block of its own."""
    sock.sendall(data)
    mine, proxys = sock.getsockname()[1], sock.getpeername()[1]

    def read():
        unacknowledged = struct.unpack("i", fcntl.ioctl(sock, termios.TIOCOUTQ, b"\0" * 4))[0]
        return unacknowledged == 0 and tcp_receive_queues().get((proxys, mine)) == 0
    wait_until(read, "the proxy reading %d bytes" % len(data))


def in_records(record, sizes):
    """The handshake message of record cut into records whose payloads have the sizes
    given, the rest in one more (as RFC 8446 5.1 lets a sender cut it)."""
    header, message, out = record[:3], record[5:], b""
    for size in sizes + [len(message)]:
        piece, message = message[:size], message[size:]
        if piece:
            out += header + struct.pack(">H", len(piece)) + piece
    return out


# A hello comes in pieces, as TCP delivers it or as its sender cut it into TLS records: the
# handshake check judges the side's first bytes once enough of them came, with the
# message's type and version found behind the record headers, never its first piece
# alone. name -> (which side cuts its hello, where each piece sent ends, the payload sizes
# of its leading records, whether a parent proxy answers the CONNECT, whether the client's
# stream ends after its pieces: then its start never passes).
SPLIT_HELLO_CASES = {
    "client record header alone": ("client", [5], [], False, False),
    "client byte by byte": ("client", list(range(1, 13)), [], False, False),
    "client start with the CONNECT head": ("client", ["head", 3], [], False, False),
    "client start behind a parent's CONNECT": ("client", ["head", 4], [], True, False),
    "client records of one byte": ("client", [], [1] * 8, False, False),
    "client records of 4 and 2 bytes, byte by byte": ("client", list(range(1, 30)), [4, 2],
                                                      False, False),
    "server record header alone": ("server", [5], [], False, False),
    "server byte by byte": ("server", list(range(1, 15)), [], False, False),
    "server start with the parent's answer": ("server", ["head", 3], [], True, False),
    "client ends within its hello": ("client", [5], [], False, True),
}


@pytest.mark.parametrize("case", list(SPLIT_HELLO_CASES))
def test_a_hello_in_pieces_passes_the_handshake_check(e2e, case):
    side, cuts, records, parent_mode, client_ends = SPLIT_HELLO_CASES[case]
    hello, server_hello = client_hello(), SERVER_HELLO
    if side == "client":
        hello = in_records(hello, records)
    else:
        server_hello = in_records(server_hello, records)

    def pieces(data):
        ends = [c for c in cuts if c != "head"] + [len(data)]
        return [data[a:b] for a, b in zip([0] + ends, ends)]
    to_send = {"client": pieces(hello) if side == "client" else [hello],
               "server": pieces(server_hello) if side == "server" else [server_hello]}
    if client_ends:
        to_send["client"].pop()  # the rest of the hello never comes
    with_head = cuts[:1] == ["head"]
    answer = b"HTTP/1.1 200 Connection established\r\n\r\n"
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    received = []

    def server():
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(WAIT)
            stream = Stream(conn)
            if parent_mode:
                stream.read_head()
                start = to_send["server"].pop(0) if side == "server" and with_head else b""
                send_read_by_proxy(conn, answer + start)
            if client_ends:
                received.append(stream.read_to_close())
                return
            received.append(stream.read_exact(len(hello)))
            for piece in to_send["server"]:
                send_read_by_proxy(conn, piece)
            received.append(stream.read_to_close())
    thread = threading.Thread(target=server, daemon=True)
    thread.start()
    try:
        options = {}
        if parent_mode:
            options = dict(NetworkConfiguration="1", HTTPProxyServer="127.0.0.1",
                           HTTPProxyPort=str(port))
        palisar = e2e.start(AllowHTTPSTunnel="yes", AllowedHttpConnectPorts=str(port), **options)
        if client_ends:
            e2e.expect_error("^error while tunneling data to server$")
        with palisar.connect() as c:
            c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            head = connect_head(port)
            if side == "client" and with_head:
                send_read_by_proxy(c.sock, head + to_send["client"].pop(0))
            else:
                c.send(head)
            assert c.stream.read_head().startswith(b"HTTP/1.")
            for piece in to_send["client"]:
                send_read_by_proxy(c.sock, piece)
            if client_ends:
                c.sock.shutdown(socket.SHUT_WR)
                assert c.read_to_close() == b""
            else:
                assert c.stream.read_exact(len(server_hello)) == server_hello
        thread.join(WAIT)
    finally:
        listener.close()
    if not client_ends:
        assert received[0] == hello
    else:
        assert received == [b""]
        palisar.wait_log("^packet is not a valid client hello handshake packet$", "INFO")
