# A hostile scanning service, over HTTP, ICAP and the FTP proxy, and the peers and checks
# its scenarios share (test_scanner_hostile_replies.py and
# test_scanner_hostile_connections.py import them). Here: replies that never end or never
# come (a reply trickled a byte at a time without its line feed, a line without end,
# replies that never end, silence, progress without end). Each body ends as a scan error
# (never passed as clean) within ScanTimeout and a small margin; the scan slot is free
# again (the next body is served on the one pooled connection) and no thread or
# descriptor is left behind.
import os
import time

import pytest

from harness import (WAIT, Client, eicar, ftp_origin, icap_request, pattern_bytes,
                     recv_until_closed, request_bytes)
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

# Hostile modes whose scan must fail: replies that never end or never come, and replies
# that are cut short or not understood.
ENDLESS = ["trickle", "endless-line", "flood", "silent", "progress"]
MALFORMED = ["cut", "no-code", "unknown-code", "unknown-code-late"]
FAILING = ENDLESS + MALFORMED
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
            got = recv_until_closed(data, reset_ends=True)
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


def fails_the_scan_within_scan_timeout(e2e, mode, protocol):
    """A body the service answers in mode ends as a scan error within ScanTimeout and
    leaves the slot free and nothing behind."""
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


# The daemon's word that it could not reach the service, that it tries again, and that
# it has given up on it.
SERVICE_AWAY = r"^unable to open connection to morvex daemon \(-?\d+\) \("
SERVICE_RETRY = r"^unable to open connection to morvex daemon \(-?\d+\), retry \.\.\.$"
SERVICE_GAVE_UP = r"^failed to open connection to morvex daemon "
SESSION_END = {"http": r"^finished session with id ", "icap": r"^finished ICAP session with id ",
               "ftp": r"^finished FTP session with id "}


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("mode", ENDLESS)
def test_a_hostile_service_fails_the_scan_within_scan_timeout(e2e, mode, protocol):
    fails_the_scan_within_scan_timeout(e2e, mode, protocol)
