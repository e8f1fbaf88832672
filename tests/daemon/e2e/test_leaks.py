# Hostile and failing peers of every protocol leave nothing behind. Each class of error
# path runs once to warm up what the daemon keeps for later (the progress sweeper, pooled
# body directories, scanner connections made anew), then several times more; afterwards
# the daemon's descriptors, threads, child processes and files in TemporaryDir are back
# at the baseline, its memory has settled, and it still serves HTTP, ICAP and FTP. Every
# class runs with a thread per connection and with the worker pool.
import os
import re
import signal
import time

import pytest

from harness import (BULK_WAIT, WAIT, Client, Scanner, free_port, ftp_origin, icap_request,
                     pattern_bytes, read_text, request_bytes, timed_reply, wait_until)
from test_ftp_proxy import GREETING, login, login_user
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
        script = os.path.join(e2e.directory, "hostile.script")
        with open(script, "w") as f:
            f.write(SCANNER_SCRIPT)
        e2e.scanner_args = ["--script", script]
        for path in ("/ok.bin", "/f.silent", "/f.drop", "/f.junk", "/f.half", "/f.busy"):
            self.origin.serve(path, BODY)
        self.origin.route("/held.bin", held_origin)
        self.origin.route("/cut.bin", cut_origin)
        self.origin.route("/drip.bin", timed_reply(BODY, pieces=8, interval=0.5))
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


# ---- one round of each error path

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


def http_scanner_misbehaves(p):
    for name in ("f.silent", "f.drop", "f.junk", "f.half"):
        with Client(p.daemon.port, timeout=WAIT) as c:
            c.send(request_bytes("GET", p.origin.url("/" + name)))
            c.read_to_close()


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


def progress_not_followed(p):
    """A download held behind progress redirects whose client never comes back."""
    with Client(p.daemon.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", p.origin.url("/drip.bin")))
        assert c.response().status == 302


def progress_followed_then_gone(p):
    with Client(p.daemon.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", p.origin.url("/drip.bin")))
        location = c.response().header("Location")
    with Client(p.daemon.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", location))


def icap_client_gone_in_request(p):
    data = icap_request("RESPMOD", icap_uri(p.daemon), req_head=get_head(),
                        res_head=ok_head(), body=BODY, chunk=4096)
    for cut in (20, 200, len(data) // 2):
        with p.daemon.icap() as c:
            c.send(data[:cut])


def icap_scanner_misbehaves(p):
    for name in ("f.silent", "f.drop", "f.junk"):
        with p.daemon.icap() as c:
            c.send(icap_request("RESPMOD", icap_uri(p.daemon),
                                req_head=get_head("http://h/" + name), res_head=ok_head(),
                                body=BODY))
            c.read_to_close()


def icap_client_gone_in_scan(p):
    n = len(p.e2e.scanner.scanned())
    with p.daemon.icap() as c:
        c.send(icap_request("RESPMOD", icap_uri(p.daemon), req_head=get_head("http://h/g.silent"),
                            res_head=ok_head(), body=BODY))
        wait_until(lambda: len(p.e2e.scanner.scanned()) > n, "the scan")


def ftp_client_gone_at_each_step(p):
    user = "USER anonymous@127.0.0.1:%d" % p.ftp.port
    for commands in ([], [user], [user, "PASS a@b"], [user, "PASS a@b", "TYPE I", "PASV"],
                     ["USER anonymous@127.0.0.1:%d" % free_port()]):
        ctl = p.daemon.ftp()
        ctl.reply()
        for command in commands:
            ctl.command(command)
        ctl.close()


def ftp_client_gone_in_transfer(p):
    for name, connect in (("ok.bin", True), ("f.silent", True), ("f.drop", True),
                          ("ok.bin", False)):
        ctl = p.daemon.ftp()
        login(ctl, p.ftp)
        ctl.command("TYPE I")
        if connect:
            data = passive_data(ctl)
            ctl.send(("RETR pub/%s\r\n" % name).encode())
            ctl.line()
            data.close()
        else:
            assert ctl.command("PASV")[0].startswith("227")
            ctl.send(("RETR pub/%s\r\n" % name).encode())
        ctl.close()


def scan_ended_when_client_leaves(p, start, leave):
    """start() begins a request whose body the service scans with progress lines for
    minutes; once the scan runs, leave() closes the client. The scan must end at once
    (aborted or its service connection dropped), not when the progress ends."""
    n = len(p.e2e.scanner.scanned())
    start()
    wait_until(lambda: len(p.e2e.scanner.scanned()) > n, "the scan")
    log = read_text(p.e2e.scanner.log_path)
    scan = list(re.finditer(r"(?m)^(\d+)\tSCAN \S+\.busy$", log))[-1]
    leave()
    ended = re.compile(r"(?m)^%s\t(SCAN_ABORT|#close)$" % scan.group(1))
    wait_until(lambda: ended.search(read_text(p.e2e.scanner.log_path), scan.end()),
               "the scan to end")


def client_gone_while_scanner_progresses(p):
    http = Client(p.daemon.port)
    scan_ended_when_client_leaves(
        p, lambda: http.send(request_bytes("GET", p.origin.url("/f.busy"))), http.close)
    icap = p.daemon.icap()
    scan_ended_when_client_leaves(
        p, lambda: icap.send(icap_request("RESPMOD", icap_uri(p.daemon),
                                          req_head=get_head("http://h/f.busy"),
                                          res_head=ok_head(), body=BODY)), icap.close)
    ctl = p.daemon.ftp()
    login(ctl, p.ftp)
    ctl.command("TYPE I")
    data = passive_data(ctl)

    def leave():
        data.close()
        ctl.close()
    scan_ended_when_client_leaves(p, lambda: ctl.send(b"RETR pub/f.busy\r\n"), leave)


def scanner_killed(p):
    old = p.e2e.scanner
    old.proc.kill()
    old.stop()
    p.e2e.scanner = Scanner(p.e2e.directory, p.e2e.scanner_args)
    p.http_ok()


def scanner_frozen(p):
    # The daemon gives the stopped service up after its bounded retries (about a minute).
    p.e2e.scanner.proc.send_signal(signal.SIGSTOP)
    try:
        with Client(p.daemon.port, timeout=BULK_WAIT) as c:
            c.send(request_bytes("GET", p.origin.url("/ok.bin")))
            assert c.response().status == 500
    finally:
        p.e2e.scanner.proc.send_signal(signal.SIGCONT)


# What sessions that ran out of descriptors log.
OUT_OF_DESCRIPTORS = (r"\(24 \"Too many open files\"\)|^failed to (accept new connection|create|"
                      r"initialize new session)")
TUNNEL = {"AllowHTTPSTunnel": "yes", "CheckHttpsHandshake": "no"}
# Only the held download goes behind progress redirects, so that the checks between
# rounds get their file whatever the machine's load makes of its time.
PROGRESS = {"ProgressHost": "80", "ProgressHoldTime": "2",
            "acl": "acl progress set RedirectInterval 1\nacl drip dsturi_regexp /drip\\.bin$\n"
                   "http_access allow progress drip\n"}
SCANNER_GONE = SCAN_FAILED + r"|^failed to open connection to morvex daemon "
# name, one round, further options, ERROR lines expected, rounds after the warm-up one
SCENARIOS = [
    ("http-client-gone-in-head", http_client_gone_in_head, {}, None, REPEAT),
    ("http-client-gone-in-upload", http_client_gone_in_upload, {}, None, REPEAT),
    ("http-client-gone-origin-holds", http_client_gone_while_origin_holds, {}, None, REPEAT),
    ("http-origin-cuts-body", http_origin_cuts_body, {}, None, REPEAT),
    ("http-origin-refuses", http_origin_refuses, {}, None, REPEAT),
    ("http-tunnel-gone", http_tunnel_gone, TUNNEL, None, REPEAT),
    ("http-scanner-misbehaves", http_scanner_misbehaves, {}, SCAN_FAILED, 2),
    ("http-over-max-connections", http_over_max_connections, {"MaxConnections": "2"}, None,
     REPEAT),
    ("descriptors-exhausted", descriptors_exhausted, {"OpenMax": "48", "ClientTimeout": "2"},
     OUT_OF_DESCRIPTORS, 1),
    ("progress-not-followed", progress_not_followed, PROGRESS, None, REPEAT),
    ("progress-followed-then-gone", progress_followed_then_gone, PROGRESS, None, REPEAT),
    ("icap-client-gone-in-request", icap_client_gone_in_request, {}, None, REPEAT),
    ("icap-scanner-misbehaves", icap_scanner_misbehaves, {}, SCAN_FAILED, 2),
    ("icap-client-gone-in-scan", icap_client_gone_in_scan, {"ScanTimeout": "300"}, SCAN_FAILED,
     REPEAT),
    ("ftp-client-gone-at-each-step", ftp_client_gone_at_each_step, {}, None, REPEAT),
    ("ftp-client-gone-in-transfer", ftp_client_gone_in_transfer, {}, SCAN_FAILED, REPEAT),
    ("client-gone-while-scanner-progresses", client_gone_while_scanner_progresses,
     {"ScanTimeout": "3600"}, SCAN_FAILED, 1),
    ("scanner-killed", scanner_killed, {}, None, REPEAT),
    ("scanner-frozen", scanner_frozen, {}, SCANNER_GONE, 1),
]
MODES = [("threads", {}), ("pool", {"WorkerPoolSize": "4"})]


@pytest.mark.parametrize("mode", [m[1] for m in MODES], ids=[m[0] for m in MODES])
@pytest.mark.parametrize("action,options,errors,rounds", [s[1:] for s in SCENARIOS],
                         ids=[s[0] for s in SCENARIOS])
def test_error_path_leaves_nothing_behind(e2e, action, options, errors, rounds, mode):
    if errors:
        e2e.expect_error(errors)
    p = Peers(e2e, dict(options, **mode))
    if mode:
        # The pool's workers start after the daemon reports readiness; they stay.
        workers = 1 + int(mode["WorkerPoolSize"])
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
