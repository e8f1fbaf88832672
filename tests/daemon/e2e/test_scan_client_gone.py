# A client that leaves while its object is being scanned, over HTTP, ICAP and the FTP
# proxy, in the first second of a scan that then ends clean (before the scan's first look
# at the client): nothing reports the object as found clean or delivered, neither a log
# line ("found ok", an access or transfer line with its status) nor a statistics record,
# and the next object is served and recorded as usual. The same for an HTTP client that
# leaves during the scan of the part of its download that trickling would release next.
# An FTP client that aborts a download during its scan (ABOR, its data connection
# closed) reads 426, not 226, and its session goes on.
import os
import re
import threading

import pytest

from harness import (WAIT, Client, ftp_origin, icap_request, pattern_bytes, recv_until_closed,
                     request_bytes, wait_until)
from test_ftp_proxy import login
from test_ftp_proxy_release import passive_data
from test_icap import get_head, icap_uri, ok_head
from test_stats_program import receiver  # noqa: F401 (fixture)
from test_trickle import TRICKLE, held_back_reply, open_request

BODY = pattern_bytes(30000, seed=11)
# The scan of a held object is answered clean after 0.8 s: within the first second, in
# which the daemon does not look at the client yet.
SCRIPT = "scan *.held\n  sleep 800\n  answer\nend\n"
SESSION_END = {"http": r"^connection closed by client$",
               "icap": r"^finished ICAP session with id ",
               "ftp": r"^finished FTP session with id "}
# What would report the held object as clean or delivered: the scan's "found ok", an
# access line of HTTP or ICAP, the FTP transfer line.
REPORTED_CLEAN = re.compile(r"scanned and found ok$|^request from [^ :]+ : |^ICAP request from |"
                            r"^FTP download by ")


class Peers:
    """The daemon (HTTP, ICAP and FTP listeners, one pooled scanner connection, the
    statistics program recording clean requests too), an HTTP origin and an FTP origin
    serving f.held and ok.bin."""

    def __init__(self, e2e, protocol, receiver, **options):  # noqa: F811 (fixture)
        e2e.scanner_script(SCRIPT, "held.script")
        e2e.expect_error(r"^failed to (scan|process ICAP respmod request$)")
        self.e2e = e2e
        self.records = receiver
        self.origin = e2e.origin()
        self.ftp = ftp_origin(e2e) if protocol == "ftp" else None
        for name in ("f.held", "ok.bin"):
            self.origin.serve("/" + name, BODY)
            if self.ftp:
                with open(os.path.join(self.ftp.root, "pub", name), "wb") as f:
                    f.write(BODY)
        self.daemon = e2e.start(ICAPPort="free", FTPPort="free", ScannerPoolSize="1",
                                GuiSupport="yes", DBLogCleanRequests="yes",
                                GuiCertFile=os.path.join(e2e.directory, "gui.pem"), **options)

    def scan_started(self):
        wait_until(lambda: [p for p in self.e2e.scanner.scanned() if p.endswith(".held")],
                   "the scan of the held object")

    def access_records(self):
        return [r for r in self.records() if r.get("event") == 8]

    def http(self, name):
        with Client(self.daemon.port, timeout=WAIT) as c:
            c.send(request_bytes("GET", self.origin.url("/" + name)))
            resp = c.response()
        return resp.status == 200 and resp.body == BODY

    def icap(self, name):
        with self.daemon.icap() as c:
            c.send(icap_request("RESPMOD", icap_uri(self.daemon),
                                req_head=get_head("http://h/" + name), res_head=ok_head(),
                                body=BODY))
            a = c.answer()
        return a.status == 200 and a.body == BODY

    def retr(self, ctl, name):
        """RETR of pub/name on a logged-in control connection: (final reply, data)."""
        data = passive_data(ctl)
        ctl.send(("RETR pub/%s\r\n" % name).encode())
        got = recv_until_closed(data)
        reply = ctl.reply()
        while reply and reply[-1][:1] == "1":
            reply = ctl.reply()
        return reply[-1], got

    def ftp_get(self, name):
        ctl = self.daemon.ftp()
        try:
            login(ctl, self.ftp)
            assert ctl.command("TYPE I")[-1].startswith("200")
            final, got = self.retr(ctl, name)
        finally:
            ctl.close()
        return final.startswith("226") and got == BODY

    def fetch(self, protocol, name):
        return {"http": self.http, "icap": self.icap, "ftp": self.ftp_get}[protocol](name)

    def leave_during_scan(self, protocol):
        """Asks for f.held and leaves as soon as its scan has started."""
        if protocol == "http":
            c = Client(self.daemon.port, timeout=WAIT)
            c.send(request_bytes("GET", self.origin.url("/f.held")))
            conns = [c]
        elif protocol == "icap":
            c = self.daemon.icap()
            c.send(icap_request("RESPMOD", icap_uri(self.daemon),
                                req_head=get_head("http://h/f.held"), res_head=ok_head(),
                                body=BODY))
            conns = [c]
        else:
            ctl = self.daemon.ftp()
            login(ctl, self.ftp)
            assert ctl.command("TYPE I")[-1].startswith("200")
            data = passive_data(ctl)
            ctl.send(b"RETR pub/f.held\r\n")
            conns = [data, ctl]
        self.scan_started()
        for c in conns:
            c.close()

    def reported_clean(self):
        """The log lines so far that report an object as clean or delivered."""
        return [t for _, t in self.daemon.log() if REPORTED_CLEAN.search(t)]

    def next_object_alone_recorded(self, fetch):
        """fetch() serves the next object; its statistics record comes and is the only
        access record (the held object's would have come first)."""
        assert fetch()
        records = wait_until(self.access_records, "the next object's record")
        assert len(records) == 1 and records[0]["f_SO"].endswith("ok.bin"), records


@pytest.mark.parametrize("protocol", ["http", "icap", "ftp"])
def test_a_client_leaving_early_in_a_scan_that_ends_clean_gets_nothing_reported_clean(
        e2e, protocol, receiver):  # noqa: F811 (fixture)
    p = Peers(e2e, protocol, receiver)
    p.leave_during_scan(protocol)
    p.daemon.wait_log(SESSION_END[protocol])
    assert p.reported_clean() == []
    p.next_object_alone_recorded(lambda: p.fetch(protocol, "ok.bin"))
    assert p.daemon.log_matching(r"^scan aborted while scanning file \S*f\.held ", "DEBUG")


def test_a_client_leaving_during_the_scan_of_a_trickled_part_gets_nothing_released(
        e2e, receiver):  # noqa: F811 (fixture)
    p = Peers(e2e, "http", receiver, **TRICKLE)
    seen, held = threading.Event(), threading.Event()
    p.origin.route("/t/f.held", held_back_reply(pattern_bytes(120000, seed=12), seen, held))
    sock, _ = open_request(p.daemon, p.origin.url("/t/f.held"))
    p.scan_started()
    sock.close()
    seen.set()
    p.daemon.wait_log(r"^finished session with id ")
    assert p.reported_clean() == []
    # Nothing of the part went out: the session ended on the client's leaving, not on a
    # failed send.
    assert p.daemon.log_matching(SESSION_END["http"], "DEBUG")
    assert not p.daemon.log_matching(r"^unable to send data on fd ")


def test_an_ftp_client_aborting_a_download_during_its_scan_reads_426_and_goes_on(
        e2e, receiver):  # noqa: F811 (fixture)
    p = Peers(e2e, "ftp", receiver)
    ctl = p.daemon.ftp()
    try:
        login(ctl, p.ftp)
        assert ctl.command("TYPE I")[-1].startswith("200")
        data = passive_data(ctl)
        ctl.send(b"RETR pub/f.held\r\n")
        p.scan_started()
        # The abort as clients make it: the data connection closed, then ABOR.
        data.close()
        ctl.send(b"ABOR\r\n")
        reply = ctl.reply()
        while reply and reply[-1][:1] == "1":
            reply = ctl.reply()
        assert reply and reply[-1].startswith("426 "), reply
        # ABOR gets its own reply, and the session serves the next download.
        assert ctl.reply()[-1][:1] == "2"
        assert p.reported_clean() == []

        def next_download():
            final, got = p.retr(ctl, "ok.bin")
            return final.startswith("226") and got == BODY
        p.next_object_alone_recorded(next_download)
    finally:
        ctl.close()
