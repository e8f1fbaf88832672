# A scanning service that cannot be had (peers and checks: test_scanner_hostile.py). A
# service that is gone: a client that leaves while the daemon waits to reconnect ends
# that wait. A service that never takes a scan's first connection (no greeting, a full
# listen queue): given up within ScanTimeout. Every pooled connection busy: the wait for
# one ends within ScanTimeout too, and as soon as its client leaves.
import os
import socket
import time

import pytest

from harness import WAIT, Client, Scanner, icap_request, request_bytes, wait_until
from test_ftp_proxy import login
from test_ftp_proxy_release import passive_data
from test_icap import get_head, icap_uri, ok_head
from test_reload import reload, wait_reload
from test_scanner_hostile import (MARGIN, PROTOCOLS, SCAN_TIMEOUT, SERVICE_AWAY,
                                  SERVICE_GAVE_UP, SERVICE_RETRY, SESSION_END, Peers)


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


ALL_BUSY = r"^all persistent connections to MORVEX are currently in use, attempting to open "


def test_the_wait_for_a_busy_pooled_connection_ends_within_scan_timeout(e2e):
    # The one pooled connection is held by a silent scan of a session that began under a
    # long ScanTimeout; after a reload to a short one, a new session's body waits for the
    # pool. Before, that wait ran its own 15 s whatever ScanTimeout said.
    p = Peers(e2e, "http", options={"ScanTimeout": "60"})
    e2e.expect_error(SERVICE_GAVE_UP)
    with Client(p.daemon.port, timeout=WAIT) as holder:
        holder.send(request_bytes("GET", p.origin.url("/f.silent")))
        wait_until(e2e.scanner.scanned, "the scan that holds the pooled connection")
        reload(p.daemon, ScanTimeout=str(SCAN_TIMEOUT))
        wait_reload(p.daemon)
        started = time.monotonic()
        delivered, outcome = p.fetch("http", "ok.bin")
        took = time.monotonic() - started
        assert not delivered, "a body passed unscanned: %s" % (outcome,)
        assert took < SCAN_TIMEOUT + MARGIN, "the scan error took %.1f s" % took
        assert p.daemon.log_matching(ALL_BUSY, "INFO")
        assert p.daemon.log_matching(SERVICE_GAVE_UP, "ERROR")
    # The held scan ends with its client; the pooled connection serves the next body.
    delivered, outcome = p.fetch("http", "ok.bin")
    assert delivered, outcome


def test_a_client_that_leaves_ends_the_wait_for_a_busy_pooled_connection(e2e):
    # The one pooled connection is held by a silent scan. A second client's body waits
    # for the pool; the client leaves during that wait, which then ends at once instead of
    # running its 15 s and opening a connection of its own for a client nobody serves.
    p = Peers(e2e, "http", options={"ScanTimeout": "60"})
    e2e.expect_error(r"^failed to scan")
    with Client(p.daemon.port, timeout=WAIT) as holder:
        holder.send(request_bytes("GET", p.origin.url("/f.silent")))
        wait_until(e2e.scanner.scanned, "the scan that holds the pooled connection")
        [waiter] = start_fetch(p, "http", "ok.bin")
        p.daemon.wait_log(r"^scanning HTTP response \.\.\.$", "DEBUG", count=2)
        waiter.close()
        p.daemon.wait_log(SESSION_END["http"])
        # The holder still holds the pooled connection: the waiter's session did not end
        # by a wait that ran out, nor by a connection of its own.
        assert not p.daemon.log_matching(ALL_BUSY), "the wait outlived its client"
        assert len(e2e.scanner.scanned()) == 1, e2e.scanner.scanned()
