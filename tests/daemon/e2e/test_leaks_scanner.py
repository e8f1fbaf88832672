# Scanning services that misbehave, hang, die or report progress while the client
# leaves leave nothing behind (the table and its checks: test_leaks.py).
import re
import signal

import test_leaks as leaks
from harness import (BULK_WAIT, WAIT, Client, Scanner, icap_request, read_text, request_bytes,
                     wait_until)
from test_ftp_proxy import login
from test_ftp_proxy_release import passive_data
from test_icap import get_head, icap_uri, ok_head
from test_leaks import BODY, REPEAT, SCAN_FAILED


def http_scanner_misbehaves(p):
    for name in ("f.silent", "f.drop", "f.junk", "f.half"):
        with Client(p.daemon.port, timeout=WAIT) as c:
            c.send(request_bytes("GET", p.origin.url("/" + name)))
            c.read_to_close()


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
    # The daemon gives the stopped service up once the scan's ScanTimeout has passed.
    p.e2e.scanner.proc.send_signal(signal.SIGSTOP)
    try:
        with Client(p.daemon.port, timeout=BULK_WAIT) as c:
            c.send(request_bytes("GET", p.origin.url("/ok.bin")))
            assert c.response().status == 500
    finally:
        p.e2e.scanner.proc.send_signal(signal.SIGCONT)


SCANNER_GONE = SCAN_FAILED + r"|^failed to open connection to morvex daemon "
SCENARIOS = [
    ("http-scanner-misbehaves", http_scanner_misbehaves, {}, SCAN_FAILED, 2),
    ("client-gone-while-scanner-progresses", client_gone_while_scanner_progresses,
     {"ScanTimeout": "3600"}, SCAN_FAILED, 1),
    ("scanner-killed", scanner_killed, {}, None, REPEAT),
    ("scanner-frozen", scanner_frozen, {}, SCANNER_GONE, 1),
]


@leaks.error_paths(SCENARIOS)
def test_error_path_leaves_nothing_behind(e2e, action, options, errors, rounds, mode):
    leaks.leaves_nothing_behind(e2e, action, options, errors, rounds, mode)
