# A hostile scanning service, over HTTP, ICAP and the FTP proxy: a reply trickled a byte
# at a time without its line feed, a line without end, replies that never end, silence,
# a reply cut short by a hang-up, answers without a code or with an unknown one (the
# rest of which may come only after the next request), a reply nobody asked for, and
# one that drops every connection the daemon makes to repeat a scan. Each body ends as a
# scan error (never passed as clean) within ScanTimeout and a small margin; the scan slot
# is free again (the next body is served on the one pooled connection) and no thread or
# descriptor is left behind. A service that is gone: a client that leaves while the
# daemon waits to reconnect ends that wait. A service that never takes a scan's first
# connection (no greeting, a full listen queue): given up within ScanTimeout.
import os
import socket
import time

import pytest

from harness import (WAIT, Client, Scanner, eicar, ftp_origin, icap_request, pattern_bytes,
                     request_bytes)
from test_ftp_proxy import login
from test_ftp_proxy_release import passive_data
from test_icap import get_head, icap_uri, ok_head
from test_leaks import counts

SCAN_TIMEOUT = 3
# What a loaded machine and the sanitizers may add to ScanTimeout: the read of the last
# line ends a second after the deadline, and a scan cut off is redone on fresh
# connections within what is left of it.
MARGIN = 8
BODY = pattern_bytes(20000, seed=21)

SCRIPT = """\
scan *.trickle
  trickle 100
end
scan *.endless-line
  trickle 400 200 clean, but this line is never ended
end
scan *.flood
  flood 1100000
  silence
end
scan *.silent
  silence
end
scan *.progress
  send 410 1 %p
  sleep 100
  repeat
end
scan *.cut
  raw 200
  drop
end
scan *.no-code
  send clean as far as I can tell
end
scan *.unknown-code
  send 999 what
  send 200
end
scan *.unknown-code-late
  send 999 what
  await-line
  send 200
end
scan *.twice
  send 200%n200
end
"""

# Hostile modes whose scan must fail.
FAILING = ["trickle", "endless-line", "flood", "silent", "progress", "cut", "no-code",
           "unknown-code", "unknown-code-late"]
PROTOCOLS = ["http", "icap", "ftp"]


class Peers:
    """The daemon with its three front ends, an origin and (for the FTP scenarios, the
    only ones that fetch from it) an FTP origin serving f.<mode> for every mode, ok.bin
    and eicar.com; one pooled scanner connection."""

    def __init__(self, e2e, protocol, script=SCRIPT, modes=FAILING + ["twice"], options=()):
        self.e2e = e2e
        script_path = os.path.join(e2e.directory, "hostile.script")
        with open(script_path, "w") as f:
            f.write(script)
        e2e.scanner_args = ["--script", script_path]
        self.origin = e2e.origin()
        self.ftp = ftp_origin(e2e) if protocol == "ftp" else None
        files = {"f." + m: BODY for m in modes}
        files.update({"ok.bin": BODY, "eicar.com": eicar()})
        for name, data in files.items():
            self.origin.serve("/" + name, data)
            if self.ftp:
                with open(os.path.join(self.ftp.root, "pub", name), "wb") as f:
                    f.write(data)
        e2e.expect_error(r"^failed to (scan|process ICAP respmod request$)")
        self.daemon = e2e.start(**dict(dict(ICAPPort="free", FTPPort="free",
                                            ScanTimeout=str(SCAN_TIMEOUT),
                                            ScannerPoolSize="1", ClientTimeout="60"),
                                       **dict(options)))

    def http(self, name):
        """(delivered unchanged, what came back) for a GET of name."""
        with Client(self.daemon.port, timeout=WAIT) as c:
            c.send(request_bytes("GET", self.origin.url("/" + name)))
            resp = c.response()
        return resp.status == 200 and resp.body == self.body_of(name), resp.start_line

    def icap(self, name):
        with self.daemon.icap() as c:
            c.send(icap_request("RESPMOD", icap_uri(self.daemon),
                                req_head=get_head("http://h/" + name), res_head=ok_head(),
                                body=self.body_of(name)))
            a = c.answer()
        # 204 would hand the client the object it already holds.
        return a.status == 204 or (a.status == 200 and a.body == self.body_of(name)), a.status

    def ftp_get(self, name):
        ctl = self.daemon.ftp()
        try:
            login(ctl, self.ftp)
            assert ctl.command("TYPE I")[-1].startswith("200")
            data = passive_data(ctl)
            ctl.send(("RETR pub/%s\r\n" % name).encode())
            got = b""
            while True:
                try:
                    chunk = data.recv(65536)
                except OSError:
                    break
                if not chunk:
                    break
                got += chunk
            data.close()
            lines = []
            while True:
                reply = ctl.reply()
                if not reply:
                    break
                lines += reply
                if not reply[-1][:1] == "1":
                    break
        finally:
            ctl.close()
        final = lines[-1] if lines else "<closed>"
        return final.startswith("226") and got == self.body_of(name), final

    @staticmethod
    def body_of(name):
        return eicar() if name == "eicar.com" else BODY

    def fetch(self, protocol, name):
        return {"http": self.http, "icap": self.icap, "ftp": self.ftp_get}[protocol](name)


def settled(daemon, baseline):
    """Waits until the daemon's threads and descriptors are back at the baseline (one
    descriptor of slack for the pooled scanner connection, reopened when next used)."""
    last = {}

    def back():
        last.update(counts(daemon))
        return last["threads"] <= baseline["threads"] and last["fds"] <= baseline["fds"] + 1
    deadline = time.monotonic() + WAIT
    while not back():
        assert time.monotonic() < deadline, "left behind: %s, baseline %s" % (last, baseline)
        time.sleep(0.05)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("mode", FAILING)
def test_a_hostile_service_fails_the_scan_within_scan_timeout(e2e, mode, protocol):
    p = Peers(e2e, protocol)
    # Warm up: the pooled connection, the body directories and the session threads.
    assert p.fetch(protocol, "ok.bin")[0]
    baseline = counts(p.daemon)

    started = time.monotonic()
    delivered, outcome = p.fetch(protocol, "f." + mode)
    took = time.monotonic() - started
    assert not delivered, "a body passed unscanned: %s" % (outcome,)
    assert took < SCAN_TIMEOUT + MARGIN, "the scan error took %.1f s" % took
    assert p.daemon.log_matching(r"^failed to scan file \S*f\.%s " % mode, "ERROR")
    assert e2e.scanner.scanned(), "the service got no scan"

    # The slot is free: the one pooled connection serves the next body.
    delivered, outcome = p.fetch(protocol, "ok.bin")
    assert delivered, outcome
    settled(p.daemon, baseline)


# After the daemon's first two connections (the version query at start-up and the one
# pooled connection), the service accepts every connection and drops it at once. The
# scan itself is dropped, or answered with a line that fits no request: either way the
# daemon reconnects to repeat it.
RECONNECT_SCRIPT = """\
connect
  count 2
  answer
end
connect
  drop
end
scan *.dropped
  drop
end
scan *.garbage
  send 999 what
end
"""


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("mode", ["dropped", "garbage"])
def test_reconnections_that_keep_failing_end_as_a_scan_time_out_within_scan_timeout(
        e2e, mode, protocol):
    # Before, the waits between the daemon's attempts to reconnect (and each attempt's
    # own time-outs) came on top of ScanTimeout: the download was held for 14 s and more.
    p = Peers(e2e, protocol, script=RECONNECT_SCRIPT, modes=[mode])
    started = time.monotonic()
    delivered, outcome = p.fetch(protocol, "f." + mode)
    took = time.monotonic() - started
    assert not delivered, "a body passed unscanned: %s" % (outcome,)
    assert took < SCAN_TIMEOUT + MARGIN, "the scan error took %.1f s" % took
    # The failure is the scan time-out's, not the give-up on an unreachable service.
    assert p.daemon.log_matching(r"^scan timed out while scanning file \S*f\.%s " % mode,
                                 "WARNING")
    assert p.daemon.log_matching(r"^failed to scan file \S*f\.%s " % mode, "ERROR")
    assert not p.daemon.log_matching(SERVICE_GAVE_UP)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_reply_nobody_asked_for_never_answers_the_next_scan(e2e, protocol):
    """The service answers a clean body twice. The second "200" waits on the pooled
    connection: it must not pass for the verdict of the infected body scanned next. Both
    go out in one write, so the second is there before the next scan (one that came
    only after the next request went out could not be told from its answer)."""
    p = Peers(e2e, protocol)
    assert p.fetch(protocol, "f.twice")[0]
    delivered, outcome = p.fetch(protocol, "eicar.com")
    assert not delivered, "the infected body passed on a stale verdict: %s" % (outcome,)
    assert p.daemon.log_matching(r"Eicar-Test-Signature")
    assert p.fetch(protocol, "ok.bin")[0]


# The daemon's word that it could not reach the service, that it tries again, and that
# it has given up on it.
SERVICE_AWAY = r"^unable to open connection to morvex daemon \(-?\d+\) \("
SERVICE_RETRY = r"^unable to open connection to morvex daemon \(-?\d+\), retry \.\.\.$"
SERVICE_GAVE_UP = r"^failed to open connection to morvex daemon "
SESSION_END = {"http": r"^finished session with id ", "icap": r"^finished ICAP session with id ",
               "ftp": r"^finished FTP session with id "}


def start_fetch(p, protocol, name):
    """Asks for name and leaves the answer unread; the client's connections."""
    if protocol == "http":
        c = Client(p.daemon.port, timeout=WAIT)
        c.send(request_bytes("GET", p.origin.url("/" + name)))
        return [c]
    if protocol == "icap":
        c = p.daemon.icap()
        c.send(icap_request("RESPMOD", icap_uri(p.daemon), req_head=get_head("http://h/" + name),
                            res_head=ok_head(), body=p.body_of(name)))
        return [c]
    ctl = p.daemon.ftp()
    login(ctl, p.ftp)
    data = passive_data(ctl)
    ctl.send(("RETR pub/%s\r\n" % name).encode())
    return [data, ctl]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_client_that_leaves_ends_the_wait_for_a_service_that_is_gone(e2e, protocol):
    # The service stops. A body to scan finds it gone: the daemon tries to reconnect,
    # waiting seconds between the attempts. The client leaves during that wait, which
    # then ends at once (the worker and the scan slot are not held for a client nobody
    # serves any more), without the attempts that were still to come. A service that
    # is back serves the next body.
    p = Peers(e2e, protocol)
    e2e.expect_error(r"^failed to scan|^failed to process ICAP respmod request$")
    assert e2e.scanner.stop() == 0
    conns = start_fetch(p, protocol, "ok.bin")
    p.daemon.wait_log(SERVICE_AWAY, "INFO")
    for c in conns:
        c.close()
    p.daemon.wait_log(SESSION_END[protocol])
    assert not p.daemon.log_matching(SERVICE_GAVE_UP), "the wait outlived its client"
    assert len(p.daemon.log_matching(SERVICE_RETRY)) < 4
    e2e.scanner = Scanner(e2e.directory, e2e.scanner_args)
    delivered, outcome = p.fetch(protocol, "ok.bin")
    assert delivered, outcome


# Services that a scan's first connection meets after a restart: one that accepts and
# never greets, and one that accepts no more while a connection waits in its full listen
# queue (the daemon's connect blocks). Without a pool every scan opens its own.
FIRST_CONNECTION_SERVICES = {
    "never-greets": ["--script", "never-greets.script"],
    "queue-full": ["--accept", "0"],
}


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("service", list(FIRST_CONNECTION_SERVICES))
def test_a_service_that_never_takes_the_first_connection_is_given_up_within_scan_timeout(
        e2e, service, protocol):
    # Before, the connection a scan starts with came before ScanTimeout: five attempts,
    # each waiting seconds for the connect or the greeting, held the download a minute.
    p = Peers(e2e, protocol, modes=[], options={"ScannerPoolSize": "0"})
    e2e.expect_error(SERVICE_GAVE_UP)
    assert e2e.scanner.stop() == 0
    with open(os.path.join(e2e.directory, "never-greets.script"), "w") as f:
        f.write("connect\n  silence\nend\n")
    args = [os.path.join(e2e.directory, a) if a.endswith(".script") else a
            for a in FIRST_CONNECTION_SERVICES[service]]
    e2e.scanner = Scanner(e2e.directory, args)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as waiting:
        if service == "queue-full":
            # The one connection the queue holds; a daemon that came first holds it.
            waiting.setblocking(False)
            try:
                waiting.connect(e2e.scanner.socket_path)
            except BlockingIOError:
                pass
        started = time.monotonic()
        delivered, outcome = p.fetch(protocol, "ok.bin")
        took = time.monotonic() - started
    assert not delivered, "a body passed unscanned: %s" % (outcome,)
    assert took < SCAN_TIMEOUT + MARGIN, "the scan error took %.1f s" % took
    # The result of a service that cannot be reached.
    assert p.daemon.log_matching(SERVICE_GAVE_UP, "ERROR")
    assert p.daemon.log_matching(r"^Connection to morvex daemon failed, please check ",
                                 "WARNING")
    assert not e2e.scanner.scanned()
