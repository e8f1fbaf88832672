# An ICAP client that closes its connection while the scanning service is silent ends the
# scan at once: its service connection is dropped (the slot is free again), nothing of
# the body counts as clean, and the session ends. One that reads no answer is given up
# once a send to it times out. An answer that never reached its client is not reported
# as served; one that did is recorded with the fields a blocked one has.
import os
import re
import socket
import struct

import pytest

from harness import (WAIT, Stream, eicar, icap_request, pattern_bytes, read_text, tail,
                     wait_until, zorbel_build)
from test_http_keepalive import stalling_size, unread_connection
from test_icap import get_head, icap_uri, ok_head
from test_stats_program import receiver  # noqa: F401 (fixture)


def scan_connection_dropped(scanner, suffix):
    """Waits until the service connection that took the scan of a file ending in suffix
    is closed."""
    text = read_text(scanner.log_path)
    conn = re.search(r"(?m)^(\d+)\tSCAN \S+%s$" % re.escape(suffix), text).group(1)
    wait_until(lambda: re.search(r"(?m)^%s\t#close$" % conn, read_text(scanner.log_path)),
               "the scan's connection dropped")


def test_an_icap_client_leaving_during_a_silent_scan_ends_it_at_once(e2e):
    e2e.scanner_script("scan *.slow\n  silence\nend\n", "silent.script")
    e2e.expect_error(r"failed to (scan|process ICAP respmod request)")
    daemon = e2e.start(ICAPPort="free", ScanTimeout="300", ScannerPoolSize="1")

    c = daemon.icap()
    c.send(icap_request("RESPMOD", icap_uri(daemon), req_head=get_head("http://h/held.slow"),
                        res_head=ok_head(), body=pattern_bytes(5000, seed=3)))
    wait_until(lambda: [p for p in e2e.scanner.scanned() if p.endswith(".slow")],
               "the scan to start")
    c.close()
    daemon.wait_log(r"^scan aborted while scanning file \S+\.slow ", "DEBUG")
    scan_connection_dropped(e2e.scanner, ".slow")
    daemon.wait_log(r"^finished ICAP session with id")
    assert not daemon.log_matching(r"scan result : ok$")

    # The next client is answered, scanned on a fresh connection.
    body = pattern_bytes(100, seed=4)
    with daemon.icap() as c2:
        c2.send(icap_request("RESPMOD", icap_uri(daemon), req_head=get_head("http://h/next.bin"),
                             res_head=ok_head(), body=body))
        a = c2.answer()
    assert a.status == 200 and a.body == body
    assert len(e2e.scanner.scanned()) == 2


@pytest.mark.parametrize("waiting", ["scan", "slot"])
def test_an_icap_client_ending_its_side_during_a_silent_scan_reads_no_server_error(e2e, waiting):
    # The end of its sending side is all the daemon sees of a client that left: its scan,
    # or its wait for the one scanning slot that a silent scan holds, ends as for one that
    # closed, and nothing is answered, so that a client still reading never takes the
    # aborted scan for a failure of the service.
    e2e.scanner_script("scan *.slow\n  silence\nend\n", "silent.script")
    e2e.expect_error(r"failed to (scan|process ICAP respmod request)")
    daemon = e2e.start(ICAPPort="free", ScanTimeout="300", ScannerPoolSize="1")

    holder = None
    if waiting == "slot":
        holder = daemon.icap()
        holder.send(icap_request("RESPMOD", icap_uri(daemon),
                                 req_head=get_head("http://h/holder.slow"), res_head=ok_head(),
                                 body=pattern_bytes(5000, seed=2)))
        wait_until(lambda: [p for p in e2e.scanner.scanned() if p.endswith(".slow")],
                   "the holder's scan to start")
    with daemon.icap() as c:
        name = "held.slow" if waiting == "scan" else "waiting.bin"
        c.send(icap_request("RESPMOD", icap_uri(daemon), req_head=get_head("http://h/" + name),
                            res_head=ok_head(), body=pattern_bytes(5000, seed=3)))
        if waiting == "scan":
            wait_until(lambda: [p for p in e2e.scanner.scanned() if p.endswith(".slow")],
                       "the scan to start")
        else:
            daemon.wait_log(r"^scanning encapsulated response body \.\.\.$", "DEBUG", count=2)
        c.sock.shutdown(socket.SHUT_WR)
        assert c.read_to_close() == b""
    daemon.wait_log(r"^finished ICAP session with id")
    if holder is None:
        daemon.wait_log(r"^scan aborted while scanning file \S+\.slow ", "DEBUG")
        scan_connection_dropped(e2e.scanner, ".slow")
    else:
        holder.close()
        daemon.wait_log(r"^finished ICAP session with id", count=2)
        assert [p for p in e2e.scanner.scanned() if p.endswith(".bin")] == []
    assert not daemon.log_matching(r"^ICAP error message sent to client")


def test_a_client_that_reads_no_answer_is_given_up_with_its_queued_requests(e2e):
    # The first answer carries a body too large for the buffers between server and
    # client, so its send stalls and gives up after ClientTimeout seconds. The session
    # then ends: none of the requests pipelined behind it is read or scanned.
    daemon = e2e.start(ICAPPort="free", ClientTimeout="2", DebugLevel="5")
    big = icap_request("REQMOD", icap_uri(daemon), req_head=get_head("http://h/big.bin"),
                       body=pattern_bytes(stalling_size()), chunk=65000)
    small = icap_request("REQMOD", icap_uri(daemon), req_head=get_head("http://h/small.bin"),
                         body=b"abc")
    sock = unread_connection(daemon.icap_port)
    try:
        sock.sendall(big + small * 3 + icap_request("OPTIONS", icap_uri(daemon)))
        after = daemon.wait_client_given_up(r"^finished ICAP session with id")
        assert "ICAP request header complete" not in after, tail(after)
        assert len(e2e.scanner.scanned()) == 1, tail(after)
    finally:
        sock.close()


def reset_after_head(daemon, sock):
    """Reads the answer's ICAP head, then resets the connection."""
    head = Stream(sock, WAIT).read_head()
    assert head.startswith(b"ICAP/1.0 200 "), head
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
    daemon.wait_log(r"^finished ICAP session with id")


def stall(daemon, sock):
    """Reads nothing until the daemon gives the client up."""
    daemon.wait_client_given_up(r"^finished ICAP session with id")
    sock.close()


@pytest.mark.parametrize("leave", [stall, reset_after_head], ids=["stalled", "reset"])
def test_an_answer_that_never_reached_its_client_is_not_logged_as_served(
        e2e, receiver, leave):  # noqa: F811 (fixture)
    # The scan passed the body, but the answer never went out whole: no access line and
    # no statistics record report it, while the next request gets both.
    daemon = e2e.start(ICAPPort="free", ClientTimeout="2", DebugLevel="5", GuiSupport="yes",
                       DBLogCleanRequests="yes",
                       GuiCertFile=os.path.join(e2e.directory, "gui.pem"))
    sock = unread_connection(daemon.icap_port)
    sock.sendall(icap_request("REQMOD", icap_uri(daemon), req_head=get_head("http://h/big.bin"),
                              body=pattern_bytes(stalling_size()), chunk=65000))
    leave(daemon, sock)

    small = pattern_bytes(300, seed=8)
    with daemon.icap() as c:
        c.send(icap_request("REQMOD", icap_uri(daemon), req_head=get_head("http://h/ok.bin"),
                            body=small))
        assert c.answer().body == small
    records = wait_until(lambda: [r for r in receiver() if r.get("event") == 8],
                         "the next object's record")
    assert [r["f_SO"].rsplit("/", 1)[-1] for r in records] == ["ok.bin"], records
    lines = [t for _, t in daemon.log() if t.startswith("ICAP request from ")]
    assert len(lines) == 1 and "/ok.bin " in lines[0], lines


@pytest.mark.parametrize("method", ["REQMOD", "RESPMOD"])
def test_a_delivered_answer_is_recorded_like_a_blocked_one(
        e2e, receiver, method):  # noqa: F811 (fixture)
    # The record of a message passed on waits for the delivery, that of a blocked one is
    # sent at once: both name the same client, categories and policy.
    db = zorbel_build(os.path.join(e2e.directory, "db"), ["h/ 2"])
    daemon = e2e.start(ICAPPort="free", GuiSupport="yes", DBLogCleanRequests="yes",
                       GuiCertFile=os.path.join(e2e.directory, "gui.pem"), LocalFilter="1",
                       UrlCheckDatFiles=db, BlockCategories="61")
    for name, body in (("ok.bin", pattern_bytes(300, seed=9)), ("bad.bin", eicar())):
        head = get_head("http://h/" + name, ["X-Forwarded-For: 192.0.2.7"])
        parts = {"req_head": head, "body": body}
        if method == "RESPMOD":
            parts["res_head"] = ok_head()
        with daemon.icap() as c:
            c.send(icap_request(method, icap_uri(daemon), **parts))
            assert c.answer().status == 200

    def both_records():
        records = [r for r in receiver() if r.get("event") == 8]
        return records if len(records) >= 2 else None
    records = wait_until(both_records, "both records")
    assert [(r["f_SO"].rsplit("/", 1)[-1], r["f_AC"]) for r in records] == [
        ("ok.bin", "allowed"), ("bad.bin", "deleted")], records
    fields = [(r["f_UM"], r["f_QI"], r["f_GR"]) for r in records]
    assert fields[0] == fields[1] and fields[0][0] == "192.0.2.7" and fields[0][1], fields
