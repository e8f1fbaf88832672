# ftp:// files trickled to the HTTP client under the SIZE reply's length, from a scripted
# FTP server whose SIZE reply may not match the data it sends. The client must be able
# to tell a cut file: the last announced byte is held back until the data's end is
# known, so data longer than announced ends the connection one byte short, data shorter
# than announced ends it short too, and data of exactly that length arrives whole.
import socket
import threading
import time

import pytest

from harness import WAIT, HarnessError, Stream, pattern_bytes, request_bytes, wait_until

ANNOUNCED = 100000


def trickle(size):
    """Trickle options: passes of size bytes, a reserve (which must be larger) of one
    more, one pass a second at most."""
    return {"KeepAliveMode": "trickle", "KeepaliveInterval": "1",
            "TrickleDataSize": str(size), "ReserveDataSize": str(size + 1)}


class SizeLyingServer:
    """An FTP server on a loopback port whose SIZE reply for "f.bin" is "213 ANNOUNCED"
    and whose RETR sends data: its first `fast` bytes at once, then the rest in pieces
    of `piece` bytes at a slow pace until received() reaches `until` (all of the rest
    then), then closes the data connection and replies 226. Failures of its thread are
    kept in errors."""

    def __init__(self, data, fast, piece, until, received):
        self.data, self.fast, self.piece, self.until = data, fast, piece, until
        self.received = received
        self.errors = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            sock, _ = self.listener.accept()
            with sock:
                sock.settimeout(WAIT)
                self._dialogue(sock, Stream(sock, WAIT))
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.errors.append(repr(e))

    def _dialogue(self, sock, stream):
        passive = None
        sock.sendall(b"220 Scripted server.\r\n")
        while True:
            try:
                line = stream.read_line()
            except HarnessError:
                if stream.buf:
                    raise
                return  # the proxy closed the control connection
            name, _, argument = line.decode("latin-1").partition(" ")
            name = name.upper()
            if name == "PASV":
                passive = socket.create_server(("127.0.0.1", 0))
                port = passive.getsockname()[1]
                reply = "227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255)
            elif name == "SIZE":
                reply = "213 %d" % ANNOUNCED if argument == "f.bin" else "550 No such file."
            elif name == "RETR":
                sock.sendall(b"150 Opening data connection.\r\n")
                passive.settimeout(WAIT)
                data, _ = passive.accept()
                passive.close()
                with data:
                    self._send_data(data)
                reply = "226 Transfer complete."
            elif name == "QUIT":
                sock.sendall(b"221 Goodbye.\r\n")
                return
            else:
                reply = {"USER": "331 Password please.", "PASS": "230 Logged in.",
                         "SYST": "215 UNIX Type: L8", "CWD": "550 No such directory.",
                         "PWD": '257 "/" is the current directory.'}.get(name, "200 OK.")
            sock.sendall(reply.encode("latin-1") + b"\r\n")

    def _send_data(self, data):
        data.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data.sendall(self.data[:self.fast])
        sent = self.fast
        # A slow server (pacing only, no synchronisation): each piece wakes the proxy,
        # which trickles at its own pace.
        while sent < len(self.data) and self.received() < self.until:
            data.sendall(self.data[sent:sent + self.piece])
            sent += self.piece
            time.sleep(0.02)
        if self.until <= len(self.data):
            wait_until(lambda: self.received() >= self.until, "the client's bytes")
        data.sendall(self.data[sent:])

    def stop(self):
        self.listener.close()


# (data length, bytes sent at once, slow piece, client bytes before the rest, expected,
#  trickle pass size)
ROWS = [
    # Longer than announced: passes that could release far more than announced while the
    # data goes on release all but the last announced byte; the client gets those and the
    # close.
    pytest.param(3 * ANNOUNCED, ANNOUNCED, 1000, ANNOUNCED - 1, ANNOUNCED - 1, 65536,
                 id="longer"),
    # Exactly as announced: the whole file, its last byte once the data has ended.
    pytest.param(ANNOUNCED, ANNOUNCED - 2000, 20, ANNOUNCED + 1, ANNOUNCED, 16384,
                 id="exact"),
    # Shorter than announced: what arrived, then the close.
    pytest.param(ANNOUNCED // 2, ANNOUNCED // 2 - 2000, 20, ANNOUNCED + 1, ANNOUNCED // 2,
                 16384, id="shorter"),
]


@pytest.mark.parametrize("length,fast,piece,until,expected,pass_size", ROWS)
def test_client_can_tell_a_file_that_does_not_match_its_size(e2e, length, fast, piece,
                                                             until, expected, pass_size):
    data = pattern_bytes(length, seed=31)
    got = bytearray()
    server = SizeLyingServer(data, fast, piece, until, lambda: len(got))
    try:
        daemon = e2e.start(**trickle(pass_size))
        sock = socket.create_connection(("127.0.0.1", daemon.port), timeout=WAIT)
        with sock:
            sock.sendall(request_bytes("GET", "ftp://127.0.0.1:%d/f.bin" % server.port,
                                       headers=[("Connection", "close")]))
            stream = Stream(sock, WAIT)
            head = stream.read_head()
            got += stream.buf
            stream.buf = b""
            while True:
                block = sock.recv(65536)
                if not block:
                    break
                got += block
    finally:
        server.stop()
    assert not server.errors, server.errors
    assert head.startswith(b"HTTP/1.0 200 OK\r\n"), head
    assert b"\r\nContent-Length: %d\r\n" % ANNOUNCED in head, head
    assert len(got) == expected and bytes(got) == data[:expected]
    assert daemon.log_matching(r"number of bytes of data trickled to client")
