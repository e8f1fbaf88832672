# Reloads that arrive while transfers are half-way on every protocol: a download held by
# its origin (Content-Length and chunked), an upload, a CONNECT tunnel, an ICAP RESPMOD,
# an FTP proxy upload and an ftp:// download each finish whole across a reload that
# changes nothing, moves TemporaryDir, turns trickling on, lowers MaxConnections, moves
# every listener, points at another scanning service or cannot read its file. New
# connections then follow the configuration in force, and no body file is left in
# either temporary directory.
import ftplib
import os
import re
import signal
import socket
import ssl
import threading

import pytest

from harness import (BULK_WAIT, WAIT, Client, chunked, ftp_origin, free_port, icap_request,
                     pattern_bytes, request_bytes, wait_until)
from test_concurrent_integrity import TlsEcho
from test_ftp_proxy import login_user
from test_icap import get_head, icap_uri, ok_head
from test_reload import RELOADED, refuses
from test_scanner_reload import second_scanner

BODY = pattern_bytes(300000, seed=41)
HALF = 150000
FAILED = r"^ERROR: reconfigure: could not load config file "


class LongEcho(TlsEcho):
    """A TLS server that echoes every byte until its client closes."""

    def serve(self, sock):
        try:
            sock.settimeout(WAIT)
            with self.context.wrap_socket(sock, server_side=True) as tls:
                while True:
                    got = tls.recv(65536)
                    if not got:
                        return
                    tls.sendall(got)
        except (OSError, ssl.SSLError):
            pass


def tls_recv(tls, n):
    data = b""
    while len(data) < n:
        got = tls.recv(n - len(data))
        if not got:
            break
        data += got
    return data


class Transfers:
    """One transfer of each kind, every one stopped half-way until go() lets them end.
    held() waits until each has reached its half; results() gives what went wrong."""

    def __init__(self, e2e, daemon, origin, ftp):
        self.daemon, self.origin, self.ftp = daemon, origin, ftp
        self.echo = LongEcho(e2e.directory)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.tls.check_hostname = False
        self.tls.verify_mode = ssl.CERT_NONE
        self.release = threading.Event()
        self.halves = {}
        self.outcome = {}
        origin.route("/length", self.held_origin("length"))
        origin.route("/chunked", self.held_origin("chunked"))
        origin.route("/echo", self.echo_origin)
        with open(os.path.join(ftp.root, "pub", "f.bin"), "wb") as f:
            f.write(BODY)

    def held_origin(self, framing):
        def handler(conn, req):
            if framing == "chunked":
                conn.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          chunked(BODY[:HALF], 10000)[:-5])
                self.release.wait(WAIT)
                conn.send(chunked(BODY[HALF:], 10000))
            else:
                conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY) +
                          BODY[:HALF])
                self.release.wait(WAIT)
                conn.send(BODY[HALF:])
            return True
        return handler

    @staticmethod
    def echo_origin(conn, req):
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(req.body) + req.body)
        return True

    def reached(self, name):
        self.halves[name].set()
        self.release.wait(WAIT)

    # -- the transfers: each returns None when its body arrived whole, else what came

    def download(self, path):
        with Client(self.daemon.port, timeout=WAIT) as c:
            c.send(request_bytes("GET", self.origin.url(path)))
            self.halves[path].set()
            r = c.response()
            return None if r.status == 200 and r.body == BODY else (r.status, len(r.body))

    def upload(self):
        with Client(self.daemon.port, timeout=WAIT) as c:
            data = request_bytes("POST", self.origin.url("/echo"), body=BODY)
            c.send(data[:-HALF])
            self.reached("upload")
            c.send(data[-HALF:])
            r = c.response()
            return None if r.status == 200 and r.body == BODY else (r.status, len(r.body))

    def tunnel(self):
        with Client(self.daemon.port, timeout=WAIT) as c:
            c.send(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % self.echo.port)
            head = c.stream.read_head()
            if not head.startswith(b"HTTP/1.0 200 "):
                return head
            with self.tls.wrap_socket(c.sock, server_hostname="127.0.0.1") as tls:
                tls.sendall(BODY[:1000])
                first = tls_recv(tls, 1000)
                self.reached("tunnel")
                tls.sendall(BODY[1000:HALF])
                rest = tls_recv(tls, HALF - 1000)
            return None if first + rest == BODY[:HALF] else (len(first), len(rest))

    def icap(self):
        with self.daemon.icap() as c:
            data = icap_request("RESPMOD", icap_uri(self.daemon), req_head=get_head(),
                                res_head=ok_head(["Content-Length: %d" % len(BODY)]),
                                body=BODY, chunk=10000)
            c.send(data[:len(data) // 2])
            self.reached("icap")
            c.send(data[len(data) // 2:])
            a = c.answer()
            ok = a.status == 204 or (a.status == 200 and a.body == BODY)
            return None if ok else (a.status_line, len(a.body or b""))

    def ftp_upload(self):
        ctl = self.daemon.ftp()
        try:
            assert ctl.reply()[-1].startswith("220")
            login_user(ctl, self.ftp)
            assert ctl.command("TYPE I")[-1].startswith("200")
            pasv = ctl.command("PASV")[-1]
            m = re.search(r"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", pasv)
            data = socket.create_connection(
                ("127.0.0.1", int(m.group(5)) * 256 + int(m.group(6))), timeout=WAIT)
            ctl.send(b"STOR pub/up.bin\r\n")
            data.sendall(BODY[:HALF])
            self.reached("ftp_upload")
            data.sendall(BODY[HALF:])
            data.close()
            lines = ctl.reply()
            while lines and lines[-1][:1] == "1":
                lines = ctl.reply()
            with open(os.path.join(self.ftp.root, "pub", "up.bin"), "rb") as f:
                stored = f.read()
            ok = lines and lines[-1].startswith("226") and stored == BODY
            return None if ok else (lines, len(stored))
        finally:
            ctl.close()

    def ftp_url(self):
        # Served at once: the session, not the body, is what spans the reload.
        with Client(self.daemon.port, timeout=WAIT) as c:
            c.send(request_bytes("GET", "ftp://127.0.0.1:%d/pub/f.bin" % self.ftp.port))
            r = c.response()
            self.reached("ftp_url")
            c.send(request_bytes("GET", "ftp://127.0.0.1:%d/pub/f.bin" % self.ftp.port))
            r2 = c.response()
            ok = r.body == BODY and r2.status == 200 and r2.body == BODY
            return None if ok else (r.status, len(r.body), r2.status, len(r2.body))

    def kinds(self):
        return {"/length": lambda: self.download("/length"),
                "/chunked": lambda: self.download("/chunked"),
                "upload": self.upload, "tunnel": self.tunnel, "icap": self.icap,
                "ftp_upload": self.ftp_upload, "ftp_url": self.ftp_url}

    def start(self):
        """Starts every transfer and returns once each is half-way."""
        self.threads = []
        for name, run in self.kinds().items():
            self.halves[name] = threading.Event()
            t = threading.Thread(target=self.run, args=(name, run))
            t.start()
            self.threads.append(t)
        wait_until(lambda: len(self.origin.requests_for("/length")) and
                   len(self.origin.requests_for("/chunked")), "the held downloads at the origin")
        for name, ev in self.halves.items():
            assert ev.wait(WAIT), "%s did not get half-way" % name

    def run(self, name, run):
        try:
            self.outcome[name] = run()
        except (OSError, AssertionError, ftplib.Error, ssl.SSLError) as e:
            self.outcome[name] = repr(e)

    def finish(self):
        """Lets every transfer end; returns those that did not arrive whole."""
        self.release.set()
        for t in self.threads:
            t.join(BULK_WAIT)
        assert not any(t.is_alive() for t in self.threads), "transfers still waiting"
        return {k: v for k, v in self.outcome.items() if v is not None}

    def one_by_one(self):
        """Each transfer once more, one after the other, on new connections; returns
        those that did not arrive whole."""
        self.release.set()
        self.outcome.clear()
        for name, run in self.kinds().items():
            self.halves[name] = threading.Event()
            self.run(name, run)
        return {k: v for k, v in self.outcome.items() if v is not None}


def no_trickle(daemon):
    return {}


def move_temporary_dir(daemon):
    moved = os.path.join(daemon.directory, "moved") + "/"
    os.makedirs(moved, exist_ok=True)
    return {"TemporaryDir": moved}


def trickle_on(daemon):
    return {"KeepAliveMode": "trickle", "KeepaliveInterval": "1", "TrickleDataSize": "4096",
            "ReserveDataSize": "8192"}


def fewer_connections(daemon):
    return {"MaxConnections": "3"}


def move_listeners(daemon):
    daemon.old_ports = (daemon.port, daemon.icap_port, daemon.ftp_port)
    daemon.port, daemon.icap_port, daemon.ftp_port = free_port(), free_port(), free_port()
    return {"HTTPPort": "127.0.0.1:%d" % daemon.port,
            "ICAPPort": "127.0.0.1:%d" % daemon.icap_port,
            "FTPPort": "127.0.0.1:%d" % daemon.ftp_port}


def other_scanner(daemon):
    return {"ScannerListenAddress": daemon.second_scanner.socket_path}


def broken_file(daemon):
    return None


SESSION_FINISHED = r"^finished (ICAP |FTP )?session with id "
RELOADS = [no_trickle, move_temporary_dir, trickle_on, fewer_connections, move_listeners,
           other_scanner, broken_file]
# Enough workers that every transfer of a round has one: a connection that waits in a
# listener's queue is not in flight.
MODES = [pytest.param({"WorkerPoolSize": None}, id="threads"),
         pytest.param({"WorkerPoolSize": "10"}, id="pool")]


@pytest.mark.parametrize("change", RELOADS, ids=lambda f: f.__name__.replace("_", "-"))
@pytest.mark.parametrize("mode", MODES)
def test_transfers_under_way_end_whole_across_a_reload(e2e, origin, mode, change):
    ftp = ftp_origin(e2e)
    second = second_scanner(e2e) if change is other_scanner else None
    daemon = e2e.start(ICAPPort="free", FTPPort="free", AllowHTTPSTunnel="yes",
                       AllowedHttpConnectPorts="1-65535", MemoryCacheSize="10240", **mode)
    daemon.second_scanner = second
    old_temp = daemon.options["TemporaryDir"]
    transfers = Transfers(e2e, daemon, origin, ftp)
    transfers.start()

    changes = change(daemon)
    if changes is None:
        e2e.expect_error(FAILED)
        e2e.expect_error("^Option this is unknown\\.$")
        e2e.expect_error("^Error at line \\d+ in ")
        with open(daemon.conf_path, "a") as f:
            f.write("this is not an option line\n")
        daemon.proc.send_signal(signal.SIGHUP)
        daemon.wait_log(FAILED, "ERROR")
    else:
        daemon.options.update(changes)
        daemon.write_config()
        daemon.proc.send_signal(signal.SIGHUP)
        daemon.wait_log(RELOADED, "INFO")

    cut = transfers.finish()
    assert not cut, cut
    if change is move_listeners:
        assert all(refuses(port) for port in daemon.old_ports)
    # The first round's sessions count against MaxConnections until the daemon has seen
    # their clients leave.
    daemon.wait_log(SESSION_FINISHED, "DEBUG", count=len(transfers.kinds()))
    cut = transfers.one_by_one()
    assert not cut, cut
    if change is other_scanner:
        assert second.scanned(), "no body went to the new scanning service"
    wait_until(lambda: not daemon.temp_files(), "the body files removed")
    for directory, _, files in os.walk(old_temp):
        assert not files, (directory, files)
    if change is move_temporary_dir:
        # The next reload removes the body directories the sessions left in the old place.
        daemon.proc.send_signal(signal.SIGHUP)
        daemon.wait_log(RELOADED, "INFO", 2)
        assert os.listdir(old_temp) == []


# A burst of clients at once after a reload lowered MaxConnections: exactly that many get
# a session and every other one the overload answer, round after round, on every
# listener and in both modes (in worker-pool mode a worker that has accepted a
# connection already counts as busy when the next one looks at the limit).
LIMIT = 2
BURST = 16
ROUNDS = 12
# Per listener: what a client sends first, the first line of a session's answer, and
# the first line of the overload answer.
LIMITED = {
    "http": (lambda d, o: request_bytes("GET", o.url("/kept")), b"HTTP/1.1 200 OK",
             b"HTTP/1.0 503 Service Unavailable"),
    "icap": (lambda d, o: icap_request("OPTIONS", icap_uri(d)), b"ICAP/1.0 200 OK",
             b"ICAP/1.0 503 Service Overloaded"),
    "ftp": (lambda d, o: b"", b"220 ", b"421-Ormak Palisar connection limit reached!"),
}


def burst(daemon, port, first):
    """BURST clients connect at once and send first; returns their connections and the
    first line each got (or the error that ended it)."""
    start = threading.Barrier(BURST)
    conns, lines = [None] * BURST, [None] * BURST

    def client(i):
        start.wait(WAIT)
        try:
            conns[i] = Client(port, timeout=WAIT)
            if first:
                conns[i].send(first)
            lines[i] = conns[i].stream.read_line()
        except (OSError, AssertionError) as e:
            lines[i] = repr(e)
    threads = [threading.Thread(target=client, args=(i,)) for i in range(BURST)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(BULK_WAIT)
    return conns, lines


@pytest.mark.parametrize("kind", sorted(LIMITED))
@pytest.mark.parametrize("mode", [pytest.param({"WorkerPoolSize": None}, id="threads"),
                                  pytest.param({"WorkerPoolSize": str(BURST)}, id="pool")])
def test_a_lowered_max_connections_holds_for_bursts_of_clients(e2e, origin, mode, kind):
    origin.serve("/kept", b"kept")
    daemon = e2e.start(ICAPPort="free", FTPPort="free", MaxConnections=str(BURST), **mode)
    daemon.options["MaxConnections"] = str(LIMIT)
    daemon.write_config()
    daemon.proc.send_signal(signal.SIGHUP)
    daemon.wait_log(RELOADED, "INFO")
    port = {"http": daemon.port, "icap": daemon.icap_port, "ftp": daemon.ftp_port}[kind]
    send, served, refused = LIMITED[kind]
    for r in range(ROUNDS):
        conns, lines = burst(daemon, port, send(daemon, origin))
        kinds = sorted("served" if isinstance(x, bytes) and x.startswith(served) else
                       "refused" if x == refused else x for x in lines)
        assert kinds == ["refused"] * (BURST - LIMIT) + ["served"] * LIMIT, (r, kinds)
        for c in conns:
            if c is not None:
                c.close()
        # The sessions of this round count against the limit until they have ended.
        daemon.wait_log(SESSION_FINISHED, "DEBUG", count=LIMIT * (r + 1))

