# A reload that changes what the daemon's connections to the scanning service are set up
# with: a new ScannerListenAddress, new scan settings (BlockExtensions) or a new
# ScanTimeout. Every scan after the reload follows it, over HTTP, ICAP and the FTP proxy,
# in a session begun before the reload as in a new one, on pooled connections as on a
# session's own; no connection stays open to the service given up, and the ICAP service
# tag names the versions of the new one.
import os
import threading
import time

import pytest

from harness import (WAIT, Client, Scanner, eicar, ftp_origin, icap_request, pattern_bytes,
                     read_text, recv_until_closed, request_bytes, response_bytes, wait_until)
from test_ftp_proxy import login
from test_ftp_proxy_release import passive_data
from test_icap import get_head, icap_uri, ok_head
from test_reload import reload, wait_reload

BODY = pattern_bytes(20000, seed=33)
PROTOCOLS = ["http", "icap", "ftp"]
# The pattern BlockExtensions "exe" gives the scanning service.
EXE_PATTERN = r"/\.exe$/i"


def serve(e2e, protocol, files):
    """Serves files (name: bytes) from an HTTP origin and, for the FTP proxy, from an FTP
    origin's pub/; returns both (the FTP one None for the other protocols)."""
    origin = e2e.origin()
    ftp = ftp_origin(e2e) if protocol == "ftp" else None
    for name, data in files.items():
        origin.serve("/" + name, data)
        if ftp:
            with open(os.path.join(ftp.root, "pub", name), "wb") as f:
                f.write(data)
    return origin, ftp


class Session:
    """One client session of protocol that stays open across reloads."""

    def __init__(self, daemon, origin, ftp, protocol):
        self.protocol = protocol
        self.origin, self.ftp = origin, ftp
        if protocol == "http":
            self.conn = Client(daemon.port, timeout=WAIT)
        elif protocol == "icap":
            self.conn = daemon.icap()
            self.uri = icap_uri(daemon)
        else:
            self.conn = daemon.ftp()
            login(self.conn, ftp)
            assert self.conn.command("TYPE I")[-1].startswith("200")

    def fetch(self, name, body):
        """(delivered unchanged, what came back) for name, whose body is body."""
        if self.protocol == "http":
            self.conn.send(request_bytes("GET", self.origin.url("/" + name)))
            r = self.conn.response()
            return r.status == 200 and r.body == body, r.start_line
        if self.protocol == "icap":
            self.conn.send(icap_request("RESPMOD", self.uri,
                                        req_head=get_head("http://h/" + name),
                                        res_head=ok_head(), body=body))
            a = self.conn.answer()
            return a.status == 204 or (a.status == 200 and a.body == body), a.status_line
        data = passive_data(self.conn)
        self.conn.send(("RETR pub/%s\r\n" % name).encode())
        got = recv_until_closed(data, reset_ends=True)
        data.close()
        lines = []
        while True:
            reply = self.conn.reply()
            lines += reply
            if not reply or not reply[-1].startswith("1"):
                break
        final = lines[-1] if lines else "<closed>"
        return final.startswith("226") and got == body, final

    def close(self):
        self.conn.close()


def open_connections(scanner):
    """The stand-in's connections that have not ended."""
    opened, closed = set(), set()
    for line in read_text(scanner.log_path).splitlines():
        conn, _, text = line.partition("\t")
        if text == "#connect":
            opened.add(conn)
        elif text == "#close":
            closed.add(conn)
    return opened - closed


def second_scanner(e2e, *args):
    """Another stand-in scanning service on a socket of its own; the sweep stops it."""
    directory = os.path.join(e2e.directory, "second")
    os.mkdir(directory)
    scanner = Scanner(directory, args)
    scanner.name = "second scanner stand-in"
    e2e.standins.append(scanner)
    return scanner


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("pool", ["3", "0"])
def test_every_scan_after_a_reload_goes_to_the_new_scanner_address(e2e, pool, protocol):
    # Before, the pooled connections stayed with the old service (and a session begun
    # before the reload opened its own connections there too), so every body went on
    # being judged by a service the operator had replaced.
    origin, ftp = serve(e2e, protocol, {"before.bin": BODY, "kept.bin": BODY,
                                        "fresh.bin": BODY, "eicar.com": eicar()})
    daemon = e2e.start(ICAPPort="free", FTPPort="free", ScannerPoolSize=pool)
    old = e2e.scanner
    kept = Session(daemon, origin, ftp, protocol)
    assert kept.fetch("before.bin", BODY)[0]
    scanned_by_old = len(old.scanned())
    assert scanned_by_old >= 1

    new = second_scanner(e2e, "--engine", "9.8.7.6", "--signatures", "5.4.3.2")
    reload(daemon, ScannerListenAddress=new.socket_path)
    wait_reload(daemon)
    # The ICAP service tag names the versions of the service that scans now, before any
    # scan has gone to it.
    with daemon.icap() as c:
        c.send(icap_request("OPTIONS", icap_uri(daemon)))
        assert c.answer().header("ISTag").endswith('-09080706-05040302"')
    fresh = Session(daemon, origin, ftp, protocol)
    for session, name, body in ((kept, "kept.bin", BODY), (fresh, "fresh.bin", BODY)):
        delivered, outcome = session.fetch(name, body)
        assert delivered, outcome
    delivered, outcome = kept.fetch("eicar.com", eicar())
    assert not delivered, "an infected body passed: %s" % (outcome,)
    kept.close()
    fresh.close()

    assert len(old.scanned()) == scanned_by_old, old.scanned()
    assert len(new.scanned()) == 3, new.scanned()
    # Nothing of the daemon stays with the service it gave up.
    wait_until(lambda: not open_connections(old), "every connection to the old service closed")


def match_settings_at_scans(scanner, after):
    """For every SCAN or MATCH line of the stand-in's log past line number after: the
    MATCH_BLACK patterns set on its connection since the last "MATCH_ORDER clear"."""
    black, found = {}, []
    for number, line in enumerate(read_text(scanner.log_path).splitlines()):
        conn, _, text = line.partition("\t")
        if text == "SET MATCH_ORDER clear":
            black[conn] = []
        elif text.startswith("SET MATCH_BLACK "):
            black.setdefault(conn, []).append(text[len("SET MATCH_BLACK "):])
        elif text.startswith(("SCAN ", "MATCH ")) and number >= after:
            found.append((text, list(black.get(conn, []))))
    return found


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_scan_settings_of_a_reload_reach_every_connection_used_after_it(e2e, protocol):
    # Before, a pooled connection kept the settings it was opened with: blocked
    # extensions added by a reload were never sent to it, so its scans went on without
    # them until the daemon was restarted.
    origin, ftp = serve(e2e, protocol, {"a.bin": BODY, "b.bin": BODY, "c.bin": BODY})
    daemon = e2e.start(ICAPPort="free", FTPPort="free", ScannerPoolSize="2")
    kept = Session(daemon, origin, ftp, protocol)
    assert kept.fetch("a.bin", BODY)[0]
    assert all(EXE_PATTERN not in black
               for _, black in match_settings_at_scans(e2e.scanner, 0))

    mark = len(read_text(e2e.scanner.log_path).splitlines())
    reload(daemon, BlockExtensions="exe")
    wait_reload(daemon)
    fresh = Session(daemon, origin, ftp, protocol)
    assert kept.fetch("b.bin", BODY)[0]
    assert fresh.fetch("c.bin", BODY)[0]
    kept.close()
    fresh.close()
    scans = match_settings_at_scans(e2e.scanner, mark)
    assert len(scans) >= 2, scans
    assert all(EXE_PATTERN in black for _, black in scans), scans


SILENT_SCRIPT = """\
scan *.silent
  silence
end
"""


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_session_begun_before_a_reload_scans_within_its_new_scan_timeout(e2e, protocol):
    # Before, a session kept the ScanTimeout of its start: a client that holds its
    # connection (as an ICAP client does for hours) waited out the old, long one.
    e2e.scanner_script(SILENT_SCRIPT, "silent.script")
    e2e.expect_error(r"^failed to (scan|process ICAP respmod request$)")
    origin, ftp = serve(e2e, protocol, {"a.bin": BODY, "b.silent": BODY})
    daemon = e2e.start(ICAPPort="free", FTPPort="free", ScannerPoolSize="1",
                       ScanTimeout="600", ClientTimeout="600")
    kept = Session(daemon, origin, ftp, protocol)
    assert kept.fetch("a.bin", BODY)[0]
    reload(daemon, ScanTimeout="3")
    wait_reload(daemon)
    started = time.monotonic()
    delivered, outcome = kept.fetch("b.silent", BODY)
    took = time.monotonic() - started
    kept.close()
    assert not delivered, "a body passed unscanned: %s" % (outcome,)
    # ScanTimeout and what a loaded machine and the sanitizers may add to it.
    assert took < 3 + 8, "the scan error took %.1f s" % took
    assert daemon.log_matching(r"^scan timed out while scanning file \S*b\.silent ", "WARNING")


# A service that takes seconds to set up each connection.
SLOW_SETUP_SCRIPT = """\
set SCAN_MODE*
  sleep 4000
  answer
end
"""


def test_scans_go_on_while_a_reload_opens_new_pooled_connections(e2e):
    # Before, the pool was locked while a reload opened and set up its new connections:
    # with a service slow to set them up, a body that came in meanwhile waited for all of
    # them (here about half a minute) before its scan could take a pooled connection,
    # whatever its ScanTimeout.
    e2e.scanner_script(SLOW_SETUP_SCRIPT, "slow-setup.script")
    go = threading.Event()
    answer = response_bytes(BODY)

    def late_end(conn, req):
        conn.send(answer[:-100])
        conn.hold(go)
        conn.send(answer[-100:])
        return True
    origin = e2e.origin({"/b.bin": late_end})
    daemon = e2e.start(ScannerPoolSize="1")

    def connects():
        return read_text(e2e.scanner.log_path).count("\t#connect\n")
    with Client(daemon.port, timeout=WAIT) as client:
        # The request is rated and forwarded before the reload; its body ends during it.
        client.send(request_bytes("GET", origin.url("/b.bin")))
        wait_until(lambda: origin.requests_for("/b.bin"), "the request at the origin")
        before = connects()
        reload(daemon, ScannerPoolSize="8")
        wait_until(lambda: connects() > before, "the reload to open a new pooled connection")
        started = time.monotonic()
        go.set()
        r = client.response()
        took = time.monotonic() - started
    assert r.status == 200 and r.body == BODY, r.start_line
    # The scan takes the pooled connection already there; the bound is generous for a
    # loaded machine.
    assert took < 12, "the scan waited %.1f s for the new connections" % took
    wait_reload(daemon)
    assert connects() == before + 7
