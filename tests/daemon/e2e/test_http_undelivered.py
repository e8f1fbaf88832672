# An answer that passed its scan but never reached its client (the client reads nothing
# and is given up, or resets its connection once the head arrived; a download handed to
# progress pages that nobody fetches; a tunnel's answer to a client already gone) is not
# reported as served: no access line and no statistics record for it, while the next
# request is logged and recorded as usual. This holds for responses of origin servers,
# for ftp:// URLs fetched by the daemon's FTP client, for downloads handed to progress
# pages (delivered by the fetch of the finished file), and for tunnels.
import os
import re
import socket
import struct
import threading

import pytest

from harness import (WAIT, Client, Stream, ftp_origin, pattern_bytes, request_bytes,
                     timed_reply, wait_until)
from test_http_keepalive import stalling_size, unread_connection
from test_stats_program import receiver  # noqa: F401 (fixture)

SMALL = pattern_bytes(3000, seed=5)
FINISHED = r"^finished session with id "
SEND_TIMED_OUT = r"^unable to send data on fd \d+ \(110 "
PARKED = r"^waiting for progress message request \.\.\.$"


def reset(sock):
    """Closes sock with a reset, as a client that gives up does."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def finished_after(daemon, count):
    """Waits until more than count sessions have finished."""
    daemon.wait_log(FINISHED, count=count + 1)


def stall(daemon, sock, finished):
    """Reads nothing until the daemon gives the client up."""
    wait_until(lambda: daemon.log_matching(SEND_TIMED_OUT), "a send to the client to time out")
    finished_after(daemon, finished)
    sock.close()


def reset_after_head(daemon, sock, finished):
    """Reads the response head, then resets the connection."""
    head = Stream(sock, WAIT).read_head()
    assert re.match(rb"HTTP/1\.[01] 200 ", head), head
    reset(sock)
    finished_after(daemon, finished)


def left_in_registry(daemon, sock, finished):
    """Fetches nothing: the finished download waits in the registry until its wait
    ends."""
    sock.close()
    daemon.wait_log(r"^timeout while waiting for progress message request$", "INFO")


def from_origin(e2e, big, **options):
    """The object and the next one from an HTTP origin."""
    origin = e2e.origin()
    origin.serve("/big.bin", big)
    origin.serve("/ok.bin", SMALL)
    daemon = e2e.start(**options)

    def ask():
        return request_bytes("GET", origin.url("/big.bin"))
    return daemon, ask, origin.url("/ok.bin")


def by_ftp(e2e, big, **options):
    """The object and the next one as ftp:// URLs, fetched by the daemon's FTP client."""
    origin = ftp_origin(e2e)
    for name, data in (("big.bin", big), ("ok.bin", SMALL)):
        with open(os.path.join(origin.root, "pub", name), "wb") as f:
            f.write(data)
    daemon = e2e.start(**options)
    base = "ftp://127.0.0.1:%d/pub/" % origin.port

    def ask():
        return request_bytes("GET", base + "big.bin")
    return daemon, ask, base + "ok.bin"


def by_progress(e2e, big, fetch=True, **options):
    """The object as a download handed to progress pages: its first client gets the
    progress URL, and the fetch of that URL once the download is parked delivers it
    (none without fetch)."""
    origin = e2e.origin()
    origin.route("/big.bin", timed_reply(big, pieces=4, interval=0.5))
    origin.serve("/ok.bin", SMALL)
    daemon = e2e.start(RedirectInterval="1", ProgressHost="80", ProgressHoldTime="1",
                       **options)

    def ask():
        with Client(daemon.port) as c:
            c.send(request_bytes("GET", origin.url("/big.bin"),
                                 headers=[("Connection", "close")]))
            first = c.response()
        assert first.status == 302, first.head
        daemon.wait_log(PARKED, "DEBUG")
        daemon.wait_log(FINISHED)  # the download's session, which parked it
        return request_bytes("GET", first.header("Location")) if fetch else b""
    return daemon, ask, origin.url("/ok.bin")


def by_progress_unfetched(e2e, big, **options):
    return by_progress(e2e, big, fetch=False, **options)


def records_of(receiver_lines):
    """The names of the objects that clean statistics records report."""
    return [r["f_SO"].rsplit("/", 1)[-1] for r in receiver_lines() if r.get("event") == 8]


def stats_options(e2e):
    """Clean objects' statistics records go to the receiver."""
    return {"DBLogCleanRequests": "yes", "GuiSupport": "yes",
            "GuiCertFile": os.path.join(e2e.directory, "gui.pem")}


@pytest.mark.parametrize("path,leave", [
    (from_origin, stall), (from_origin, reset_after_head),
    (by_ftp, stall), (by_ftp, reset_after_head),
    (by_progress, stall), (by_progress, reset_after_head),
    (by_progress_unfetched, left_in_registry),
], ids=["http-stalled", "http-reset", "ftp-stalled", "ftp-reset", "progress-stalled",
        "progress-reset", "progress-never-fetched"])
def test_an_answer_that_never_reached_its_client_is_not_logged_as_served(
        e2e, receiver, path, leave):  # noqa: F811 (fixture)
    daemon, ask, next_url = path(e2e, pattern_bytes(stalling_size(), seed=6),
                                 ClientTimeout="2", DebugLevel="5", **stats_options(e2e))
    request = ask()
    sock = unread_connection(daemon.port)
    sock.sendall(request)
    leave(daemon, sock, len(daemon.log_matching(FINISHED)))

    with Client(daemon.port) as c:
        c.send(request_bytes("GET", next_url))
        assert c.response().body == SMALL
    records = wait_until(lambda: records_of(receiver), "the next object's record")
    assert records == ["ok.bin"], records
    lines = [t for _, t in daemon.access_lines()]
    assert len(lines) == 1 and "/ok.bin " in lines[0], lines


def test_a_download_fetched_from_its_progress_page_is_logged_once_as_served(
        e2e, receiver):  # noqa: F811 (fixture)
    big = pattern_bytes(300000, seed=7)
    daemon, ask, _ = by_progress(e2e, big, ProgressHoldTimeAfterGetFile="30",
                                 **stats_options(e2e))
    fetch = ask()

    def deliver():
        with Client(daemon.port) as c:
            c.send(fetch)
            assert c.response().body == big
    deliver()
    # A further fetch delivers the same download again without a second report.
    daemon.wait_log(r"^waiting for further progress message requests \.\.\.$", "DEBUG")
    deliver()
    records = wait_until(lambda: records_of(receiver), "the download's record")
    assert records == ["big.bin"], records
    lines = [t for _, t in daemon.access_lines()]
    assert len(lines) == 1 and "/big.bin " in lines[0] and lines[0].endswith(" 200 OK"), lines


def test_a_connect_answer_to_a_client_gone_is_not_logged(e2e):
    # Through a parent proxy, the answer that opens a tunnel is the parent's: the client
    # resets its connection before it came, so that its send finds the client gone.
    target = socket.socket()
    target.bind(("127.0.0.1", 0))
    port = target.getsockname()[1]
    target.close()
    authority = "127.0.0.1:%d" % port
    parent = e2e.origin()
    client_gone = threading.Event()

    def answer(conn, req):
        client_gone.wait(WAIT)
        conn.send(b"HTTP/1.0 200 Connection established\r\n\r\n")
        return False
    parent.route(authority, answer)
    daemon = e2e.start(AllowHTTPSTunnel="yes", AllowedHttpConnectPorts=str(port),
                       CheckHttpsHandshake="no", NetworkConfiguration="1",
                       HTTPProxyServer="127.0.0.1", HTTPProxyPort=str(parent.port))
    request = request_bytes("CONNECT", authority, headers=[("Host", authority)])
    sock = socket.create_connection(("127.0.0.1", daemon.port), timeout=WAIT)
    sock.sendall(request)
    wait_until(lambda: parent.requests, "the CONNECT at the parent")
    reset(sock)
    client_gone.set()
    finished_after(daemon, 0)
    assert daemon.access_lines() == []

    # Delivered, the same answer leaves its line.
    with Client(daemon.port) as c:
        c.send(request)
        head = c.stream.read_head()
        assert head.startswith(b"HTTP/1.0 200 "), head
    lines = [t for _, t in wait_until(daemon.access_lines, "the delivered answer's line")]
    assert len(lines) == 1 and (" : %s ; " % authority) in lines[0], lines
