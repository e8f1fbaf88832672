# End-to-end harness: the real kspalisar with a temporary configuration, the scanning
# stand-in, a scripted origin server and raw-socket and curl clients, all on loopback.
import hashlib
import os
import pwd
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

KSPALISAR_ENV = "KSPALISAR"
STANDIN_ENV = "SCANNER_STANDIN"
# What tools/test sets, for runs outside it. A 32 MiB quarantine still holds a freed block
# long enough to catch its later use; the default 256 MiB made every daemon touch fresh
# memory for each allocation and doubled the scenarios' time. Allocation and free stacks
# of 5 frames (default 30) take a tenth off; set ASAN_OPTIONS with malloc_context_size=30
# to see them whole.
ASAN_OPTIONS = ("detect_leaks=1:abort_on_error=1:strict_string_checks=1:quarantine_size_mb=32:"
                "malloc_context_size=5")

PRODUCT = "Ormak Palisar"
VERSION = "3.2.0.34"
READY_TEXT = "ready to accept connections ..."
FINISH_TEXT = "--- %s, version %s finished ---" % (PRODUCT, VERSION)
SERVER_VALUE = "Ormak-Palisar/3.2.0"

# Upper bound of every wait on a peer. Nothing depends on how fast things are; a bound
# only keeps a broken daemon from hanging the run.
WAIT = 60
# Upper bound for transfers of many megabytes through the sanitizer build.
BULK_WAIT = 300

SANITIZER_MARKS = re.compile(
    r"AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|ThreadSanitizer|"
    r"runtime error:")

# "<date> <time> <host> <program>[<pid>]: KSPL: <LEVEL> <text>"
LOG_LINE = re.compile(
    r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+ [^\[\s]+\[\d+\]: KSPL: "
    r"(ALERT|ERROR|WARNING|INFO|DEBUG) (.*)$")

# "request from <client> [(forwarded for <value>) ]: <url>[ ; ...]"
ACCESS_LINE = re.compile(r"^request from [^ :]+ (\(forwarded for [^)]*\) )?: ")


class HarnessError(AssertionError):
    """A peer or the daemon did not behave as the scenario needs."""


def require_test_seams(what):
    """Skips the scenario when the daemon was built without the test seams (CTest passes
    PALISAR_TEST_SEAMS=0 then): such a daemon never reads the variables that point it at
    the stand-ins, so the scenario could only fail."""
    import pytest
    if os.environ.get("PALISAR_TEST_SEAMS", "1") != "1":
        pytest.skip("needs a build with -DPALISAR_TEST_SEAMS=ON (%s)" % what)


def eicar():
    """The standard anti-malware test string, put together at run time so that no file of
    the project holds it whole."""
    return (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + b"EICAR-STANDARD-ANTIVIRUS-"
            + b"TEST-FILE!$H+H*")


def pattern_bytes(size, seed=1):
    """size reproducible pseudo-random bytes (every byte value occurs)."""
    return random.Random(seed).randbytes(size)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def _outside_ephemeral_range():
    """(first, last): the wider span of ports outside the system's ephemeral range, above
    the well-known ports."""
    low, high = 32768, 60999
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split()[:2])
    except (OSError, ValueError):
        pass
    below, above = (10000, low - 1), (high + 1, 65535)
    return below if below[1] - below[0] >= above[1] - above[0] else above


_port_picker = random.Random()


def renew_directory(path):
    """Gives the directory at path a new inode with the same entries, so that the queue key
    and UDP port derived from it change (a test running alongside held the old ones)."""
    if not os.path.isdir(path):
        return
    fresh = path + ".renewed"
    os.mkdir(fresh)
    for name in os.listdir(path):
        os.rename(os.path.join(path, name), os.path.join(fresh, name))
    os.rmdir(path)
    os.rename(fresh, path)


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port (TCP, or UDP with socket.SOCK_DGRAM) nothing holds now, for a
    program to bind later (or for a connection that must be refused). It lies outside the
    ephemeral range, so that no bind(0) or outgoing connection of a test running alongside
    takes it meanwhile."""
    first, last = _outside_ephemeral_range()
    for _ in range(200):
        port = _port_picker.randint(first, last)
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise HarnessError("no free loopback port in %d-%d" % (first, last))


def passive_data(ctl):
    """PASV through the FTP proxy on the control connection ctl; the connected data
    socket."""
    pasv = ctl.command("PASV")[-1]
    m = re.match(r"^227 Entering Passive Mode \(127,0,0,1,(\d+),(\d+)\)$", pasv)
    assert m, pasv
    return socket.create_connection(("127.0.0.1", int(m.group(1)) * 256 + int(m.group(2))),
                                    timeout=WAIT)


def wait_until(predicate, what, limit=WAIT):
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise HarnessError("gave up waiting for " + what)
        time.sleep(0.05)


def recv_until_closed(sock, reset_ends=False):
    """Everything sock receives until the peer closes it; then closes sock. With
    reset_ends, a reset (or another socket error) ends it like a close."""
    got = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except OSError:
            if not reset_ends:
                raise
            break
        if not chunk:
            break
        got += chunk
    sock.close()
    return got


def drip_until_closed(sock, send_next, gap):
    """A client that keeps its request under way: calls send_next() whenever gap seconds
    pass with nothing to read, until the peer closes the connection (a byte that crossed
    the close may turn it into a reset). Returns everything received; fails the test when
    the connection still stands after WAIT."""
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    received = b""
    deadline = time.monotonic() + WAIT
    try:
        while time.monotonic() < deadline:
            if select.select([sock], [], [], gap)[0]:
                data = sock.recv(65536)
                if not data:
                    return received
                received += data
            else:
                send_next()
    except ConnectionError:
        return received
    raise AssertionError("the peer kept the connection: %r" % received[-200:])


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        # Missing, or made unreadable by the scenario (a directory in its place): the
        # sweep that reads it must still stop every process.
        return ""


def tail(text, lines=60):
    return "\n".join(text.splitlines()[-lines:])


# ---------------------------------------------------------------------------------------
# HTTP messages on a socket

class Stream:
    """Buffered reading of HTTP messages from a socket, every read bounded by a time-out."""

    def __init__(self, sock, timeout=WAIT):
        self.sock = sock
        self.buf = b""
        self.eof = False
        self.sock.settimeout(timeout)

    def _fill(self):
        if self.eof:
            return False
        try:
            data = self.sock.recv(262144)
        except socket.timeout:
            raise HarnessError("peer sent nothing for %s s" % self.sock.gettimeout())
        except ConnectionResetError:
            data = b""
        if not data:
            self.eof = True
            return False
        self.buf += data
        return True

    def read_head(self):
        """The next head up to and including its blank line; None at end of stream before
        any byte; an incomplete head at the end of the stream raises."""
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end >= 0:
                head, self.buf = self.buf[:end + 4], self.buf[end + 4:]
                return head
            if not self._fill():
                if self.buf:
                    raise HarnessError("stream ended inside a head: %r" % self.buf[:200])
                return None

    def read_line(self):
        while True:
            end = self.buf.find(b"\r\n")
            if end >= 0:
                line, self.buf = self.buf[:end], self.buf[end + 2:]
                return line
            if not self._fill():
                raise HarnessError("stream ended inside a line: %r" % self.buf[:200])

    def read_exact(self, n):
        """n bytes; fewer when the stream ends first."""
        while len(self.buf) < n:
            if not self._fill():
                break
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_to_close(self):
        while self._fill():
            pass
        data, self.buf = self.buf, b""
        return data

    def read_chunked(self):
        """Decodes a chunked body; returns (body, sizes of the chunks)."""
        parts = []
        sizes = []
        while True:
            line = self.read_line()
            size_text = line.split(b";", 1)[0].strip()
            if not re.fullmatch(rb"[0-9a-fA-F]+", size_text):
                raise HarnessError("bad chunk-size line %r" % line)
            size = int(size_text, 16)
            sizes.append(size)
            if size == 0:
                while self.read_line() != b"":
                    pass
                return b"".join(parts), sizes
            data = self.read_exact(size)
            if len(data) != size:
                raise HarnessError("stream ended inside a chunk")
            parts.append(data)
            if self.read_line() != b"":
                raise HarnessError("chunk data not followed by CRLF")

    def at_eof(self):
        """True when the peer has closed and nothing is left unread (bounded wait)."""
        if self.buf:
            return False
        return not self._fill()


class Message:
    """A parsed request or response head with its body."""

    def __init__(self, head):
        self.head = head
        text = head.decode("latin-1")
        lines = text.split("\r\n")
        self.start_line = lines[0]
        self.headers = []
        for line in lines[1:]:
            if line == "":
                continue
            name, _, value = line.partition(":")
            self.headers.append((name, value.strip()))
        self.body = b""
        self.framing = None
        self.chunk_sizes = []

    def header(self, name):
        """The first value of the header, None when it is missing."""
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def header_values(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def _read_body(self, stream, has_body):
        te = self.header("Transfer-Encoding")
        cl = self.header_values("Content-Length")
        if not has_body:
            self.framing = "none"
        elif te is not None and te.lower().replace(" ", "").endswith("chunked"):
            self.framing = "chunked"
            self.body, self.chunk_sizes = stream.read_chunked()
        elif cl:
            self.framing = "length"
            n = int(cl[0])
            self.body = stream.read_exact(n)
        else:
            self.framing = "close"
            self.body = stream.read_to_close()


class Request(Message):
    def __init__(self, head):
        super().__init__(head)
        parts = self.start_line.split(" ")
        self.method = parts[0]
        self.target = parts[1] if len(parts) > 1 else ""
        self.version = parts[2] if len(parts) > 2 else ""

    @property
    def path(self):
        return self.target.split("?", 1)[0]


class Response(Message):
    def __init__(self, head):
        super().__init__(head)
        parts = self.start_line.split(" ", 2)
        self.version = parts[0]
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        self.reason = parts[2] if len(parts) > 2 else ""


def read_request(stream):
    head = stream.read_head()
    if head is None:
        return None
    req = Request(head)
    has_body = (req.header("Transfer-Encoding") is not None
                or req.header("Content-Length") is not None)
    if has_body:
        req._read_body(stream, True)
    else:
        req.framing = "none"
    return req


def read_response(stream, method="GET"):
    head = stream.read_head()
    if head is None:
        raise HarnessError("connection closed without a response")
    resp = Response(head)
    bodiless = (method == "HEAD" or 100 <= resp.status < 200 or resp.status in (204, 304))
    resp._read_body(stream, not bodiless)
    return resp


# ---------------------------------------------------------------------------------------
# Building messages

def drip_until(conn, body, event):
    """Sends body a byte every 0.2 s until event is set (bounded by WAIT), keeping its last
    byte back until then, then the rest: an origin whose answer is still coming."""
    sent = 0
    deadline = time.monotonic() + WAIT
    while not event.is_set() and sent < len(body) - 1 and time.monotonic() < deadline:
        conn.send(body[sent:sent + 1])
        sent += 1
        time.sleep(0.2)
    conn.send(body[sent:])


def response_bytes(body, framing="length", status="200 OK", headers=(), chunk=None,
                   version="HTTP/1.1"):
    """A response with body in the framing "length", "chunked" or "close" (no length;
    the sender closes after it). chunk: chunk size for "chunked" (default: one chunk)."""
    lines = ["%s %s" % (version, status)]
    lines += ["%s: %s" % h for h in headers]
    if framing == "length":
        lines.append("Content-Length: %d" % len(body))
    elif framing == "chunked":
        lines.append("Transfer-Encoding: chunked")
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    if framing == "chunked":
        return head + chunked(body, chunk)
    return head + body


def chunked(body, chunk=None):
    """body in chunked coding, in chunks of at most chunk bytes, ended by the last chunk."""
    size = chunk or max(len(body), 1)
    out = [b"%x\r\n%s\r\n" % (len(body[i:i + size]), body[i:i + size])
           for i in range(0, len(body), size)]
    return b"".join(out) + b"0\r\n\r\n"


def request_bytes(method, url, body=None, framing="length", headers=(), chunk=None,
                  version="HTTP/1.1"):
    lines = ["%s %s %s" % (method, url, version)]
    lines += ["%s: %s" % h for h in headers]
    if body is not None:
        if framing == "chunked":
            lines.append("Transfer-Encoding: chunked")
        else:
            lines.append("Content-Length: %d" % len(body))
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    if body is None:
        return head
    if framing == "chunked":
        return head + chunked(body, chunk)
    return head + body


# ---------------------------------------------------------------------------------------
# The scripted origin server

class OriginConn:
    """One connection accepted by the origin server, handed to the route handlers."""

    def __init__(self, origin, sock, number):
        self.origin = origin
        self.sock = sock
        self.number = number
        self.stream = Stream(sock, BULK_WAIT)
        self.closed = False

    def send(self, data):
        self.sock.sendall(data)

    def send_slowly(self, data, step=1):
        """Sends data in pieces of step bytes, one write each, so that the peer sees them
        arrive in many blocks."""
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(0, len(data), step):
            self.sock.sendall(data[i:i + step])
            time.sleep(0.001)

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()

    def hold(self, event=None, limit=WAIT):
        """Answers nothing until event is set (when given), the peer closes or limit
        seconds pass. Returns True when the event was set."""
        deadline = time.monotonic() + limit
        self.sock.settimeout(0.05)
        try:
            while time.monotonic() < deadline and not self.origin.stopping:
                if event is not None and event.is_set():
                    return True
                try:
                    data = self.sock.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    return False
                if not data:
                    return False
                self.stream.buf += data
            return False
        finally:
            self.sock.settimeout(BULK_WAIT)


class Origin:
    """An HTTP server on a free loopback port. Each connection runs in its own thread and
    reads requests one after another; the handler of the request's path (routes) answers
    with handler(conn, request) and returns True to keep the connection for the next
    request. Unknown paths get a 404 with a length."""

    def __init__(self, routes=None):
        self.routes = dict(routes or {})
        self.requests = []
        self.connections = 0
        self.errors = []
        self.stopping = False
        self._lock = threading.Lock()
        self._conns = []
        self._threads = []
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True)
        self._acceptor.start()

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def route(self, path, handler):
        self.routes[path] = handler

    def serve(self, path, body, **kw):
        """Answers path with body (response_bytes options); keeps the connection unless
        the framing is "close"."""
        self.routes[path] = reply(body, **kw)

    def requests_for(self, path):
        with self._lock:
            return [r for r in self.requests if r.path == path]

    def _accept_loop(self):
        while not self.stopping:
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.connections += 1
                conn = OriginConn(self, sock, self.connections)
                self._conns.append(conn)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, conn):
        try:
            while not self.stopping:
                req = read_request(conn.stream)
                if req is None:
                    break
                req.connection = conn.number
                with self._lock:
                    self.requests.append(req)
                handler = self.routes.get(req.path, not_found)
                if not handler(conn, req):
                    break
        except ConnectionError:
            pass  # the proxy went away; what it received is the scenario's to check
        except (HarnessError, OSError) as e:
            if not self.stopping:
                self.errors.append("origin connection %d: %s" % (conn.number, e))
        except Exception as e:  # a fault in a scenario's handler
            self.errors.append("origin connection %d: %r" % (conn.number, e))
        finally:
            conn.close()

    def stop(self):
        self.stopping = True
        try:
            self.listener.close()
        except OSError:
            pass
        self._acceptor.join(WAIT)
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            c.close()
        for t in self._threads:
            t.join(WAIT)


def reply(body, keep=None, **kw):
    """A route handler answering with response_bytes(body, **kw)."""
    data = response_bytes(body, **kw)
    if keep is None:
        keep = kw.get("framing", "length") != "close"

    def handler(conn, req):
        conn.send(data)
        return keep
    return handler


def not_found(conn, req):
    conn.send(response_bytes(b"no such path\n", status="404 Not Found"))
    return True


def timed_reply(body, pieces=4, interval=0.5, framing="length", status="200 OK",
                headers=(), version="HTTP/1.1", started=None):
    """A route handler that sends the head at once and then body in pieces parts with
    interval seconds before each, framed by length, chunked (one chunk per piece) or
    until close (the connection then ends). started (a threading.Event) is set once
    the head went out."""
    def handler(conn, req):
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        lines = ["%s %s" % (version, status)] + ["%s: %s" % h for h in headers]
        if framing == "length":
            lines.append("Content-Length: %d" % len(body))
        elif framing == "chunked":
            lines.append("Transfer-Encoding: chunked")
        conn.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        if started is not None:
            started.set()
        step = max(1, -(-len(body) // pieces))
        for i in range(0, len(body), step):
            time.sleep(interval)
            part = body[i:i + step]
            conn.send(b"%x\r\n%s\r\n" % (len(part), part) if framing == "chunked" else part)
        if framing == "chunked":
            conn.send(b"0\r\n\r\n")
        return framing != "close"
    return handler


# ---------------------------------------------------------------------------------------
# The scanning-service stand-in

def read_ready_line(proc, what, err_path):
    """The port of a stand-in's "ready <port>" line on its standard output."""
    line = b""
    deadline = time.monotonic() + WAIT
    os.set_blocking(proc.stdout.fileno(), False)
    while not line.endswith(b"\n") and time.monotonic() < deadline:
        try:
            chunk = proc.stdout.read(1)
        except BlockingIOError:
            chunk = None
        if chunk:
            line += chunk
        elif chunk == b"":
            break
        else:
            time.sleep(0.02)
    if not line.startswith(b"ready "):
        raise HarnessError("%s did not start: %r %s" % (what, line, read_text(err_path)))
    return int(line.split()[1])


def stop_child(proc, err_file):
    """Stops a stand-in with SIGTERM (SIGKILL after WAIT), closes its output pipe and
    error file; returns its exit status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        rc = proc.wait(WAIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = proc.wait()
    if proc.stdout is not None:
        proc.stdout.close()
    err_file.close()
    return rc


class Scanner:
    """The stand-in scanning service on a socket in directory, logging what it
    receives; args are its further options (for example "--delay", "500")."""

    def __init__(self, directory, args=()):
        self.socket_path = os.path.join(directory, "scanner.sock")
        self.log_path = os.path.join(directory, "scanner.log")
        self.err_path = os.path.join(directory, "scanner.err")
        program = os.environ.get(STANDIN_ENV)
        if not program:
            raise HarnessError("%s is not set" % STANDIN_ENV)
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(
            [program, "--socket", self.socket_path, "--log", self.log_path] + list(args),
            stdout=subprocess.PIPE, stderr=self._err, stdin=subprocess.DEVNULL)
        try:
            read_ready_line(self.proc, "scanner stand-in", self.err_path)
        except HarnessError:
            self.stop()
            raise

    def received(self):
        """The lines the stand-in received, in order (events left out)."""
        out = []
        for line in read_text(self.log_path).splitlines():
            _, _, text = line.partition("\t")
            if not text.startswith("#"):
                out.append(text)
        return out

    def scanned(self):
        return [l[5:] for l in self.received() if l.startswith("SCAN ")]

    def stop(self):
        """Stops it; returns its exit status."""
        return stop_child(self.proc, self._err)


# ---------------------------------------------------------------------------------------
# The daemon

def base_options(directory, port, scanner_socket):
    """The configuration every scenario starts from: everything the daemon writes or
    reads lies in the private directory, and no remote rating service is asked."""
    return {
        "HTTPPort": "127.0.0.1:%d" % port,
        "TemporaryDir": os.path.join(directory, "tmp") + "/",
        "CacheDir": os.path.join(directory, "cache"),
        "QuellorDir": directory,
        "UrlCheckDatFiles": directory,
        "WSKeyFile": os.path.join(directory, "wskeyfile"),
        "LogFile": os.path.join(directory, "kspalisar.log"),
        "LogLevel": "7",
        "DebugLevel": "7",
        "ScannerListenAddress": scanner_socket,
        "ScannerPoolSize": "4",
        # Each helper is a fork of the daemon; under the sanitizers every fork copies their
        # tables. One helper serves the scenarios; the DNS scenarios set their own number.
        # Under ThreadSanitizer a fork costs two thirds as much as the rest of a start (its
        # runtime locks and then copies its whole stack table): there only the scenarios
        # that set DNSHelpers start helpers; under AddressSanitizer every scenario has one.
        "DNSHelpers": "0" if os.environ.get("PALISAR_TSAN") == "1" else "1",
        "User": str(os.getuid()),
        "Group": str(os.getgid()),
        "LocalFilter": "0",
        "OnlineFilter": "0",
        "VynqFilter": "0",
        "NotificationProcess": "0",
    }


# PALISAR_E2E_EXTRA_OPTIONS="Name=value ..." (blank-separated) adds options to every
# scenario's base configuration unless the scenario sets that option itself, e.g.
# "WorkerPoolSize=16" to run the whole suite in worker-pool mode. Not set in CI.
EXTRA_OPTIONS_ENV = "PALISAR_E2E_EXTRA_OPTIONS"


def extra_options():
    options = {}
    for item in os.environ.get(EXTRA_OPTIONS_ENV, "").split():
        name, sep, value = item.partition("=")
        if not sep or not name:
            raise HarnessError("%s: %r is not Name=value" % (EXTRA_OPTIONS_ENV, item))
        options[name] = value
    return options


def clean_environment(lang="C", **extra):
    """This process's environment without locale settings, with LANG=lang and extra."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE")}
    env["LANG"] = lang
    env.update(extra)
    return env


def daemon_environment():
    env = clean_environment()
    env.setdefault("ASAN_OPTIONS", ASAN_OPTIONS)
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    return env


# The daemon's line for a send that made no progress for ClientTimeout seconds.
SEND_TIMED_OUT = r"unable to send data on fd \d+ \(110 "


class Palisar:
    """kspalisar in the foreground (-N) on a configuration written into directory."""

    def __init__(self, directory, scanner, options=None):
        self.directory = directory
        self.scanner = scanner
        self.conf_path = os.path.join(directory, "kspalisar.conf")
        self.out_path = os.path.join(directory, "kspalisar.out")
        self.err_path = os.path.join(directory, "kspalisar.err")
        self.extra = dict(options or {})
        # "_arguments": further command-line arguments, not a configuration option.
        self.arguments = list(self.extra.pop("_arguments", []))
        # "_environment": variables added to the daemon's environment (a locale).
        self.environment = dict(self.extra.pop("_environment", {}))
        self.proc = None
        self.returncode = None
        self.children = set()
        self.port = None
        self.icap_port = None
        self.ftp_port = None
        self.options = {}

    # -- start and stop

    def write_config(self):
        lines = ["# written by the end-to-end harness"]
        lines += ["%s %s" % (k, v) for k, v in self.options.items() if v is not None]
        with open(self.conf_path, "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self):
        program = os.environ.get(KSPALISAR_ENV)
        if not program:
            raise HarnessError("%s is not set" % KSPALISAR_ENV)
        # A port picked free may be taken by another test before the daemon binds it:
        # then it ends at once with its binding message and gets another port.
        for _ in range(5):
            self.port = free_port()
            self.options = base_options(self.directory, self.port, self.scanner.socket_path)
            self.options.update(extra_options())
            self.options.update(self.extra)
            # "ICAPPort": "free" serves ICAP on a free loopback port, found anew on each try.
            if self.extra.get("ICAPPort") == "free":
                self.icap_port = free_port()
                self.options["ICAPPort"] = "127.0.0.1:%d" % self.icap_port
            # "FTPPort": "free" serves the FTP proxy on a free loopback port likewise.
            if self.extra.get("FTPPort") == "free":
                self.ftp_port = free_port()
                self.options["FTPPort"] = "127.0.0.1:%d" % self.ftp_port
            for d in (self.options["TemporaryDir"], self.options["CacheDir"]):
                os.makedirs(d, exist_ok=True)
            self.write_config()
            env = daemon_environment()
            env.update(self.environment)
            # net-snmp writes its state file at each shutdown into SNMP_PERSISTENT_DIR
            # (default /var/lib/snmp, shared by every daemon running at once): each
            # scenario keeps its own.
            env.setdefault("SNMP_PERSISTENT_DIR", os.path.join(self.directory, "snmp-state"))
            with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
                self.proc = subprocess.Popen([program, "-N"] + self.arguments +
                                             ["-C", self.conf_path],
                                             stdout=out, stderr=err,
                                             stdin=subprocess.DEVNULL, cwd=self.directory,
                                             env=env)
            if self._wait_ready():
                return self
            if self._lost_stats_channel():
                renew_directory(os.path.join(self.options["QuellorDir"], "gui", "bin"))
            elif not self._lost_its_port():
                break
            # The lost port's ERROR line belongs to the failed attempt, not the scenario:
            # keep that log aside so the sweep reads only the running daemon's.
            log_path = self.options.get("LogFile")
            if log_path and os.path.exists(log_path):
                os.replace(log_path, log_path + ".port-taken")
        raise HarnessError("kspalisar did not become ready (status %s)\n"
                           "stderr:\n%s\nlog:\n%s"
                           % (self.returncode, tail(read_text(self.err_path)),
                              tail(self.log_text())))

    def _lost_stats_channel(self):
        """True when the statistics receiver could not start because its queue or UDP port,
        both derived from its directory's inode, was held by another test's socket."""
        text = read_text(self.err_path)
        return ("stats-receiver: cannot bind UDP port" in text
                or "stats-receiver: cannot create the queue" in text)

    def _lost_its_port(self):
        """True when the attempt ended because another socket held one of its ports: the
        bind or (for a port shared with SO_REUSEADDR) the listen failed with EADDRINUSE."""
        lines = read_text(self.err_path).splitlines()
        return (any(re.match(r"ERROR: (binding|listening on) ", line) for line in lines)
                and "Address already in use" in self.log_text())

    def _wait_ready(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if READY_TEXT in self.log_text():
                return True
            rc = self.proc.poll()
            if rc is not None:
                self.returncode = rc
                self.proc = None
                return False
            time.sleep(0.05)
        self.proc.kill()
        self.returncode = self.proc.wait()
        self.proc = None
        return False

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def _collect_children(self):
        """Remembers the daemon's child processes, to check later that none outlives it."""
        if not self.running:
            return
        task_dir = "/proc/%d/task" % self.proc.pid
        try:
            for task in os.listdir(task_dir):
                text = read_text(os.path.join(task_dir, task, "children"))
                self.children.update(int(p) for p in text.split())
        except FileNotFoundError:
            pass

    def thread_count(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def stop(self, sig=signal.SIGTERM, limit=WAIT):
        """Sends sig and waits up to limit seconds for the exit; returns the exit status
        (a text when it had to be killed)."""
        if self.proc is None:
            return self.returncode
        self._collect_children()
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.returncode = self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            self.returncode = "did not exit within %d s of the signal" % limit
        self.proc = None
        return self.returncode

    # -- what it wrote

    def log_text(self):
        return read_text(self.options.get("LogFile", os.path.join(self.directory,
                                                                   "kspalisar.log")))

    def log(self, level=None):
        """The log lines as (level, text), optionally only those of one level."""
        out = []
        for line in self.log_text().splitlines():
            m = LOG_LINE.match(line)
            if m and (level is None or m.group(1) == level):
                out.append((m.group(1), m.group(2)))
        return out

    def log_matching(self, pattern, level=None):
        rx = re.compile(pattern)
        return [(lv, text) for lv, text in self.log(level) if rx.search(text)]

    def wait_log(self, pattern, level=None, count=1):
        """Waits (bounded) until count lines match pattern; returns them."""
        return wait_until(lambda: (lambda m: m if len(m) >= count else None)(
            self.log_matching(pattern, level)), "log line /%s/" % pattern)

    def wait_client_given_up(self, finished):
        """Waits until a send to a client timed out (the client read nothing for
        ClientTimeout seconds) and then for the log line finished; returns what the log
        says after the time-out."""
        wait_until(lambda: self.log_matching("^" + SEND_TIMED_OUT),
                   "a send to the client to time out", limit=BULK_WAIT)
        self.wait_log(finished)
        log = self.log_text()
        return log[re.search(SEND_TIMED_OUT, log).end():]

    def access_lines(self):
        """The access lines, as (level, text)."""
        return [(lv, t) for lv, t in self.log() if ACCESS_LINE.match(t)]

    def stderr(self):
        return read_text(self.err_path)

    def stdout(self):
        return read_text(self.out_path)

    def temp_files(self):
        """The files in TemporaryDir and in its threads' body directories, as paths
        relative to TemporaryDir."""
        d = self.options["TemporaryDir"]
        found = []
        for root, _dirs, files in os.walk(d):
            found += [os.path.relpath(os.path.join(root, n), d) for n in files]
        return sorted(found)

    def temp_entries(self):
        """Everything directly in TemporaryDir (body directories included)."""
        d = self.options["TemporaryDir"]
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    def remove_temp_leftovers(self):
        """After a process cut off mid-session: removes the body files and body
        directories it could not remove itself."""
        d = self.options["TemporaryDir"]
        for root, dirs, files in os.walk(d, topdown=False):
            for n in files:
                os.unlink(os.path.join(root, n))
            for n in dirs:
                os.rmdir(os.path.join(root, n))

    # -- clients

    def connect(self):
        return Client(self.port)

    def request(self, data, method="GET"):
        """Sends data on a new connection and reads one response."""
        with self.connect() as c:
            c.send(data)
            return c.response(method)

    def exchange_raw(self, data):
        """Sends data on a new connection; returns every byte received until close."""
        with self.connect() as c:
            c.send(data)
            return c.read_to_close()

    def icap(self):
        """A raw connection to the ICAP listener (start with ICAPPort="free")."""
        return IcapClient(self.icap_port)

    def ftp(self):
        """A raw control connection to the FTP proxy (start with FTPPort="free")."""
        return FtpControl(self.ftp_port)

    def curl(self, url, *args, limit=BULK_WAIT):
        """Runs curl through the proxy; returns (exit status, headers text, body bytes)."""
        return curl_via(self.port, self.directory, url, *args, limit=limit)


def curl_via(port, directory, url, *args, limit=BULK_WAIT):
    """Runs curl through the HTTP proxy on the loopback port, its files in directory;
    returns (exit status, headers text, body bytes, standard error text)."""
    body_path = os.path.join(directory, "curl.body")
    head_path = os.path.join(directory, "curl.head")
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    cmd = ["curl", "-sS", "--noproxy", "", "-x", "http://127.0.0.1:%d" % port,
           "-H", "Expect:", "-o", body_path, "-D", head_path, "--max-time", str(limit)]
    proc = subprocess.run(cmd + list(args) + [url], env=env, capture_output=True,
                          timeout=limit + 30)
    body = b""
    if os.path.exists(body_path):
        with open(body_path, "rb") as f:
            body = f.read()
        os.unlink(body_path)
    head = read_text(head_path)
    if os.path.exists(head_path):
        os.unlink(head_path)
    return proc.returncode, head, body, proc.stderr.decode("utf-8", "replace")


class ConfiguredPalisar(Palisar):
    """kspalisar in the foreground (-N) on a configuration file the scenario wrote itself,
    with further command-line arguments; log_path and temp_dir are that file's LogFile
    and TemporaryDir. start() returns once the daemon is ready or has ended."""

    def __init__(self, directory, conf_path, log_path, temp_dir, args=(), env=None):
        super().__init__(directory, None)
        self.conf_path = conf_path
        self.options = {"LogFile": log_path, "TemporaryDir": temp_dir}
        self.args = list(args)
        self.env = env

    def start(self):
        program = os.environ.get(KSPALISAR_ENV)
        if not program:
            raise HarnessError("%s is not set" % KSPALISAR_ENV)
        env = daemon_environment()
        env.update(self.env or {})
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([program, "-N", "-C", self.conf_path] + self.args,
                                         stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                         cwd=self.directory, env=env)
        self._wait_ready()
        return self


class Client:
    """A raw TCP connection to the proxy."""

    def __init__(self, port, timeout=BULK_WAIT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.stream = Stream(self.sock, timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def send_slowly(self, data, step=1):
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(0, len(data), step):
            self.sock.sendall(data[i:i + step])
            time.sleep(0.001)

    def response(self, method="GET"):
        return read_response(self.stream, method)

    def read_to_close(self):
        return self.stream.read_to_close()

    def closed_by_peer(self):
        """True when the proxy closed the connection with nothing more to read."""
        return self.stream.at_eof()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def icap_page_head(page):
    """The encapsulated response head of an ICAP block page whose body is page."""
    return (b"HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n"
            % len(page))


class IcapAnswer:
    """One ICAP answer: the status line, the header lines in order and, for a 200 with
    encapsulated parts, the encapsulated heads and the decoded body."""

    def __init__(self, head):
        text = head.decode("latin-1")
        self.raw_head = head
        lines = text.split("\r\n")[:-2]
        self.status_line = lines[0]
        self.status = int(lines[0].split(" ")[1])
        self.lines = lines[1:]
        self.encapsulated = {}
        self.heads = {}
        self.body = None
        self.chunk_sizes = []

    def header(self, name):
        for line in self.lines:
            key, _, value = line.partition(":")
            if key.lower() == name.lower():
                return value.strip()
        return None


def icap_request(method, uri, headers=(), req_head=None, res_head=None, body=None,
                 chunk=None, preview=None, ieof=False, body_kind=None):
    """The bytes of an ICAP request with its Encapsulated header computed from the parts:
    the encapsulated request and response heads (bytes) and a body sent chunked (all of
    it, or with preview the first preview bytes, "0" and, with ieof, "; ieof")."""
    parts = []
    offset = 0
    data = b""
    for name, part in (("req-hdr", req_head), ("res-hdr", res_head)):
        if part is not None:
            parts.append("%s=%d" % (name, offset))
            offset += len(part)
            data += part
    if body is not None:
        kind = body_kind or ("res-body" if res_head is not None else "req-body")
        parts.append("%s=%d" % (kind, offset))
        shown = body if preview is None else body[:preview]
        encoded = chunked(shown, chunk)
        if preview is not None:
            encoded = encoded[:-5] + (b"0; ieof\r\n\r\n" if ieof else b"0\r\n\r\n")
        data += encoded
    elif parts:
        parts.append("null-body=%d" % offset)
    head = "%s %s ICAP/1.0\r\nHost: icap.test\r\n" % (method, uri)
    if parts:
        head += "Encapsulated: %s\r\n" % ", ".join(parts)
    if preview is not None:
        head += "Preview: %d\r\n" % preview
    for h in headers:
        head += h + "\r\n"
    return head.encode("latin-1") + b"\r\n" + data


class FtpControl(Client):
    """A raw FTP control connection that reads replies line by line."""

    def line(self):
        """The next reply line without its CR LF; None at the end of the connection."""
        try:
            raw = self.stream.read_line()
        except HarnessError:
            if self.stream.buf:
                raise
            return None
        return raw.decode("latin-1")

    def reply(self):
        """The lines of the next reply, up to its last line ("NNN text")."""
        lines = []
        while True:
            text = self.line()
            if text is None:
                return lines
            lines.append(text)
            if re.match(r"^\d{3} ", text):
                return lines

    def command(self, text):
        """Sends one command line; returns the lines of its reply."""
        self.send((text + "\r\n").encode("latin-1"))
        return self.reply()


class IcapClient(Client):
    """A raw connection to the ICAP listener that reads ICAP answers."""

    def answer(self):
        """The next answer: head, then for status 200 its encapsulated parts."""
        head = self.stream.read_head()
        if head is None:
            return None
        a = IcapAnswer(head)
        if a.status != 200:
            return a
        enc = a.header("Encapsulated") or ""
        items = [(k.strip(), int(v)) for k, v in
                 (item.split("=") for item in enc.split(",") if item.strip())]
        for i, (name, offset) in enumerate(items):
            a.encapsulated[name] = offset
            if name.endswith("-hdr"):
                size = items[i + 1][1] - offset
                a.heads[name] = self.stream.read_exact(size)
            elif name.endswith("-body") and name != "null-body":
                a.body, a.chunk_sizes = self.stream.read_chunked()
        return a


# ---------------------------------------------------------------------------------------
# A scenario's peers and its closing sweep

class Scenario:
    """The peers of one scenario in one private directory. sweep() ends it: the daemon
    stops on SIGTERM with status 0 and its finish message, no sanitizer report, no ERROR
    line in the log that the scenario did not announce with expect_error(), no child
    process or temporary body file left, origin handlers without faults, and the
    stand-in exits 0."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="palisar_e2e_")
        self.scanner = None
        self.daemon = None
        self.origins = []
        self.expected_errors = []
        self.scanner_args = []
        self.failed_starts = []
        self.adopted = []
        self.standins = []

    def scanner_script(self, text, name="scanner.script"):
        """Has the scenario's scanner stand-in follow the script text (written to name in
        the scenario's directory); returns the script's path."""
        path = os.path.join(self.directory, name)
        with open(path, "w") as f:
            f.write(text)
        self.scanner_args = ["--script", path]
        return path

    def start_scanner(self, *args):
        if self.scanner is None:
            self.scanner = Scanner(self.directory, args)
        return self.scanner

    def start(self, **options):
        """Starts kspalisar with the base configuration plus options (name=value;
        None leaves an option out)."""
        self.start_scanner(*self.scanner_args)
        if self.daemon is not None:
            raise HarnessError("the scenario's daemon runs already")
        # A daemon that does not start reports its standard error and log itself; the
        # sweep then has nothing of it to stop.
        self.daemon = Palisar(self.directory, self.scanner, options).start()
        return self.daemon

    def start_failing(self, **options):
        """Starts kspalisar like start() where the start must fail; returns the ended
        daemon (returncode, stderr(), log()). The sweep checks it left no sanitizer
        report and no temporary file."""
        self.start_scanner(*self.scanner_args)
        d = Palisar(self.directory, self.scanner, options)
        try:
            d.start()
        except HarnessError:
            self.failed_starts.append(d)
            return d
        self.daemon = d
        raise HarnessError("kspalisar started although the start should fail")

    def adopt(self, daemon):
        """Hands a daemon the scenario started itself (a ConfiguredPalisar) to the sweep,
        which checks it like the scenario's own; returns it."""
        self.adopted.append(daemon)
        return daemon

    def origin(self, routes=None):
        o = Origin(routes)
        self.origins.append(o)
        return o

    def standin(self, name, *args):
        """Starts the stand-in server tools/<name>/<name> with args on a free port; the
        sweep stops it and expects status 0."""
        st = PortStandin(self.directory, name, args)
        self.standins.append(st)
        return st

    def trap_receiver(self):
        """snmptrapd on a free loopback UDP port; the sweep stops it."""
        t = TrapReceiver(self.directory)
        self.standins.append(t)
        return t

    def expect_error(self, pattern):
        """Announces ERROR log lines matching pattern as part of the scenario."""
        self.expected_errors.append(re.compile(pattern))

    def sweep(self):
        problems = []
        daemons = ([self.daemon] if self.daemon is not None else []) + self.adopted
        for d in daemons:
            rc = d.stop()
            if rc != 0:
                problems.append("kspalisar exit status after SIGTERM: %s" % rc)
            if not d.log_matching(re.escape(FINISH_TEXT), "INFO"):
                problems.append("no finish message \"%s\" in the log" % FINISH_TEXT)
            err = d.stderr()
            if SANITIZER_MARKS.search(err):
                problems.append("sanitizer report on standard error:\n" + tail(err, 80))
            for _, text in d.log("ERROR"):
                if not any(p.search(text) for p in self.expected_errors):
                    problems.append("unexpected ERROR line: " + text)
            left = [p for p in d.children if _process_alive(p)]
            if left:
                problems.append("child processes left behind: %s" % left)
            if d.temp_entries():
                problems.append("files left in TemporaryDir: %s" % d.temp_entries())
        for f in self.failed_starts:
            if SANITIZER_MARKS.search(f.stderr()):
                problems.append("sanitizer report of a failed start:\n" + tail(f.stderr(), 80))
            if f.temp_entries():
                problems.append("files left in TemporaryDir: %s" % f.temp_entries())
        for o in self.origins:
            o.stop()
            problems += o.errors
        for st in self.standins:
            rc = st.stop()
            if rc != 0:
                problems.append("%s exit status %s: %s" % (st.name, rc, read_text(st.err_path)))
        if self.scanner is not None:
            rc = self.scanner.stop()
            if rc != 0:
                problems.append("scanner stand-in exit status %s: %s"
                                % (rc, read_text(self.scanner.err_path)))
        return problems

    def report(self):
        """Log and standard error of the daemon, for a failed scenario's report."""
        if self.daemon is None:
            return ""
        return ("--- kspalisar standard error ---\n%s\n--- kspalisar log (tail) ---\n%s\n"
                % (tail(self.daemon.stderr()), tail(self.daemon.log_text(), 120)))

    def remove(self):
        shutil.rmtree(self.directory, ignore_errors=True)


def process_gone(pid):
    """True once pid has ended (an unreaped zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True
    return state in ("Z", "X")


def _process_alive(pid):
    """True while pid exists and is not a zombie; waits (bounded) for it to go."""
    try:
        wait_until(lambda: process_gone(pid), "process %d to end" % pid, limit=WAIT)
        return False
    except HarnessError:
        return True


# ---------------------------------------------------------------------------------------
# Stand-ins of the URL rating services and an SNMP trap receiver

TOOLS_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                          "..", "..", "..", "tools"))
ZORBEL_TOOL_ENV = "ZORBEL_TOOL"


def ftp_origin(scenario, *args):
    """The pyftpdlib origin (tools/ftp-origin) serving root/ of the scenario directory,
    anonymous and writable; its log path is .log_path, its directory .root."""
    root = os.path.join(scenario.directory, "ftproot")
    os.makedirs(os.path.join(root, "pub"), exist_ok=True)
    log_path = os.path.join(scenario.directory, "ftp-origin.log")
    st = scenario.standin("ftp-origin", "--root", root, "--log", log_path, *args)
    st.root = root
    st.log_path = log_path
    return st


class PortStandin:
    """A stand-in server of tools/ started with "--port 0" and args; port is the one its
    "ready <port>" line named."""

    def __init__(self, directory, name, args=()):
        self.name = name
        self.err_path = os.path.join(directory, "%s.%d.err" % (name, free_port()))
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(TOOLS_DIR, name, name), "--port", "0"] + list(args),
            stdout=subprocess.PIPE, stderr=self._err, stdin=subprocess.DEVNULL)
        try:
            self.port = read_ready_line(self.proc, name, self.err_path)
        except HarnessError:
            self.stop()
            raise

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def stop(self):
        """Stops it with SIGTERM; returns its exit status."""
        return stop_child(self.proc, self._err)


def tarzel_keyfile(path, key_file_key, comm_key, customer_id=4711, product_id="PLSR"):
    """Writes a category-service key file with tools/tarzel-keyfile."""
    subprocess.run(["/usr/bin/python3", os.path.join(TOOLS_DIR, "tarzel-keyfile", "tarzel-keyfile"),
                    "--out", path, "--key-file-key", key_file_key, "--product-id", product_id,
                    "--customer-id", str(customer_id), "--comm-key", comm_key],
                   check=True, timeout=WAIT)
    return path


def zorbel_build(directory, entries, version="1.2.3.4"):
    """Builds a local category database in directory with zorbel-tool from entry lines
    ("URL CATEGORY ...")."""
    tool = os.environ.get(ZORBEL_TOOL_ENV)
    if not tool:
        raise HarnessError("%s is not set" % ZORBEL_TOOL_ENV)
    os.makedirs(directory, exist_ok=True)
    proc = subprocess.run([tool, "build", os.path.join(directory, "zorbel0.dat"), "--version",
                           version],
                          input="".join(e + "\n" for e in entries).encode(),
                          capture_output=True, timeout=WAIT)
    if proc.returncode != 0:
        raise HarnessError("zorbel-tool build failed: %s" % proc.stderr.decode())
    return directory


# ---------------------------------------------------------------------------------------
# Squid as HTTP proxy and ICAP client

def squid_user():
    """The user Squid switches to when started as root (Debian's is "proxy")."""
    for name in ("proxy", "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            continue
    return None


def squid_icap_lines(icap_port, extra=()):
    """Squid lines that adapt requests and responses through kspalisar's ICAP listener on
    icap_port (REQMOD and RESPMOD services, bypass=off), every request allowed; extra
    adds to or sets ICAP options."""
    service = "icap://127.0.0.1:%d/" % icap_port
    return [
        "http_access allow all",
        "icap_enable on", "icap_send_client_ip on",
        "icap_service palisar_req reqmod_precache %sreqmod bypass=off" % service,
        "icap_service palisar_resp respmod_precache %srespmod bypass=off" % service,
        "adaptation_access palisar_req allow all",
        "adaptation_access palisar_resp allow all",
    ] + list(extra)


class Squid:
    """Debian's squid on a free loopback port in a private directory (configuration, logs;
    no cache directory) with the further configuration lines of lines(directory). Works
    as root (Squid then switches to its unprivileged user) and as any other user. Ready
    once its own log says it accepts on its port: a port taken by another program before
    Squid bound it makes it start again on another."""

    def __init__(self, lines, debug="ALL,1"):
        self.dir = tempfile.mkdtemp(prefix="squid_e2e_")
        self.cache_log = os.path.join(self.dir, "cache.log")
        self.access_log = os.path.join(self.dir, "access.log")
        self.proc = None
        user = squid_user() if os.geteuid() == 0 else None
        if os.geteuid() == 0:
            if user is None:
                shutil.rmtree(self.dir, ignore_errors=True)
                raise HarnessError("squid started as root needs an unprivileged user")
            os.chmod(self.dir, 0o755)
            os.chown(self.dir, user.pw_uid, user.pw_gid)
        further = list(lines(self.dir))
        for _ in range(5):
            self.port = free_port()
            conf_lines = [
                "http_port 127.0.0.1:%d" % self.port,
                "pid_filename %s/squid.pid" % self.dir,
                "cache_log %s" % self.cache_log,
                "access_log stdio:%s" % self.access_log,
                "coredump_dir %s" % self.dir,
                "debug_options %s" % debug,
                "cache deny all", "cache_mem 8 MB",
                "visible_hostname localhost", "shutdown_lifetime 0 seconds",
                "pinger_enable off", "dns_nameservers 127.0.0.1",
            ] + further
            if user is not None:
                conf_lines.append("cache_effective_user %s" % user.pw_name)
            conf = os.path.join(self.dir, "squid.conf")
            with open(conf, "w") as f:
                f.write("\n".join(conf_lines) + "\n")
            if os.path.exists(self.cache_log):
                os.replace(self.cache_log, self.cache_log + ".port-taken")
            self.proc = subprocess.Popen(["squid", "-N", "-f", conf],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            accepting = "Accepting HTTP Socket connections at"
            state = wait_until(lambda: self._start_state(accepting), "squid's start")
            if state == "ready":
                return
            self._end()
            if state != "port taken":
                break
        raise HarnessError("squid did not start:\n" + self.log_tail())

    def _start_state(self, accepting):
        text = read_text(self.cache_log)
        if accepting in text and (":%d " % self.port) in text:
            return "ready"
        if "Address already in use" in text:
            return "port taken"
        if self.proc.poll() is not None:
            return "ended"
        return None

    def curl(self, url, *args, limit=WAIT):
        """curl through squid: (exit status, HTTP status text, body)."""
        rc, head, body, _ = curl_via(self.port, self.dir, url, *args, limit=limit)
        # The last head is the final answer's.
        statuses = re.findall(r"^HTTP/\S+ (\d{3})", head, re.M)
        return rc, statuses[-1] if statuses else "000", body

    def fetch(self, url, limit=BULK_WAIT, block=1 << 20):
        """curl through squid; the body is read as it comes (never held whole) and
        returned as (curl status, HTTP status, length, SHA-256, first 64 KiB)."""
        head_path = os.path.join(self.dir, "curl.head")
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        proc = subprocess.Popen(
            ["curl", "-sS", "--noproxy", "", "-x", "http://127.0.0.1:%d" % self.port,
             "-D", head_path, "-o", "-", "--max-time", str(limit), url],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
            env=env)
        h = hashlib.sha256()
        length = 0
        start = b""
        while True:
            data = proc.stdout.read(block)
            if not data:
                break
            h.update(data)
            length += len(data)
            if len(start) < 65536:
                start += data[:65536 - len(start)]
        rc = proc.wait(timeout=WAIT)
        statuses = re.findall(r"^HTTP/\S+ (\d{3})", read_text(head_path), re.M)
        return rc, statuses[-1] if statuses else "000", length, h.hexdigest(), start

    def log_tail(self):
        return tail(read_text(self.cache_log), 80)

    def _end(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def stop(self):
        self._end()
        if not os.environ.get("PALISAR_KEEP_E2E"):
            shutil.rmtree(self.dir, ignore_errors=True)



class TrapReceiver:
    """snmptrapd on a free loopback UDP port, printing each trap as one line; peer is
    the SNMPRecipient text that reaches it."""

    PROGRAM = "/usr/sbin/snmptrapd"

    def __init__(self, directory):
        self.name = "snmptrapd"
        base = os.path.join(directory, "trapd-%d" % free_port())
        os.makedirs(base)
        conf = os.path.join(base, "trapd.conf")
        with open(conf, "w") as f:
            f.write("disableAuthorization yes\n[snmp] mibs :\n")
        self.log_path = os.path.join(base, "traps.log")
        self.err_path = os.path.join(base, "trapd.err")
        env = {"SNMP_PERSISTENT_DIR": base, "SNMPCONFPATH": base}
        for _ in range(5):
            self.port = free_port(socket.SOCK_DGRAM)
            self._err = open(self.err_path, "wb")
            self.proc = subprocess.Popen(
                [self.PROGRAM, "-f", "-Lf", self.log_path, "-C", "-c", conf, "-n", "-Onx",
                 "-F", "TRAP|%w|%q|%v|END\n", "udp:127.0.0.1:%d" % self.port],
                stdout=subprocess.DEVNULL, stderr=self._err, stdin=subprocess.DEVNULL,
                env=env)
            try:
                wait_until(lambda: "NET-SNMP version" in read_text(self.log_path)
                           or self.proc.poll() is not None, "snmptrapd to start")
            except HarnessError:
                self.stop()
                raise
            if self.proc.poll() is None:
                return
            self._err.close()
        raise HarnessError("snmptrapd did not start: %s" % read_text(self.err_path))

    @property
    def peer(self):
        return "udp:127.0.0.1:%d" % self.port

    def traps(self):
        """The traps received, each the text between "TRAP|" and "|END", with octet
        strings that snmptrapd printed in hexadecimal decoded."""
        def decode(m):
            return '"%s"' % bytes.fromhex("".join(m.group(1).split())).decode("latin-1")
        return [re.sub(r"Hex-STRING: ((?:[0-9A-Fa-f]{2}\s*)+)", decode, t)
                for t in re.findall(r"TRAP\|(.*?)\|END", read_text(self.log_path), re.S)]

    def stop(self):
        rc = stop_child(self.proc, self._err)
        return 0 if rc in (0, -signal.SIGTERM) else rc


def send_without_end(conn, first, repeated, gap):
    """A peer that never finishes: sends first, then repeated every gap seconds until the
    other side closes the connection (nothing else makes it readable) or WAIT passes."""
    conn.send(first)
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline and not select.select([conn.sock], [], [], gap)[0]:
        conn.send(repeated)


def answer_timed_out(port, request):
    """Sends request to the daemon on port and reads its answer past any interim heads,
    which must be the 504 page with the connection closed behind it (a daemon that waits
    on forever fails the read at WAIT). (seconds until the answer, interim heads seen)."""
    with Client(port, timeout=WAIT) as c:
        started = time.monotonic()
        c.send(request)
        resp = c.response()
        interim_heads = 0
        while 100 <= resp.status < 200:
            interim_heads += 1
            resp = c.response()
        took = time.monotonic() - started
        assert resp.start_line == "HTTP/1.0 504 Gateway Timeout", resp.head
        assert b"Timeout while waiting for response." in resp.body
        assert c.closed_by_peer()
    return took, interim_heads
