# Load with reloads and a scanner restart: 32 keep-alive connections download 1 KiB and
# 5 MiB bodies through the proxy while SIGHUP arrives every 0.2 s and the scanning
# service is killed and started again once. The daemon retries an unreachable service
# (for about 14 s) and repeats a scan the service's end cut off, so with the service back
# within that time every request is answered with its own body: nothing is lost, mixed
# up or answered with an error page, and the sweep finds the daemon clean. Only a
# service that stays away past the retries gives the scan error page (500).
import signal
import threading
import time

from harness import (BULK_WAIT, Client, HarnessError, Scanner, digest, pattern_bytes,
                     request_bytes, wait_until)

CONNECTIONS = 32
REQUESTS_PER_CONNECTION = 5  # one 5 MiB body and four 1 KiB bodies each
SMALL = pattern_bytes(1024, seed=11)
BIG = pattern_bytes(5 * 1024 * 1024, seed=12)
HUP_INTERVAL = 0.2
RELOADED = r"reconfiguration of Ormak Palisar \S+ successful"
# The daemon's word that it found the service gone and tries again.
SCANNER_AWAY = r"unable to open connection to morvex daemon"
# ... and that it has given up.
SCANNER_GAVE_UP = r"failed to open connection to morvex daemon"


def body_for(kind, number):
    """The body of request number: the kind's pattern led by the number, so that an
    answer given to the wrong request is told apart."""
    base = BIG if kind == "big" else SMALL
    tag = b"%016d" % number
    return tag + base[len(tag):]


def origin_handler(kind):
    def handler(conn, req):
        number = int(req.target.rsplit("n=", 1)[1])
        body = body_for(kind, number)
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                  b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        return True
    return handler


def plan():
    """(connection, [(number, kind)]) for every connection; the big body comes at a
    different place on each."""
    out = []
    number = 0
    for c in range(CONNECTIONS):
        reqs = []
        for i in range(REQUESTS_PER_CONNECTION):
            reqs.append((number, "big" if i == c % REQUESTS_PER_CONNECTION else "small"))
            number += 1
        out.append(reqs)
    return out


class Load:
    """The client connections, each in its own thread, recording every answer."""

    def __init__(self, palisar, origin, work):
        self.palisar = palisar
        self.origin = origin
        self.work = work
        self.answers = {}  # number -> (status, digest of the body) or the failure text
        self.done = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._run, args=(reqs,), daemon=True)
                        for reqs in work]

    def start(self):
        for t in self.threads:
            t.start()

    def join(self):
        deadline = time.monotonic() + BULK_WAIT
        for t in self.threads:
            t.join(max(0.0, deadline - time.monotonic()))
        return not any(t.is_alive() for t in self.threads)

    def _record(self, number, answer):
        with self.lock:
            self.answers[number] = answer
            self.done += 1

    def _run(self, reqs):
        try:
            with Client(self.palisar.port) as c:
                for number, kind in reqs:
                    c.send(request_bytes("GET", self.origin.url("/%s?n=%d" % (kind, number))))
                    resp = c.response()
                    self._record(number, (resp.status, digest(resp.body)))
        except (HarnessError, OSError) as e:
            for number, _ in reqs:
                with self.lock:
                    if number not in self.answers:
                        self.answers[number] = "failed: %s" % e


def test_reloads_and_a_scanner_restart_under_load_lose_nothing(e2e):
    origin = e2e.origin({"/small": origin_handler("small"), "/big": origin_handler("big")})
    palisar = e2e.start(ScannerPoolSize="8")
    work = plan()
    total = CONNECTIONS * REQUESTS_PER_CONNECTION

    stop_hup = threading.Event()
    hups = []

    def reload_loop():
        while not stop_hup.wait(HUP_INTERVAL):
            palisar.proc.send_signal(signal.SIGHUP)
            hups.append(time.monotonic())

    reloader = threading.Thread(target=reload_loop, daemon=True)
    load = Load(palisar, origin, work)
    reloader.start()
    try:
        load.start()
        # Once a third of the answers are in, the scanning service dies without a word
        # and comes back on the same socket as soon as the daemon has found it gone,
        # well inside the time the daemon keeps retrying.
        wait_until(lambda: load.done >= total // 3, "a third of the answers", BULK_WAIT)
        old = e2e.scanner
        old.proc.kill()
        old.stop()
        palisar.wait_log(SCANNER_AWAY, "INFO")
        e2e.scanner = Scanner(e2e.directory, e2e.scanner_args)
        assert load.join(), "client connections still running after %d s" % BULK_WAIT
    finally:
        stop_hup.set()
        reloader.join(BULK_WAIT)

    expected = {number: (200, digest(body_for(kind, number)))
                for reqs in work for number, kind in reqs}
    wrong = {n: load.answers.get(n) for n in expected if load.answers.get(n) != expected[n]}
    assert not wrong, "%d of %d requests answered wrongly or not at all: %s" % (
        len(wrong), total, sorted(wrong.items())[:10])
    # Each request reached the origin once.
    numbers = sorted(int(r.target.rsplit("n=", 1)[1]) for r in origin.requests)
    assert numbers == list(range(total))
    # The reloads went on during the whole load, and each one that ran succeeded.
    assert len(hups) >= 5
    assert palisar.log_matching(RELOADED, "INFO")
    assert not palisar.log_matching(r"reconfigure: could not")
    # The new service instance scanned what came after the restart.
    assert e2e.scanner.scanned()


def test_a_scanner_gone_for_good_gives_the_scan_error_page(e2e):
    # The daemon retries the service for a while, then answers the download with its
    # scan error page; the body never reaches the client.
    origin = e2e.origin({"/small": origin_handler("small")})
    palisar = e2e.start()
    with palisar.connect() as c:
        c.send(request_bytes("GET", origin.url("/small?n=1")))
        assert c.response().body == body_for("small", 1)
    old = e2e.scanner
    old.proc.kill()
    old.stop()
    for pattern in (SCANNER_GAVE_UP, r"^failed to scan HTTP response body$",
                    r"^failed to scan response: http://127\.0\.0\.1:\d+/small\?n=2$"):
        e2e.expect_error(pattern)
    raw = palisar.exchange_raw(request_bytes("GET", origin.url("/small?n=2")))
    head, _, page = raw.partition(b"\r\n\r\n")
    assert head.split(b"\r\n")[0] == b"HTTP/1.0 500 Internal Server Error", raw[:300]
    assert b"Error while scanning response." in page
    assert body_for("small", 2)[16:64] not in raw
    assert palisar.log_matching(SCANNER_GAVE_UP, "ERROR")
    # A service that is back serves the next download.
    e2e.scanner = Scanner(e2e.directory, e2e.scanner_args)
    with palisar.connect() as c:
        c.send(request_bytes("GET", origin.url("/small?n=3")))
        assert c.response().body == body_for("small", 3)
