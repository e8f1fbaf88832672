# A response that passed its scan but never reached its client (the client reads nothing
# and is given up, or resets its connection once the head arrived) is not reported as
# served: no access line and no statistics record for it, while the next request is
# logged and recorded as usual.
import os
import socket
import struct

import pytest

from harness import WAIT, Client, Stream, pattern_bytes, request_bytes, wait_until
from test_http_keepalive import stalling_size, unread_connection
from test_stats_program import receiver  # noqa: F401 (fixture)

SMALL = pattern_bytes(3000, seed=5)


def reset(sock):
    """Closes sock with a reset, as a client that gives up does."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def stall(daemon, sock):
    """Reads nothing until the daemon gives the client up."""
    daemon.wait_client_given_up(r"^finished session with id ")
    sock.close()


def reset_after_head(daemon, sock):
    """Reads the response head, then resets the connection."""
    head = Stream(sock, WAIT).read_head()
    assert head.startswith(b"HTTP/1.1 200 "), head
    reset(sock)
    daemon.wait_log(r"^finished session with id ")


@pytest.mark.parametrize("leave", [stall, reset_after_head], ids=["stalled", "reset"])
def test_a_response_that_never_reached_its_client_is_not_logged_as_served(
        e2e, receiver, leave):  # noqa: F811 (fixture)
    origin = e2e.origin()
    origin.serve("/big.bin", pattern_bytes(stalling_size(), seed=6))
    origin.serve("/ok.bin", SMALL)
    daemon = e2e.start(ClientTimeout="2", DebugLevel="5", GuiSupport="yes",
                       DBLogCleanRequests="yes",
                       GuiCertFile=os.path.join(e2e.directory, "gui.pem"))
    sock = unread_connection(daemon.port)
    sock.sendall(request_bytes("GET", origin.url("/big.bin")))
    leave(daemon, sock)

    with Client(daemon.port) as c:
        c.send(request_bytes("GET", origin.url("/ok.bin")))
        assert c.response().body == SMALL
    records = wait_until(lambda: [r for r in receiver() if r.get("event") == 8],
                         "the next object's record")
    assert [r["f_SO"].rsplit("/", 1)[-1] for r in records] == ["ok.bin"], records
    lines = [t for _, t in daemon.access_lines()]
    assert len(lines) == 1 and "/ok.bin " in lines[0], lines
