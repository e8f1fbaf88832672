# Answers that go wrong part-way, read by the client as RFC 9112 frames them: a strict
# reader written here and Python's http.client. Whatever failed after the first bytes
# went out, the client never reads a cut body as a whole one.
import http.client
import io
import os
import re
import shutil
import socket
import subprocess
import threading

import pytest

from harness import WAIT, pattern_bytes, request_bytes
from test_ftp_hostile_peers import ScriptedServer


def read_answer(data, ending, method="GET"):
    """Reads the first answer in data (everything the client received before the
    connection ended with ending, "close" or "reset") the way RFC 9112 section 6.3 frames
    it. Returns (status line, framing, body, whole); whole is False for a body cut
    short, and for one delimited by the close that ended with a reset."""
    end = data.find(b"\r\n\r\n")
    assert end >= 0, data[:200]
    lines = data[:end].decode("latin-1").split("\r\n")
    assert re.fullmatch(r"HTTP/1\.[01] [1-5]\d\d .*", lines[0]), lines[0]
    fields = {}
    for line in lines[1:]:
        assert line[:1] not in (" ", "\t") and ":" in line, line
        name, _, value = line.partition(":")
        assert name == name.strip(), line
        fields.setdefault(name.lower(), []).append(value.strip())
    rest = data[end + 4:]
    status = int(lines[0].split(" ")[1])
    if method == "HEAD" or status in (204, 304) or status < 200:
        return lines[0], "none", b"", True
    coding = fields.get("transfer-encoding")
    length = fields.get("content-length")
    assert not (coding and length), lines
    if coding and coding[-1].lower().rsplit(",", 1)[-1].strip() == "chunked":
        body, at = b"", 0
        while True:
            eol = rest.find(b"\r\n", at)
            if eol < 0:
                return lines[0], "chunked", body, False
            size = int(rest[at:eol].split(b";")[0], 16)
            at = eol + 2
            if size == 0:
                return lines[0], "chunked", body, rest.find(b"\r\n\r\n", at - 2) >= 0
            if len(rest) < at + size + 2:
                return lines[0], "chunked", body + rest[at:at + size], False
            assert rest[at + size:at + size + 2] == b"\r\n"
            body += rest[at:at + size]
            at += size + 2
    if length:
        assert len(set(length)) == 1, length
        n = int(length[0])
        return lines[0], "length", rest[:n], len(rest) >= n
    return lines[0], "close", rest, ending == "close"


class _Wire(io.RawIOBase):
    """The received bytes as a socket stream that ends as the connection did."""

    def __init__(self, data, ending):
        self.data, self.ending = data, ending

    def readable(self):
        return True

    def readinto(self, buf):
        if not self.data:
            if self.ending == "reset":
                raise ConnectionResetError("connection reset by peer")
            return 0
        n = min(len(buf), len(self.data))
        buf[:n] = self.data[:n]
        self.data = self.data[n:]
        return n


def http_client_reads_whole(data, ending, method="GET"):
    """Whether Python's http.client reads the first answer in data as complete."""
    class Sock:
        def makefile(self, mode):
            return io.BufferedReader(_Wire(data, ending))
    answer = http.client.HTTPResponse(Sock(), method=method)
    try:
        answer.begin()
        answer.read()
    except (http.client.IncompleteRead, ConnectionError):
        return False
    return True


def receive_all(sock, first_bytes):
    """Everything the client receives and how its connection ended; first_bytes is set
    once the head and a byte of the body arrived."""
    data = b""
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                return data, "close"
            data += piece
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0 and len(data) > head_end + 4:
                first_bytes.set()
    except ConnectionResetError:
        return data, "reset"


# ---------------------------------------------------------------------------------------
# ftp:// files relayed unscanned (the tunnel verdict) without a SIZE reply go to the
# client delimited by the close: a transfer that fails after the first bytes went out (the
# server's 426, or its control connection closed before a final reply) must end the
# client's connection with a reset, not with the close that ends a whole file.

FILE = pattern_bytes(50000, seed=61)


def cutting_ftp_server(how, released):
    """A scripted FTP server that refuses SIZE and answers RETR of "f.bin" with the first
    20000 bytes of FILE, then waits for released (bounded) and ends the transfer as `how`
    says: "426" closes the data connection and replies 426, "control-closed" closes the
    control connection, then the data connection."""
    def retr(conn, argument):
        if argument != "f.bin":
            return conn.reply("550 No such file.")
        conn.reply("150 Opening data connection.")
        data = conn.data_connection()
        data.sendall(FILE[:20000])
        released.wait(WAIT)
        if how == "control-closed":
            conn.close()
            data.close()
            return "end"
        data.close()
        return conn.reply("426 Connection closed; transfer aborted.")

    return ScriptedServer({"SIZE": lambda conn, argument: conn.reply("500 Unknown command."),
                           "RETR": retr})


# How the transfer fails -> the message logged.
FTP_CUTS = {"426": r"^unable to retrieve FTP data \(426\)$",
            "control-closed": r"^FTP control connection closed before the transfer was done$"}


@pytest.mark.parametrize("version", ["HTTP/1.1", "HTTP/1.0"])
@pytest.mark.parametrize("how", list(FTP_CUTS))
def test_relayed_ftp_file_cut_part_way_never_looks_whole(e2e, how, version):
    released = threading.Event()
    server = cutting_ftp_server(how, released)
    acl = os.path.join(e2e.directory, "acl.conf")
    with open(acl, "w") as f:
        f.write("http_access tunnel all\n")
    try:
        daemon = e2e.start(AclConfigFile=acl)
        sock = socket.create_connection(("127.0.0.1", daemon.port), timeout=WAIT)
        with sock:
            sock.sendall(request_bytes("GET", "ftp://127.0.0.1:%d/f.bin" % server.port,
                                       version=version))
            data, ending = receive_all(sock, released)
    finally:
        released.set()
        server.stop()
    assert not server.errors, server.errors
    status, framing, body, whole = read_answer(data, ending)
    assert status == "HTTP/1.0 200 OK" and framing == "close", data[:300]
    assert 0 < len(body) <= 20000 and body == FILE[:len(body)]
    assert not whole and ending == "reset"
    assert not http_client_reads_whole(data, ending)
    daemon.wait_log(FTP_CUTS[how])


def chunk_cutting_origin(where):
    """An HTTP origin on a loopback port that answers one request with a chunked body and
    closes part-way: "inside-a-chunk" after 1000 bytes of a chunk announced as 64 KiB,
    "after-a-chunk" behind a whole chunk, without the last chunk."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        with listener:
            conn, _ = listener.accept()
        with conn:
            conn.settimeout(WAIT)
            conn.recv(65536)
            head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            if where == "inside-a-chunk":
                conn.sendall(head + b"10000\r\n" + b"x" * 1000)
            else:
                conn.sendall(head + b"3e8\r\n" + b"x" * 1000 + b"\r\n")

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


# A chunked answer the origin cut short, fetched by wget, which takes a close inside a
# chunk for the body's end (and a close behind a whole chunk for a cut): in every mode the
# client's connection must show the cut, so that wget reports a failure and never keeps
# the part as the file. The tunnel verdict relays the origin's chunks as they come.
MODES = {"scan": {}, "kept-waiting": {"KeepaliveInterval": "1"},
         "trickle": {"KeepAliveMode": "trickle", "KeepaliveInterval": "1"}, "tunnel": None}


@pytest.mark.skipif(shutil.which("wget") is None, reason="wget is not installed")
@pytest.mark.parametrize("where", ["inside-a-chunk", "after-a-chunk"])
@pytest.mark.parametrize("mode", list(MODES))
def test_a_chunked_answer_cut_short_is_never_saved_as_whole(e2e, mode, where):
    options = MODES[mode]
    if options is None:
        acl = os.path.join(e2e.directory, "acl.conf")
        with open(acl, "w") as f:
            f.write("http_access tunnel all\n")
        options = {"AclConfigFile": acl}
    daemon = e2e.start(**options)
    port = chunk_cutting_origin(where)
    saved = os.path.join(e2e.directory, "saved.bin")
    env = dict(os.environ, http_proxy="http://127.0.0.1:%d" % daemon.port)
    run = subprocess.run(["wget", "-q", "--tries=1", "-O", saved,
                          "http://127.0.0.1:%d/f" % port], env=env, timeout=WAIT)
    assert run.returncode != 0
