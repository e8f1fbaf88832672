# Hostile and failing peers of every protocol leave nothing behind. Each class of error
# path runs once to warm up what the daemon keeps for later (the progress sweeper, pooled
# body directories, scanner connections made anew), then several times more; afterwards
# the daemon's descriptors, threads, child processes and files in TemporaryDir are back
# at the baseline, its memory has settled, and it still serves HTTP, ICAP and FTP. Every
# class runs with a thread per connection and with the worker pool.
# This file holds the table's machinery and the paths of HTTP clients and origins; the
# test_leaks_*.py files beside it hold the other classes (each file is a test of its own,
# so that they run side by side).
import os
import re
import threading
import time

import pytest

from harness import (BULK_WAIT, WAIT, Client, drip_until, free_port, ftp_origin, icap_request,
                     pattern_bytes, request_bytes, wait_until)
from test_ftp_proxy import GREETING, login_user
from test_ftp_proxy_release import passive_data
from test_icap import get_head, icap_uri, ok_head

REPEAT = 4
BODY = pattern_bytes(200000, seed=11)
FTP_DATA = pattern_bytes(150000, seed=12)
# The per-thread body directories stay in a pool for threads to come, each with an
# O_PATH descriptor: neither counts.
BODY_DIR = re.compile(r"/kspl-dir-[^/]{6}$")
# Resident memory may grow this much over the baseline (allocator caches of threads).
RSS_SLACK_KIB = 24 * 1024
# Connections to the scanning service in its pool. One that an error path dropped is
# opened again when next used, so up to this many descriptors come and go.
SCANNER_POOL = 2
# The scanning service falls silent, drops the connection, answers out of line, or
# reports progress for five minutes, for chosen files.
SCANNER_SCRIPT = """\
scan *.silent
  silence
end
scan *.drop
  drop
end
scan *.junk
  send 999 what
  send 200
end
scan *.half
  send 410 50 %p
  drop
end
scan *.busy
""" + "  send 410 1 %p\n  sleep 500\n" * 600 + """  answer
end
"""
# What failed scans log (the body never passes).
SCAN_FAILED = r"^failed to (scan |process ICAP respmod request$)"


def counts(daemon):
    """Descriptors (body directories aside), threads, child processes, files in
    TemporaryDir and resident memory in KiB of the daemon."""
    pid = daemon.proc.pid
    children = set()
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                children.update(f.read().split())
        except FileNotFoundError:
            pass
    fds = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            fds += not BODY_DIR.search(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except FileNotFoundError:
            pass
    with open("/proc/%d/status" % pid) as f:
        rss = int([line for line in f if line.startswith("VmRSS:")][0].split()[1])
    return {"fds": fds, "threads": len(os.listdir("/proc/%d/task" % pid)),
            "children": len(children), "files": len(daemon.temp_files()), "rss": rss}


def wait_counts(daemon, baseline, slack_kib, what):
    """Waits until no count is above baseline (descriptors: by more than SCANNER_POOL,
    RSS: by more than slack_kib); returns the counts. Fails with the last counts."""
    last = {}

    def back():
        last.update(counts(daemon))
        return (all(last[k] <= baseline[k] for k in ("threads", "children", "files"))
                and last["fds"] <= baseline["fds"] + SCANNER_POOL
                and last["rss"] <= baseline["rss"] + slack_kib)
    try:
        wait_until(back, what, limit=BULK_WAIT)
    except AssertionError:
        raise AssertionError("%s: counts %s, baseline %s" % (what, last, baseline))
    return dict(last)


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class Peers:
    """The daemon with HTTP, ICAP and FTP listeners, an origin and an FTP origin."""

    def __init__(self, e2e, options):
        self.e2e = e2e
        self.origin = e2e.origin()
        self.ftp = ftp_origin(e2e)
        for name in ("ok.bin", "f.silent", "f.drop", "f.busy"):
            with open(os.path.join(self.ftp.root, "pub", name), "wb") as f:
                f.write(FTP_DATA)
        e2e.scanner_script(SCANNER_SCRIPT, "hostile.script")
        for path in ("/ok.bin", "/f.silent", "/f.drop", "/f.junk", "/f.half", "/f.busy"):
            self.origin.serve(path, BODY)
        self.origin.route("/held.bin", held_origin)
        self.origin.route("/cut.bin", cut_origin)
        self.origin.route("/drip.bin", self.drip_origin)
        self.drip_release = threading.Event()
        opts = dict(ICAPPort="free", FTPPort="free", ClientTimeout="5", ScanTimeout="3",
                    ScannerPoolSize=str(SCANNER_POOL))
        opts.update(options)
        if "acl" in opts:
            path = os.path.join(e2e.directory, "acl.conf")
            with open(path, "w") as f:
                f.write(opts.pop("acl"))
            opts["AclConfigFile"] = path
        if "AllowHTTPSTunnel" in opts:
            opts["AllowedHttpConnectPorts"] = str(self.origin.port)
        # With a connection limit, a client may get the overload answer while the
        # sessions of the checks before it still end: the check is then made again.
        self.limited = "MaxConnections" in options
        self.daemon = e2e.start(**opts)

    def drip_origin(self, conn, req):
        """Sends the head of BODY, then BODY a byte at a time until the round that asked
        for it lets it go (hold_drip): a download under way for as long as the round
        needs."""
        release = self.drip_release
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY))
        drip_until(conn, BODY, release)
        return True

    def hold_drip(self):
        """The event that lets the next download of /drip.bin end."""
        self.drip_release = threading.Event()
        return self.drip_release

    def served_by_origin(self, path, action):
        """Runs action; returns once the origin has the request for path it causes."""
        n = len(self.origin.requests_for(path))
        action()
        wait_until(lambda: len(self.origin.requests_for(path)) > n, "the request at the origin")

    def http_ok(self):
        with Client(self.daemon.port, timeout=WAIT) as c:
            c.send(request_bytes("GET", self.origin.url("/ok.bin")))
            resp = c.response()
        if self.limited and resp.status == 503:
            raise Overloaded()
        assert resp.status == 200 and resp.body == BODY, resp.head

    def icap_ok(self):
        body = pattern_bytes(5000, seed=4)
        with self.daemon.icap() as c:
            c.send(icap_request("RESPMOD", icap_uri(self.daemon), req_head=get_head(),
                                res_head=ok_head(), body=body))
            a = c.answer()
        if self.limited and a.status == 503:
            raise Overloaded()
        assert a.status == 200 and a.body == body

    def ftp_ok(self):
        ctl = self.daemon.ftp()
        try:
            greeting = ctl.reply()
            if self.limited and not (greeting and greeting[-1].startswith("220")):
                raise Overloaded()
            assert greeting == [GREETING]
            login_user(ctl, self.ftp)
            assert ctl.command("TYPE I")[-1].startswith("200")
            data = passive_data(ctl)
            ctl.send(b"RETR pub/ok.bin\r\n")
            got = b""
            while True:
                chunk = data.recv(65536)
                if not chunk:
                    break
                got += chunk
            data.close()
            lines = ctl.reply()
            while lines and not lines[-1].startswith("226"):
                lines = ctl.reply()
            assert got == FTP_DATA and lines, lines
            ctl.command("QUIT")
        finally:
            ctl.close()

    def all_ok(self):
        for check in (self.http_ok, self.icap_ok, self.ftp_ok):
            wait_until(lambda: served(check), "service without the overload answer")


class Overloaded(Exception):
    """The daemon gave its overload answer."""


def served(check):
    """True once check has passed; False when it met the overload answer."""
    try:
        check()
    except Overloaded:
        return False
    return True


def held_origin(conn, req):
    """Sends the head of a long body, then nothing until the proxy leaves."""
    conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY))
    conn.hold()
    return False


def cut_origin(conn, req):
    conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + BODY[:3000])
    return False


# ---- one round of each error path of HTTP clients and origins

def http_client_gone_in_head(p):
    with Client(p.daemon.port) as c:
        c.send(b"GET " + p.origin.url("/ok.bin").encode() + b" HTTP/1.1\r\nHo")


def http_client_gone_in_upload(p):
    data = request_bytes("POST", p.origin.url("/ok.bin"), body=BODY)
    with Client(p.daemon.port) as c:
        c.send(data[:len(data) // 2])


def http_client_gone_while_origin_holds(p):
    c = Client(p.daemon.port)
    p.served_by_origin("/held.bin",
                       lambda: c.send(request_bytes("GET", p.origin.url("/held.bin"))))
    c.close()


def http_origin_cuts_body(p):
    with Client(p.daemon.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", p.origin.url("/cut.bin")))
        c.read_to_close()


def http_origin_refuses(p):
    resp = p.daemon.request(request_bytes("GET", "http://127.0.0.1:%d/x" % free_port()))
    assert resp.status >= 500


def http_tunnel_gone(p):
    with Client(p.daemon.port, timeout=WAIT) as c:
        c.send(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % p.origin.port)
        head = c.stream.read_head()
        assert re.match(rb"HTTP/1\.[01] 200 ", head), head
        p.served_by_origin("/held.bin", lambda: c.send(request_bytes("GET", "/held.bin")))


def http_over_max_connections(p):
    """Two keep-alive clients take both connections (one refused while the sessions of
    the round before still end tries again); every further client gets the 503."""
    held = []
    try:
        while len(held) < 2:
            c = Client(p.daemon.port, timeout=WAIT)
            c.send(request_bytes("GET", p.origin.url("/ok.bin")))
            if c.response().status == 200:
                held.append(c)
            else:
                c.close()
        for _ in range(4):
            with Client(p.daemon.port, timeout=WAIT) as c:
                assert c.read_to_close().startswith(b"HTTP/1.0 503 ")
    finally:
        for c in held:
            c.close()
    # Service resumes once the held sessions have ended.
    wait_until(lambda: p.daemon.request(request_bytes(
        "GET", p.origin.url("/ok.bin"))).status == 200, "service after the overload")


def descriptors_exhausted(p):
    """More idle clients than the daemon has descriptors for: those it cannot accept
    wait in the backlog until ClientTimeout ends the others; meanwhile the daemon waits
    instead of spinning on the failing accept."""
    clients = [Client(p.daemon.port, timeout=WAIT) for _ in range(60)]
    for c in clients:
        c.send(b"GET ")
    start, ticks = time.monotonic(), cpu_ticks(p.daemon.proc.pid)
    for c in clients:
        c.read_to_close()
        c.close()
    busy = (cpu_ticks(p.daemon.proc.pid) - ticks) / os.sysconf("SC_CLK_TCK")
    assert busy < 0.5 * (time.monotonic() - start), "the daemon spun while out of descriptors"


# What sessions that ran out of descriptors log.
OUT_OF_DESCRIPTORS = (r"\(24 \"Too many open files\"\)|^failed to (accept new connection|create|"
                      r"initialize new session)")
TUNNEL = {"AllowHTTPSTunnel": "yes", "CheckHttpsHandshake": "no"}
# name, one round, further options, ERROR lines expected, rounds after the warm-up one
SCENARIOS = [
    ("http-client-gone-in-head", http_client_gone_in_head, {}, None, REPEAT),
    ("http-client-gone-in-upload", http_client_gone_in_upload, {}, None, REPEAT),
    ("http-client-gone-origin-holds", http_client_gone_while_origin_holds, {}, None, REPEAT),
    ("http-origin-cuts-body", http_origin_cuts_body, {}, None, REPEAT),
    ("http-origin-refuses", http_origin_refuses, {}, None, REPEAT),
    ("http-tunnel-gone", http_tunnel_gone, TUNNEL, None, REPEAT),
    ("http-over-max-connections", http_over_max_connections, {"MaxConnections": "2"}, None,
     REPEAT),
    # With more workers than descriptors, so that the pool runs out of them too.
    ("descriptors-exhausted", descriptors_exhausted,
     {"OpenMax": "48", "ClientTimeout": "2", "WorkerPoolSize": "64"}, OUT_OF_DESCRIPTORS, 1),
]
# A scenario's own WorkerPoolSize sizes the pool in the pool's mode.
MODES = [("threads", {}), ("pool", {"WorkerPoolSize": "4"})]


def error_paths(scenarios):
    """Parametrizes a test over scenarios (a table as SCENARIOS) in every mode."""
    def decorate(test):
        test = pytest.mark.parametrize("action,options,errors,rounds",
                                       [s[1:] for s in scenarios],
                                       ids=[s[0] for s in scenarios])(test)
        return pytest.mark.parametrize("mode", [m[1] for m in MODES],
                                       ids=[m[0] for m in MODES])(test)
    return decorate


def leaves_nothing_behind(e2e, action, options, errors, rounds, mode):
    """Runs a scenario of a table in a mode and checks the counts against the baseline."""
    if errors:
        e2e.expect_error(errors)
    opts = dict(mode, **options) if mode else dict(options)
    if not mode:
        # Thread per connection even where the run adds a pool to every scenario.
        opts["WorkerPoolSize"] = None
    p = Peers(e2e, opts)
    if mode:
        # The pool's workers start after the daemon reports readiness; they stay.
        workers = 1 + int(opts["WorkerPoolSize"])
        wait_until(lambda: counts(p.daemon)["threads"] >= workers, "the pool's workers")
    idle = counts(p.daemon)
    # Warm-up: a round of the error path, then normal service (which opens the scanner
    # connections that the error path dropped).
    p.all_ok()
    action(p)
    p.all_ok()
    # The baseline: the warm-up's sessions have ended (in the worker pool their threads
    # stay, but not their files). The first held download starts the progress sweeper,
    # which stays.
    threads = idle["threads"] + ("ProgressHost" in options)
    baseline = wait_counts(p.daemon, dict(counts(p.daemon), threads=threads,
                                          files=idle["files"]),
                           RSS_SLACK_KIB, "the warm-up's sessions to end")
    baseline["threads"] = threads
    for _ in range(rounds):
        action(p)
    wait_counts(p.daemon, baseline, RSS_SLACK_KIB, "the counts to return to the baseline")
    p.all_ok()
    wait_counts(p.daemon, baseline, RSS_SLACK_KIB, "the counts after normal service")


@error_paths(SCENARIOS)
def test_error_path_leaves_nothing_behind(e2e, action, options, errors, rounds, mode):
    leaves_nothing_behind(e2e, action, options, errors, rounds, mode)
