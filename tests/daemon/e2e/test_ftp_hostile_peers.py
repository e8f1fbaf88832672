# FTP peers that bend the protocol. Servers scripted on raw sockets against both FTP front
# ends (ftp:// URLs fetched for HTTP clients, and the native FTP proxy driven by Python's
# ftplib): a multi-line reply holding a line that only looks like a final reply, and
# transfers the server breaks off part way (a failure reply, or the control connection
# closed), 227 replies whose address numbers are hard to find, a greeting that refuses
# the session, a server that never greets, final replies that come before a download's
# or an empty transfer's data connection ends, and listing names that markup and length
# would break the listing page with; replies to an ftp:// URL whose final line never
# comes (preliminary replies or continuation lines without end), and a server that goes
# on sending once an ftp:// URL's answer went out (a QUIT reply without end, a new
# greeting behind it). A raw client of the native proxy that aborts a
# download the server has finished while the proxy still holds it. Replies of the native
# proxy's server matched to the commands they answer: ABOR answered in the ways servers
# vary, multi-line replies to keep-alive commands, replies that answer nothing (during a
# held upload, a second final reply), and a second preliminary reply. Clients whose
# command lines, and ftp:// URLs whose parts, a server could read as other commands than
# the proxy did: refused, with nothing sent to the server. Data connections reset part
# way (a download's by the server, an upload's by the client): never passed on as whole.
# Servers that answer a transfer command with its final reply first, uploads that never
# reach their server whole (its data connection ends in a reset there), and servers that
# fall silent while the session waits for them (bounded by ServerTimeout).
import ftplib
import html.parser
import io
import os
import re
import select
import socket
import struct
import threading
import time
import urllib.parse

import pytest

from harness import (WAIT, Client, HarnessError, eicar, free_port, passive_data,
                     pattern_bytes, recv_until_closed, request_bytes, wait_until)

DATA = pattern_bytes(200000, seed=12)
FRONT_ENDS = ["http", "native"]
TRICKLE_OPTIONS = {"KeepAliveMode": "trickle", "KeepaliveInterval": "1",
                   "TrickleDataSize": "4096", "ReserveDataSize": "8192"}


class ScriptedServer:
    """An FTP server on a loopback port serving DATA as "f.bin" through passive data
    connections; handlers[command](conn, argument) replaces the answer to a command (the
    "greeting" handler takes no argument). Every command line is kept in commands;
    failures of the serving threads in errors (not those that the server's stop caused:
    a thread still answering, the QUIT sent behind an answer say, when the test ends)."""

    def __init__(self, handlers=None):
        self.handlers = handlers or {}
        self.commands = []
        self.errors = []
        self.stopped = False
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            sock.settimeout(WAIT)
            conn = ServerConn(self, sock)
            self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self.handlers.get("greeting", lambda c: c.reply("220 Scripted server."))(conn)
            while True:
                line = conn.command()
                if line is None:
                    return
                name, _, argument = line.partition(" ")
                handler = self.handlers.get(name.upper(), answer)
                if handler(conn, argument) == "end":
                    return
        except Exception as e:  # noqa: BLE001 - reported by the sweep of the fixture
            # A socket the stop closed under a thread raises OSError, or ValueError
            # where the call met its descriptor already gone.
            if not (self.stopped and isinstance(e, (OSError, ValueError))):
                self.errors.append(repr(e))
        finally:
            conn.close()

    def stop(self):
        self.stopped = True
        self.listener.close()
        for conn in self.conns:
            conn.close()


class ServerConn:
    def __init__(self, server, sock):
        self.server = server
        self.sock = sock
        self.buf = b""
        self.passive = None

    def send(self, text):
        self.sock.sendall(text.encode("latin-1"))

    def reply(self, text):
        self.send(text + "\r\n")

    def command(self):
        while b"\n" not in self.buf:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return None
            if not data:
                return None
            self.buf += data
        line, _, self.buf = self.buf.partition(b"\n")
        text = line.rstrip(b"\r").decode("latin-1")
        self.server.commands.append(text)
        return text

    def data_connection(self):
        self.passive.settimeout(WAIT)
        sock, _ = self.passive.accept()
        self.passive.close()
        return sock

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def answer(conn, argument):
    """The plain answer to the last command."""
    name = conn.server.commands[-1].partition(" ")[0].upper()
    if name == "PASV":
        conn.passive = socket.create_server(("127.0.0.1", 0))
        port = conn.passive.getsockname()[1]
        conn.reply("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255))
    elif name == "SIZE":
        conn.reply("213 %d" % len(DATA) if argument == "f.bin" else "550 No such file.")
    elif name == "RETR":
        if argument != "f.bin":
            return conn.reply("550 No such file.")
        conn.reply("150 Opening data connection.")
        with conn.data_connection() as data:
            data.sendall(DATA)
        conn.reply("226 Transfer complete.")
    elif name == "QUIT":
        conn.reply("221 Goodbye.")
        return "end"
    else:
        conn.reply({"USER": "331 Password please.", "PASS": "230 Logged in.",
                    "SYST": "215 UNIX Type: L8", "CWD": "550 No such directory.",
                    "PWD": '257 "/" is the current directory.'}.get(name, "200 OK."))
    return None


@pytest.fixture
def scripted(e2e):
    made = []

    def make(handlers):
        made.append(ScriptedServer(handlers))
        return made[-1]
    yield make
    for server in made:
        server.stop()
    errors = [e for server in made for e in server.errors]
    assert not errors, errors


def fetch(daemon, server, front_end):
    """Fetches f.bin through the front end: (succeeded, data, the answer's text)."""
    if front_end == "http":
        resp = daemon.request(request_bytes("GET", "ftp://127.0.0.1:%d/f.bin" % server.port))
        return resp.status == 200, resp.body, resp.start_line
    f = ftplib.FTP()
    f.connect("127.0.0.1", daemon.ftp_port, timeout=WAIT)
    f.login("anonymous@127.0.0.1:%d" % server.port, "a@b")
    got = io.BytesIO()
    try:
        answer = f.retrbinary("RETR f.bin", got.write)
    except (ftplib.Error, EOFError, ConnectionResetError) as e:
        f.close()
        return False, got.getvalue(), repr(e)
    f.quit()
    return answer.startswith("226"), got.getvalue(), answer


@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_line_that_only_looks_final_does_not_end_a_multi_line_reply(e2e, scripted, front_end):
    # The reply's first part ends with a "331 " line inside a "230-" reply; the rest
    # follows only once the daemon has received that part on its own.
    first = "230-Welcome to the scripted server.\r\n331 A line that only looks final.\r\n"
    started = {}

    def password(conn, argument):
        conn.send(first)
        wait_until(lambda: started["daemon"].log_matching(
            r"^bytes received from 127\.0\.0\.1: %d \(fd" % len(first)), "the first part")
        conn.reply("230 Logged in.")
    server = scripted({"PASS": password})
    started["daemon"] = e2e.start(FTPPort="free")
    ok, data, answer = fetch(started["daemon"], server, front_end)
    assert ok and data == DATA, answer
    # The login went on with the real end of the reply: nothing was sent twice.
    assert server.commands.count("SYST" if front_end == "http" else "RETR f.bin") == 1


@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_bare_cr_in_a_reply_ends_no_line(e2e, scripted, front_end):
    # RFC 959 lines end with CR LF: "230 ...\r530 ..." is one line to both front ends, a
    # successful login whose text holds a CR. Neither takes the part behind the CR for a
    # reply of its own (ftp:// URLs once read a failed login there, the native proxy cut
    # the text), and the native proxy's client reads the whole text in one line, with a
    # blank for the CR.
    def password(conn, argument):
        conn.send("230 Logged in.\r530 Login incorrect.\r\n")
    server = scripted({"PASS": password})
    daemon = e2e.start(FTPPort="free")
    ok, data, answer = fetch(daemon, server, front_end)
    assert ok and data == DATA, answer
    if front_end == "native":
        with daemon.ftp() as ctl:
            assert ctl.reply()[-1].startswith("220 ")
            assert ctl.command("USER anonymous@127.0.0.1:%d" % server.port)[-1].startswith(
                "331 ")
            assert ctl.command("PASS a@b") == ["230 Logged in. 530 Login incorrect."]
            assert ctl.command("QUIT")[-1].startswith("221 ")


def part_then_failure_reply(conn, argument):
    conn.reply("150 Opening data connection.")
    with conn.data_connection() as data:
        data.sendall(DATA[:50000])
    conn.reply("426 Connection closed; transfer aborted.")


def part_then_control_closed(conn, argument):
    conn.reply("150 Opening data connection.")
    with conn.data_connection() as data:
        data.sendall(DATA[:50000])
    return "end"


@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize("retr", [part_then_failure_reply, part_then_control_closed],
                         ids=["failure-reply", "control-closed"])
def test_transfer_the_server_breaks_off_never_passes_as_complete(e2e, scripted, front_end,
                                                                retr):
    server = scripted({"RETR": retr})
    daemon = e2e.start(FTPPort="free")
    ok, data, answer = fetch(daemon, server, front_end)
    assert not ok and data != DATA, answer
    if front_end == "native" and retr is part_then_failure_reply:
        assert re.search(r"426 Connection closed; transfer aborted", answer), answer
    if front_end == "native":
        assert not [t for _, t in daemon.log() if t.startswith("FTP download by ")]


def reset(sock):
    """Closes sock with a reset rather than an end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def part_then_reset(final):
    """RETR whose first call sends part of the file and resets the data connection, then
    sends final; later calls are answered plainly."""
    calls = []

    def handler(conn, argument):
        calls.append(argument)
        if len(calls) > 1:
            return answer(conn, argument)
        conn.reply("150 Opening data connection.")
        data = conn.data_connection()
        data.sendall(DATA[:50000])
        reset(data)
        conn.reply(final)
        return None
    return handler


@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize("final", ["226 Transfer complete.", "426 Connection reset."])
def test_download_whose_data_connection_the_server_resets_never_passes_as_complete(
        e2e, scripted, front_end, final):
    # A reset ends the data connection, but what came before it may be cut, whatever the
    # server's final reply says: the client reads a failure, and the native proxy's
    # session goes on, its next download whole.
    server = scripted({"RETR": part_then_reset(final),
                       "ABOR": lambda conn, argument: conn.reply("226 Abort successful.")})
    daemon = e2e.start(FTPPort="free")
    if front_end == "http":
        ok, data, answer_ = fetch(daemon, server, front_end)
        assert not ok and data != DATA, answer_
        assert answer_.split()[1] == "502", answer_
        return
    f = ftplib.FTP()
    f.connect("127.0.0.1", daemon.ftp_port, timeout=WAIT)
    f.login("anonymous@127.0.0.1:%d" % server.port, "a@b")
    got = io.BytesIO()
    with pytest.raises((ftplib.error_temp, ConnectionResetError)) as failed:
        f.retrbinary("RETR f.bin", got.write)
    if failed.type is ConnectionResetError:
        # The data connection was reset: the transfer's reply is still to be read.
        with pytest.raises(ftplib.error_temp, match="^426 "):
            f.voidresp()
    assert got.getvalue() != DATA
    again = io.BytesIO()
    assert f.retrbinary("RETR f.bin", again.write).startswith("226")
    assert again.getvalue() == DATA
    assert f.sendcmd("NOOP").startswith("200")
    f.quit()
    logged = [t for _, t in daemon.log() if t.startswith("FTP download by ")]
    assert len(logged) == 1, logged


# A transfer the server began (its preliminary reply) and then failed, the final reply
# coming before any data: both replies in one write, so the daemon reads them at once,
# as it may when the data connection's reset is slow to show. The file or listing is
# there and what came may be cut: the ftp:// fetch answers 502 and tries nothing else
# (the listing after a file would answer 404, or a listing in the file's place).
BEGUN_THEN_FAILED = {
    "file, 426": {"RETR": lambda conn, argument: conn.send(
        "150 Opening data connection.\r\n426 Connection closed; transfer aborted.\r\n")},
    "file, 550": {"RETR": lambda conn, argument: conn.send(
        "150 Opening data connection.\r\n550 Read error.\r\n")},
    "listing, 426": {
        "RETR": lambda conn, argument: conn.reply("550 Not a plain file."),
        "CWD": lambda conn, argument: conn.reply("250 Directory changed."),
        "LIST": lambda conn, argument: conn.send(
            "150 Here comes the listing.\r\n426 Connection closed; transfer aborted.\r\n")},
}


@pytest.mark.parametrize("case", sorted(BEGUN_THEN_FAILED))
def test_ftp_url_whose_transfer_failed_after_it_began_is_a_bad_gateway(e2e, scripted, case):
    server = scripted(BEGUN_THEN_FAILED[case])
    daemon = e2e.start()
    ok, data, answer_ = fetch(daemon, server, "http")
    assert not ok and answer_.split()[1] == "502", answer_
    transfers = [c for c in server.commands if c.split()[0] in ("RETR", "LIST")]
    assert transfers == (["RETR f.bin"] if case.startswith("file") else
                         ["RETR f.bin", "LIST"]), server.commands


def test_tunnelled_file_whose_data_connection_the_server_resets_ends_in_a_reset(
        e2e, scripted):
    # A file passed on as it arrives, with no size known: its answer, framed by the
    # close, has gone out when the data connection is reset. It ends in a reset of the
    # client's connection, never in a close that reads as the file's end.
    server = scripted({"RETR": part_then_reset("226 Transfer complete."),
                       "SIZE": lambda conn, argument: conn.reply("550 No size here.")})
    acl = os.path.join(e2e.directory, "acl.conf")
    with open(acl, "w") as f:
        f.write("http_access tunnel all\n")
    daemon = e2e.start(AclConfigFile=acl)
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=WAIT) as sock:
        sock.sendall(request_bytes("GET", "ftp://127.0.0.1:%d/f.bin" % server.port))
        got = b""
        with pytest.raises(ConnectionResetError):
            while True:
                block = sock.recv(65536)
                assert block, got[:200]
                got += block
    assert got.startswith(b"HTTP/1.0 200 OK\r\n"), got[:200]


def store_watching_the_end(received):
    """STOR at a scripted server that keeps in received how its data connection ended
    ("end" or "reset") with the bytes that came, and answers accordingly."""
    def handler(conn, argument):
        conn.reply("150 Ready for data.")
        got = b""
        how = "end"
        with conn.data_connection() as data:
            try:
                while True:
                    piece = data.recv(65536)
                    if not piece:
                        break
                    got += piece
            except ConnectionResetError:
                how = "reset"
        received.append((how, got))
        conn.reply("226 Stored." if how == "end" else "426 Data connection reset.")
    return handler


@pytest.mark.parametrize("options", [{}, {"FTPDelayUploadTransferCommand": "0"},
                                     {"FTPUploadTunnel": "1"}],
                         ids=["held", "command-sent", "tunnel"])
def test_upload_whose_data_connection_the_client_resets_is_never_stored_whole(
        e2e, scripted, options):
    # The client sends part of its file and resets its data connection: the server never
    # reads the end of a whole file (the part reaches it, if at all, ended by a reset),
    # the client gets 426, and the session goes on.
    received = []
    server = scripted({"STOR": store_watching_the_end(received),
                       "ABOR": lambda conn, argument: conn.reply("226 Abort successful.")})
    daemon = e2e.start(FTPPort="free", **options)
    f = ftplib.FTP()
    f.connect("127.0.0.1", daemon.ftp_port, timeout=WAIT)
    f.login("anonymous@127.0.0.1:%d" % server.port, "a@b")
    f.voidcmd("TYPE I")
    data = f.transfercmd("STOR up.bin")
    data.sendall(DATA[:60000])
    reset(data)
    with pytest.raises(ftplib.error_temp, match="^426 "):
        f.voidresp()
    assert f.sendcmd("NOOP").startswith("200")
    f.quit()
    if options:
        # The command went to the server before the data: it saw its data connection end.
        wait_until(lambda: received, "the end of the server's data connection")
        assert [how for how, _ in received] == ["reset"], [(h, len(b)) for h, b in received]
    else:
        assert "STOR up.bin" not in server.commands and not received
    assert not [t for _, t in daemon.log() if t.startswith("FTP upload by ")]


def test_abor_of_a_download_the_server_finished_is_answered_by_the_proxy(e2e, scripted):
    # The client asks for the file before it connects to the passive port: the server
    # finishes the transfer while the proxy holds the data for the client. The client's
    # ABOR then ends that transfer at the proxy; the server, done with it, never sees it.
    server = scripted({})
    daemon = e2e.start(FTPPort="free")
    with daemon.ftp() as ctl:
        assert ctl.reply()[-1].startswith("220 ")
        assert ctl.command("USER anonymous@127.0.0.1:%d" % server.port)[-1].startswith("331 ")
        assert ctl.command("PASS a@b")[-1].startswith("230 ")
        assert ctl.command("TYPE I")[-1].startswith("200 ")
        assert ctl.command("PASV")[-1].startswith("227 ")
        ctl.send(b"RETR f.bin\r\n")
        assert ctl.line().startswith("150")
        daemon.wait_log(r"^got FTP reply from .*: 226 Transfer complete\.$")
        daemon.wait_log(r"^FTP data connection closed by server$")
        ctl.send(b"ABOR\r\n")
        replies = [ctl.reply() for _ in range(3)]
        assert replies == [["150 Aborting transfer ..."],
                           ["426 Connection closed; transfer aborted."],
                           ["226 ABOR command successful."]], replies
        assert ctl.command("NOOP") == ["200 OK."]
        assert ctl.command("QUIT")[-1].startswith("221 ")
    assert "ABOR" not in server.commands
    assert not [t for _, t in daemon.log() if t.startswith("FTP download by ")]


@pytest.mark.parametrize("greeting", ["421 Too many users, try again later.",
                                      "530 Not allowed from your address."])
def test_server_refusing_in_its_greeting_leaves_the_session_to_the_client(e2e, scripted,
                                                                         greeting):
    # The server's first connection refuses in its greeting and stays open. The client
    # gets the refusal; the proxy sends that server nothing, drops the connection and
    # answers the client's next commands itself, a new login included.
    first = threading.Event()
    dropped = threading.Event()

    def greet(conn):
        if first.is_set():
            return conn.reply("220 Scripted server.")
        first.set()
        conn.reply(greeting)
        if conn.command() is None:
            dropped.set()
    server = scripted({"greeting": greet})
    daemon = e2e.start(FTPPort="free")
    with daemon.ftp() as ctl:
        assert ctl.reply()[-1].startswith("220 ")
        assert ctl.command("USER anonymous@127.0.0.1:%d" % server.port) == [greeting]
        wait_until(dropped.is_set, "the refusing connection to be dropped")
        assert ctl.command("NOOP") == ["530 Login with USER <username>@<host>[:port] first."]
        assert ctl.command("USER anonymous@127.0.0.1:%d" % server.port)[-1].startswith("331 ")
        assert ctl.command("PASS a@b")[-1].startswith("230 ")
        assert ctl.command("QUIT")[-1].startswith("221 ")
    assert server.commands == ["USER anonymous", "PASS a@b", "QUIT"], server.commands


@pytest.mark.parametrize("leaving", ["QUIT", "close", "close-behind-queued-commands"])
def test_client_leaving_a_server_that_never_greets_ends_the_session(e2e, scripted, leaving):
    # The server takes the connection and never says a word. The proxy may wait for the
    # greeting as long as the client does; once the client sends QUIT or goes away, even
    # with more than a line's worth of commands still queued, the session ends and its
    # server connection and descriptors are gone.
    accepted = threading.Event()
    dropped = threading.Event()

    def silent(conn):
        accepted.set()
        conn.sock.settimeout(None)
        if conn.command() is None:
            dropped.set()
        return "end"
    server = scripted({"greeting": silent})
    daemon = e2e.start(FTPPort="free")
    fd_dir = "/proc/%d/fd" % daemon.proc.pid
    idle_fds = len(os.listdir(fd_dir))
    with daemon.ftp() as ctl:
        assert ctl.reply()[-1].startswith("220 ")
        ctl.send(b"USER anonymous@127.0.0.1:%d\r\n" % server.port)
        wait_until(accepted.is_set, "the server to take the connection")
        if leaving == "QUIT":
            assert ctl.command("QUIT") == ["221 Goodbye."]
            assert ctl.line() is None
        elif leaving == "close-behind-queued-commands":
            # More than a line's worth: the proxy leaves the rest in the socket and reads
            # the client no more.
            ctl.send(b"NOOP\r\n" * 2000)
            wait_until(lambda: sum(int(n) for n in re.findall(
                r"bytes received from 127\.0\.0\.1: (\d+) \(fd", daemon.log_text())) > 8192,
                "a line's worth of queued commands")
    wait_until(dropped.is_set, "the server connection to be dropped")
    daemon.wait_log(r"^finished FTP session with id ")
    wait_until(lambda: len(os.listdir(fd_dir)) == idle_fds, "the session's descriptors to close")
    assert server.commands == [], server.commands


ENDLESS_SERVER_TIMEOUT = 2
# The endless peer goes on for WAIT seconds: an answer well before that shows the bound,
# with room for a slow machine.
ENDLESS_BOUND = ENDLESS_SERVER_TIMEOUT + 15
ENDLESS_GAP = 0.3


def endless(first, repeated):
    """A handler (greeting or command) that sends first, then repeated every ENDLESS_GAP
    seconds, each well within ServerTimeout, until the daemon closes the connection."""
    def handler(conn, argument=None):
        deadline = time.monotonic() + WAIT
        try:
            conn.send(first)
            while time.monotonic() < deadline and not select.select([conn.sock], [], [],
                                                                    ENDLESS_GAP)[0]:
                conn.send(repeated)
        except OSError:
            pass  # the daemon closed between the look and the send
        return "end"
    return handler


# Replies to an ftp:// URL whose final line never comes: preliminary replies without end
# (RFC 959 allows one per command) fail the fetch as a bad reply at once; a reply whose
# lines never end is bounded by ServerTimeout from its first byte.
ENDLESS_REPLIES = [
    ("120-greetings", "greeting", "120 Ready in a moment.\r\n", "120 Ready in a moment.\r\n",
     502, "Unable to get FTP reply."),
    ("150-replies-to-retr", "RETR", "150 Opening data connection.\r\n",
     "150 Opening data connection.\r\n", 502, "Unable to get FTP reply."),
    ("multi-line-greeting", "greeting", "220-Welcome.\r\n", "220-More welcome.\r\n", 504,
     "Timeout while waiting for response."),
    ("multi-line-150", "RETR", "150-Opening data connection.\r\n", " still opening\r\n", 504,
     "Timeout while waiting for response."),
]


@pytest.mark.parametrize("command,first,repeated,status,text",
                         [r[1:] for r in ENDLESS_REPLIES], ids=[r[0] for r in ENDLESS_REPLIES])
def test_ftp_url_reply_that_never_ends_fails_in_bounded_time(e2e, scripted, command, first,
                                                             repeated, status, text):
    if status == 502:
        e2e.expect_error(r"^failed to get FTP reply$")
    server = scripted({command: endless(first, repeated)})
    daemon = e2e.start(ServerTimeout=str(ENDLESS_SERVER_TIMEOUT), ClientTimeout="600")
    started = time.monotonic()
    # A daemon that waits on forever fails the read well before WAIT.
    with Client(daemon.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", "ftp://127.0.0.1:%d/f.bin" % server.port))
        resp = c.response()
    took = time.monotonic() - started
    assert resp.status == status and text.encode() in resp.body, resp.head
    assert took < ENDLESS_BOUND, "the answer took %.1f s" % took


# What the server sends on the control connection once the answer to an ftp:// URL went
# out (the daemon sent QUIT before it): the client's keep-alive connection still waits
# for its next request no longer than ClientTimeout, however the server's bytes come.
# Each send is well within ServerTimeout and ClientTimeout. name -> (what the server
# sends first, what it then repeats).
AFTER_ANSWER_TIMEOUT = 2
# The server goes on for WAIT seconds: an end well before that shows the bound, with
# room for a slow machine.
AFTER_ANSWER_BOUND = 30
AFTER_THE_ANSWER = [
    ("quit-reply-lines-without-end", "221-Goodbye.\r\n", " and more\r\n"),
    ("quit-reply-trickled-byte-by-byte", "221 Goodbye", "."),
]


def fetch_then_wait_for_the_end(daemon, server, answered):
    """Fetches f.bin from server through daemon on one keep-alive connection, sets
    answered once the whole answer is in, and waits for the daemon to close the
    connection (a daemon that waits on forever fails the read at WAIT); the seconds
    from the answer to the close."""
    with Client(daemon.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", "ftp://127.0.0.1:%d/f.bin" % server.port))
        resp = c.response()
        assert resp.status == 200 and resp.body == DATA, resp.head
        answered.set()
        started = time.monotonic()
        assert c.closed_by_peer()
        return time.monotonic() - started


@pytest.mark.parametrize("first,repeated", [r[1:] for r in AFTER_THE_ANSWER],
                         ids=[r[0] for r in AFTER_THE_ANSWER])
def test_ftp_server_sending_after_the_answer_does_not_hold_the_client(e2e, scripted, first,
                                                                      repeated):
    answered = threading.Event()
    goes_on = endless(first, repeated)

    def quit_(conn, argument):
        # Only once the client has its answer: all of it comes after the answer.
        answered.wait(WAIT)
        return goes_on(conn)
    server = scripted({"QUIT": quit_})
    daemon = e2e.start(ServerTimeout=str(AFTER_ANSWER_TIMEOUT),
                       ClientTimeout=str(AFTER_ANSWER_TIMEOUT))
    took = fetch_then_wait_for_the_end(daemon, server, answered)
    assert took < AFTER_ANSWER_BOUND, "the connection ended after %.1f s" % took
    assert daemon.log_matching(r"^connection to client \(127\.0\.0\.1\) timed out$")
    assert server.commands.count("QUIT") == 1, server.commands
    assert server.commands[-1] == "QUIT", server.commands


def test_ftp_server_greeting_anew_behind_the_quit_reply_gets_no_command(e2e, scripted):
    # Behind its reply to the QUIT the server greets again and answers what comes: the
    # fetch is over, the control connection closes with that reply and nothing more is
    # sent to the server.
    answered = threading.Event()

    def quit_(conn, argument):
        answered.wait(WAIT)
        try:
            conn.reply("221 Goodbye.")
            # Each further line took the daemon a step further into a new login.
            for _ in range(3):
                time.sleep(0.3)
                conn.reply("220 Hello again.")
        except OSError:
            return "end"  # the daemon closed the connection
        return None  # each command that comes gets its plain answer
    server = scripted({"QUIT": quit_})
    daemon = e2e.start(ServerTimeout=str(AFTER_ANSWER_TIMEOUT),
                       ClientTimeout=str(AFTER_ANSWER_TIMEOUT))
    fetch_then_wait_for_the_end(daemon, server, answered)
    assert server.commands[-1] == "QUIT", server.commands


def tuple_of(port):
    return "127,0,0,1,%d,%d" % (port >> 8, port & 255)


# 227 replies that both front ends read alike ({t}: the listening data port's six
# numbers; {p}: its two port numbers; {other}: a port nobody listens on): the first place
# where six numbers stand counts, other numbers before it are passed over, and numbers
# with blanks between or of four digits are no address.
PASV_REPLIES = [
    ("227 Entering Passive Mode for 1 transfer ({t})", True),
    ("227-The data port is ({t})\r\n227 Or ({other})", True),
    ("227 Entering Passive Mode (127, 0, 0, 1, {p})", False),
    ("227 Entering Passive Mode (0127,0,0,1,{p})", False),
]


@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize("form,usable", PASV_REPLIES,
                         ids=["number-before", "first-of-two-lines", "blanks", "four-digits"])
def test_both_front_ends_read_a_passive_reply_alike(e2e, scripted, front_end, form, usable):
    def passive(conn, argument):
        conn.passive = socket.create_server(("127.0.0.1", 0))
        port = conn.passive.getsockname()[1]
        conn.reply(form.format(t=tuple_of(port), p="%d,%d" % (port >> 8, port & 255),
                               other=tuple_of(free_port())))
    server = scripted({"PASV": passive})
    daemon = e2e.start(FTPPort="free")
    ok, data, answer = fetch(daemon, server, front_end)
    assert ok == usable and (data == DATA) == usable, answer
    assert server.commands.count("RETR f.bin") == (1 if usable else 0)


def test_commands_queued_behind_a_download_wait_for_its_release(e2e, scripted):
    # The server sends its final reply while its data connection still stands, and
    # closes that only once the proxy has read the reply. The client has queued the next
    # transfer's PORT behind its RETR: taken before the held file is released, it would
    # drop that file and leave the client's data connection open for ever.
    started = {}

    def retr(conn, argument):
        conn.reply("150 Opening data connection.")
        with conn.data_connection() as data:
            data.sendall(DATA)
            conn.reply("226 Transfer complete.")
            started["daemon"].wait_log(r"^got FTP reply from .*: 226 Transfer complete\.$")
    server = scripted({"RETR": retr})
    daemon = started["daemon"] = e2e.start(FTPPort="free")
    with daemon.ftp() as ctl, socket.create_server(("127.0.0.1", 0)) as next_data:
        assert ctl.reply()[-1].startswith("220 ")
        assert ctl.command("USER anonymous@127.0.0.1:%d" % server.port)[-1].startswith("331 ")
        assert ctl.command("PASS a@b")[-1].startswith("230 ")
        data = passive_data(ctl)
        port = next_data.getsockname()[1]
        ctl.send(b"RETR f.bin\r\nPORT 127,0,0,1,%d,%d\r\n" % (port >> 8, port & 255))
        assert recv_until_closed(data) == DATA
        replies = [ctl.reply()]
        while not replies[-1][-1].startswith("226 "):
            replies.append(ctl.reply())
            assert replies[-1][-1][:1] in ("1", "2"), replies
        assert ctl.reply() == ["200 OK."], replies
        assert ctl.command("QUIT")[-1].startswith("221 ")
    assert [c for c in server.commands if c.startswith("PORT ")], server.commands


@pytest.mark.parametrize("transfer,queued,queued_reply", [
    ("RETR empty.bin", "PASV", r"227 Entering Passive Mode \(127,0,0,1,\d+,\d+\)"),
    ("LIST", "PASV", r"227 Entering Passive Mode \(127,0,0,1,\d+,\d+\)"),
    ("RETR empty.bin", "NOOP", r"200 OK\.")])
def test_empty_transfer_answered_before_its_data_ends_keeps_its_final_reply(
        e2e, scripted, transfer, queued, queued_reply):
    # The server sends its final reply for an empty file or listing first and ends the
    # data connection only once the proxy has read that reply. The client has queued its
    # next command behind the transfer: it must wait for the release, else the transfer
    # loses its data connection and the client its final reply.
    started = {}

    def empty(conn, argument):
        conn.reply("150 Opening data connection.")
        with conn.data_connection():
            conn.reply("226 Transfer complete.")
            started["daemon"].wait_log(r"^got FTP reply from .*: 226 Transfer complete\.$")
    server = scripted({"RETR": empty, "LIST": empty})
    daemon = started["daemon"] = e2e.start(FTPPort="free")
    with daemon.ftp() as ctl:
        assert ctl.reply()[-1].startswith("220 ")
        assert ctl.command("USER anonymous@127.0.0.1:%d" % server.port)[-1].startswith("331 ")
        assert ctl.command("PASS a@b")[-1].startswith("230 ")
        data = passive_data(ctl)
        ctl.send(("%s\r\n%s\r\n" % (transfer, queued)).encode())
        assert recv_until_closed(data) == b""
        replies = [ctl.reply()]
        while not replies[-1][-1].startswith("226 "):
            replies.append(ctl.reply())
            assert replies[-1][-1][:1] in ("1", "2"), replies
        last = ctl.reply()
        assert len(last) == 1 and re.match(queued_reply + "$", last[0]), (replies, last)
        assert ctl.command("QUIT")[-1].startswith("221 ")
    assert server.commands.count(queued) == (2 if queued == "PASV" else 1), server.commands


class ListingPage(html.parser.HTMLParser):
    """The links of an ftp:// listing page (href, text) and its table rows' tags."""

    def __init__(self, text):
        super().__init__()
        self.links = []
        self.rows = []
        self.href = None
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.href = dict(attrs)["href"]
            self.links.append([self.href, ""])
        elif tag == "tr":
            self.rows.append(["tr"])
        elif self.rows and tag == "td":
            self.rows[-1].append(tag)

    def handle_endtag(self, tag):
        if tag == "a":
            self.href = None
        elif tag == "tr":
            self.rows[-1].append("/tr")

    def handle_data(self, data):
        if self.href is not None:
            self.links[-1][1] += data


def test_listing_page_keeps_every_name_whole_and_escaped(e2e, scripted):
    # Names of a hostile server's listing: markup, and quotes whose escaped forms make a
    # table row longer than any fixed buffer. Every row stands whole, and each link's
    # text and target give the name back.
    names = ["<script>alert(1)</script>.txt", '"' * 900, "a&b'c <i>.txt", "last.txt"]

    def listing(conn, argument):
        conn.reply("150 Here it comes.")
        with conn.data_connection() as data:
            data.sendall("".join("-rw-r--r--   1 a b 12 Jan 01 2020 %s\r\n" % name
                                 for name in names).encode("latin-1"))
        conn.reply("226 Done.")
    server = scripted({"LIST": listing, "CWD": lambda conn, argument: conn.reply("250 OK.")})
    daemon = e2e.start(FTPPort="free")
    resp = daemon.request(request_bytes("GET", "ftp://127.0.0.1:%d/dir/" % server.port))
    assert resp.status == 200, resp.start_line
    page = ListingPage(resp.body.decode("latin-1"))
    assert page.rows == [["tr", "td", "td", "td", "td", "/tr"]] * len(names), page.rows
    files = [(urllib.parse.unquote(href), text) for href, text in page.links
             if not href.startswith("ftp:")]
    assert files == [(name, name) for name in names], files


LONG_ENTRY = "-rw-r--r--   1 a b 12 Jan 01 2020 "


@pytest.mark.parametrize("end", ["\r\n", "\n", "\r"], ids=["crlf", "lf", "cr"])
@pytest.mark.parametrize("memory", ["1000000", "10"], ids=["in-memory", "in-file"])
def test_listing_lines_of_any_length_stay_whole(e2e, scripted, memory, end):
    # Listing lines far longer than a kilobyte, held in memory or in a temporary file:
    # each is one entry with its whole name. One name holds, from its 1024th byte of the
    # line on, text that reads as an entry of its own ("ghost.txt"): a line read in
    # pieces would show that file, which the server never listed. Unrecognised lines
    # ("total", a blank one) are passed over alike in both stores.
    ghost = "y" * (1023 - len(LONG_ENTRY)) + "-rw-r--r-- 1 a b 7 Jan 01 2020 ghost.txt"
    names = ["n" * 1500 + ".txt", ghost, "<" + "m" * 5000 + ">.bin", "last.txt"]
    lines = ["total 4"] + [LONG_ENTRY + name for name in names[:2]] + [""] + \
            [LONG_ENTRY + name for name in names[2:]]

    def listing(conn, argument):
        conn.reply("150 Here it comes.")
        with conn.data_connection() as data:
            data.sendall("".join(line + end for line in lines).encode("latin-1"))
        conn.reply("226 Done.")
    server = scripted({"LIST": listing, "CWD": lambda conn, argument: conn.reply("250 OK.")})
    daemon = e2e.start(MemoryCacheSize=memory)
    resp = daemon.request(request_bytes("GET", "ftp://127.0.0.1:%d/dir/" % server.port))
    assert resp.status == 200, resp.start_line
    page = ListingPage(resp.body.decode("latin-1"))
    files = [(urllib.parse.unquote(href), text) for href, text in page.links
             if not href.startswith("ftp:")]
    assert files == [(name, name) for name in names], [(h[:60], t[:60]) for h, t in files]
    assert page.rows == [["tr", "td", "td", "td", "td", "/tr"]] * len(names), page.rows


def reset_before_reply(replies, started):
    """RETR whose data connection the server resets before it replies with replies (the
    daemon has seen the reset by then): as a server refusing the transfer drops the
    passive connection it had accepted for it."""

    def handler(conn, argument):
        reset(conn.data_connection())
        started["daemon"].wait_log(r"^failed to receive FTP data$")
        for reply in replies:
            conn.reply(reply)
    return handler


@pytest.mark.parametrize("replies,status", [
    (["550 d: not a regular file."], 200),
    (["150 Opening data connection.", "226 Transfer complete."], 502),
    (["226 Transfer complete."], 502)], ids=["refused", "started", "completed"])
def test_data_connection_reset_before_the_transfer_began(e2e, scripted, replies, status):
    # A refused RETR, its passive connection reset first: the directory is listed as
    # the next attempt. A transfer that began, or passed for done, with its data
    # connection lost never passes as an empty file.
    started = {}

    def listing(conn, argument):
        conn.reply("150 Here it comes.")
        with conn.data_connection() as data:
            data.sendall(b"-rw-r--r--   1 a b 12 Jan 01 2020 inner.txt\r\n")
        conn.reply("226 Done.")
    server = scripted({"RETR": reset_before_reply(replies, started), "LIST": listing,
                       "SIZE": lambda conn, argument: conn.reply("550 Not a regular file."),
                       "CWD": lambda conn, argument: conn.reply("250 OK.")})
    daemon = started["daemon"] = e2e.start()
    resp = daemon.request(request_bytes("GET", "ftp://127.0.0.1:%d/pub/d" % server.port))
    assert resp.status == status, (resp.start_line, resp.body[:300])
    if status == 200:
        assert b'<A href="inner.txt">inner.txt</A>' in resp.body
        after = server.commands[server.commands.index("RETR d") + 1:]
        assert after[:4] == ["TYPE A", "PASV", "CWD d", "LIST"], server.commands
    else:
        assert b"Unable to retrieve FTP data." in resp.body


def test_listing_page_that_cannot_be_stored_whole_is_not_sent(e2e, scripted, small_tmp):
    # The listing fits in memory, its page does not and finds the temporary directory
    # full part way: the client gets an error, never the part of the page that was
    # stored, framed as the whole listing.
    lines = ["-rw-r--r--   1 a b 12 Jan 01 2020 file%05d.txt" % i for i in range(3000)]

    def listing(conn, argument):
        conn.reply("150 Here it comes.")
        with conn.data_connection() as data:
            data.sendall("".join(line + "\r\n" for line in lines).encode())
        conn.reply("226 Done.")
    server = scripted({"LIST": listing, "CWD": lambda conn, argument: conn.reply("250 OK.")})
    e2e.expect_error(r"^failed to append HTTP body data to file .*No space left on device")
    e2e.expect_error(r"^failed to create HTTP object for FTP (directory listing|data)$")
    daemon = e2e.start(MemoryCacheSize="200000", TemporaryDir=small_tmp)
    resp = daemon.request(request_bytes("GET", "ftp://127.0.0.1:%d/dir/" % server.port))
    assert resp.status == 500, (resp.start_line, len(resp.body), resp.body[-100:])
    assert b"file02999.txt" not in resp.body


def descriptors(daemon, since=None):
    """The daemon's open descriptors and what they name (those not in since alone)."""
    fd_dir = "/proc/%d/fd" % daemon.proc.pid
    found = {}
    for fd in os.listdir(fd_dir):
        try:
            found[fd] = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            pass
    return {fd: name for fd, name in found.items() if since is None or since.get(fd) != name}


def flood(sock, data):
    """Sends data without blocking until the proxy's socket takes no more for a while;
    returns the bytes sent."""
    sock.setblocking(False)
    sent = 0
    while sent < len(data):
        if not select.select([], [sock], [], 2.0)[1]:
            break
        try:
            sent += sock.send(data[sent:sent + 65536])
        except BlockingIOError:
            pass
    sock.setblocking(True)
    return sent


@pytest.mark.parametrize("client", ["closing", "flooding", "staying"])
def test_commands_queued_behind_a_silent_server_are_looked_behind(e2e, scripted, client):
    # The server does not answer STAT, and the client queues commands behind it.
    # "closing": more than the proxy's socket takes, then a close; it has read every
    # reply, so the close is a plain one (no reset) behind bytes the proxy has not read.
    # Once the session has been idle for ClientTimeout those bytes are taken in, the close
    # comes to light and the session ends, its server connection and descriptors gone.
    # "flooding": more than the proxy holds (1 MiB) and the client stays: it is given up
    # with 421. "staying": a smaller queue, and the client waits: what the proxy took
    # meanwhile is served in order once the server answers.
    answer_stat = threading.Event()
    dropped = threading.Event()

    def stat(conn, argument):
        if client == "staying":
            answer_stat.wait(WAIT)
            conn.reply("211 Status.")
            return None
        conn.sock.settimeout(None)
        while conn.command() is not None:
            pass
        dropped.set()
        return "end"
    server = scripted({"STAT": stat})
    daemon = e2e.start(FTPPort="free", ClientTimeout="2")
    idle = descriptors(daemon)
    ctl = daemon.ftp()
    assert ctl.reply()[-1].startswith("220 ")
    assert ctl.command("USER anonymous@127.0.0.1:%d" % server.port)[-1].startswith("331 ")
    assert ctl.command("PASS a@b")[-1].startswith("230 ")
    ctl.send(b"STAT\r\n")
    wait_until(lambda: "STAT" in server.commands, "STAT at the server")
    if client == "staying":
        noops = 6000
        ctl.send(b"NOOP\r\n" * noops)

        def received():
            return sum(int(n) for n in re.findall(
                r"bytes received from 127\.0\.0\.1: (\d+) \(fd", daemon.log_text()))
        wait_until(lambda: received() > noops * 6, "the queued commands to be taken")
        answer_stat.set()
        assert ctl.reply() == ["211 Status."]
        for _ in range(noops):
            assert ctl.reply() == ["200 OK."]
        assert ctl.command("QUIT")[-1].startswith("221 ")
        ctl.close()
        daemon.wait_log(r"^finished FTP session with id ")
        return
    if client == "closing":
        # Well within what the proxy takes in, well beyond a line's worth.
        data = b"NOOP\r\n" * (600 * 1024 // 6)
        assert flood(ctl.sock, data) == len(data)
        ctl.close()
    else:
        assert flood(ctl.sock, b"NOOP\r\n" * (16 * 1024 * 1024 // 6)) > 1024 * 1024
        assert ctl.reply() == ["421 Timeout."]
        assert ctl.line() is None
        ctl.close()
    wait_until(dropped.is_set, "the server connection to be dropped")
    daemon.wait_log(r"^finished FTP session with id ")
    try:
        wait_until(lambda: len(descriptors(daemon)) == len(idle),
                   "the session's descriptors to close")
    except HarnessError as e:
        raise HarnessError("%s (new since the start: %r)"
                           % (e, descriptors(daemon, since=idle))) from None
    assert server.commands[-1] == "STAT", server.commands[-3:]
    assert bool(daemon.log_matching(r"^connection to FTP client \(127\.0\.0\.1\) timed out$")) \
        == (client == "flooding")


def never_connecting(final):
    """A RETR handler that answers 150 and never opens the active data connection; with
    final, it sends 226 at once as for an empty file."""
    def handler(conn, argument):
        conn.reply("150 Opening data connection.")
        if final:
            conn.reply("226 Transfer complete.")
    return handler


def port_argument(sock):
    port = sock.getsockname()[1]
    return "127,0,0,1,%d,%d" % (port >> 8, port & 255)


def port_closed(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
    except ConnectionRefusedError:
        return True
    return False


@pytest.mark.parametrize("side,command,server_final", [
    ("server", "RETR f.bin", False), ("server", "RETR f.bin", True),
    ("server", "STOR up.bin", False), ("client", "RETR f.bin", True),
    ("client", "STOR up.bin", False)])
def test_data_connection_that_never_comes_fails_the_transfer(e2e, scripted, side, command,
                                                             server_final):
    # side "server": active mode, and the server never connects to the proxy's listening
    # data socket (it may even answer 226 as for an empty file; for a held upload it has
    # the command once the data was found clean). side "client": passive mode, and the
    # client never connects to the proxy's. After ServerTimeout (the server) or
    # ClientTimeout (the client) the client gets 425, the listening socket is closed, a
    # server that has not ended the transfer gets ABOR (its replies stay at the proxy),
    # and the session goes on.
    def abor(conn, argument):
        conn.reply("426 Transfer aborted.")
        conn.reply("226 Abort successful.")
    handlers = {"ABOR": abor}
    if side == "server":
        handlers["RETR"] = never_connecting(server_final)
        handlers["STOR"] = never_connecting(False)
    server = scripted(handlers)
    daemon = e2e.start(FTPPort="free", ServerTimeout="2", ClientTimeout="3", SendProgress="0")
    with daemon.ftp() as ctl, socket.create_server(("127.0.0.1", 0)) as own_data:
        assert ctl.reply()[-1].startswith("220 ")
        assert ctl.command("USER anonymous@127.0.0.1:%d" % server.port)[-1].startswith("331 ")
        assert ctl.command("PASS a@b")[-1].startswith("230 ")
        if side == "server":
            assert ctl.command("PORT " + port_argument(own_data))[-1].startswith("200 ")
            argument = next(c for c in server.commands if c.startswith("PORT "))[5:]
        else:
            reply = ctl.command("PASV")[-1]
            argument = re.search(r"\((.*)\)", reply).group(1)
        numbers = [int(n) for n in argument.split(",")]
        listening = numbers[4] * 256 + numbers[5]
        ctl.send(command.encode() + b"\r\n")
        assert ctl.line().startswith("150 ")
        if side == "server" and command.startswith("STOR"):
            # The proxy connected to the client's port: the upload's data goes there.
            data, _ = own_data.accept()
            data.sendall(b"clean data")
            data.close()
        assert ctl.reply() == ["425 Can't open data connection"]
        assert port_closed(listening)
        assert ctl.command("NOOP") == ["200 OK."]
        assert ctl.command("QUIT")[-1].startswith("221 ")
    peer = "server" if side == "server" else "client"
    assert daemon.log_matching(r"^could not establish data connection to FTP %s " % peer)
    if side == "server" and not server_final:
        assert server.commands[-5:] == [command, "ABOR", "NOOP", "NOOP", "QUIT"], server.commands
    else:
        assert "ABOR" not in server.commands, server.commands
    if command.startswith("STOR") and side == "client":
        assert not any(c.startswith("STOR") for c in server.commands), server.commands
    daemon.wait_log(r"^finished FTP session with id ")


def test_active_transfer_answered_before_the_server_connects_keeps_its_order(e2e, scripted):
    # Active mode: the server sends 150 and 226 and only then, once the proxy has read
    # them, connects to the proxy's data port and sends the file. The client has queued
    # NOOP behind RETR: it waits for the transfer's release, so the client gets the file
    # and its replies in order.
    started = {}
    address = {}

    def port(conn, argument):
        numbers = [int(n) for n in argument.split(",")]
        address["at"] = ("%d.%d.%d.%d" % tuple(numbers[:4]), numbers[4] * 256 + numbers[5])
        conn.reply("200 PORT command successful.")

    def late(conn, argument):
        conn.reply("150 Opening data connection.")
        conn.reply("226 Transfer complete.")
        started["daemon"].wait_log(r"^got FTP reply from .*: 226 Transfer complete\.$")
        with socket.create_connection(address["at"], timeout=WAIT) as data:
            data.sendall(DATA)
    server = scripted({"PORT": port, "RETR": late})
    daemon = started["daemon"] = e2e.start(FTPPort="free", SendProgress="0")
    with daemon.ftp() as ctl, socket.create_server(("127.0.0.1", 0)) as own_data:
        assert ctl.reply()[-1].startswith("220 ")
        assert ctl.command("USER anonymous@127.0.0.1:%d" % server.port)[-1].startswith("331 ")
        assert ctl.command("PASS a@b")[-1].startswith("230 ")
        assert ctl.command("PORT " + port_argument(own_data))[-1].startswith("200 ")
        ctl.send(b"RETR f.bin\r\nNOOP\r\n")
        assert ctl.line().startswith("150 ")
        data, _ = own_data.accept()
        assert recv_until_closed(data) == DATA
        replies = [ctl.reply()]
        while not replies[-1][-1].startswith("226 "):
            replies.append(ctl.reply())
        assert ctl.reply() == ["200 OK."], replies
        assert ctl.command("QUIT")[-1].startswith("221 ")
    assert server.commands[-3:] == ["RETR f.bin", "NOOP", "QUIT"], server.commands


def logged_in(daemon, server):
    """A raw control connection through the proxy, logged in at server."""
    ctl = daemon.ftp()
    assert ctl.reply()[-1].startswith("220 ")
    assert ctl.command("USER anonymous@127.0.0.1:%d" % server.port)[-1].startswith("331 ")
    assert ctl.command("PASS a@b")[-1].startswith("230 ")
    return ctl


def commands_after(server, command):
    return server.commands[server.commands.index(command) + 1:]


PWD_REPLY = ['257 "/" is the current directory.']
UNSOLICITED = ["421 Protocol error: unsolicited reply from the FTP server."]


def abor_answered(*replies):
    """A RETR handler that answers 150, takes the data connection, sends nothing on it
    and answers the ABOR that follows with replies."""
    def handler(conn, argument):
        conn.reply("150 Opening data connection.")
        with conn.data_connection():
            line = conn.command()
            if line != "ABOR":
                raise AssertionError("ABOR expected, got %r" % line)
            for text in replies:
                conn.reply(text)
    return handler


# How servers answer an ABOR that ends a running download: its reply alone, the aborted
# command's own reply first, codes outside those RFC 959 names, and the aborted
# command's 426 standing for ABOR's reply too (the NOOP's 200 behind it is no answer to
# ABOR, which RFC 959 answers with 225 or 226). One that never answers the ABOR leaves
# it open which of its replies the NOOP behind it got.
ABOR_ANSWERS = [
    (["200 ABOR command successful."], True),
    (["225 No transfer to abort."], True),
    (["226 Abort successful."], True),
    (["426 Transfer aborted.", "226 Abort successful."], True),
    (["226 Transfer complete.", "225 No transfer to abort."], True),
    (["426 Transfer aborted."], True),
    ([], False),
]


@pytest.mark.parametrize("answers,in_step", ABOR_ANSWERS,
                         ids=["200", "225", "226", "426-then-226", "226-then-225", "426-alone",
                              "abor-unanswered"])
def test_abor_clean_up_matches_every_server_reply_to_its_command(e2e, scripted, answers,
                                                                 in_step):
    # The client aborts a download the server has begun: the proxy answers it and sends
    # the server ABOR and a NOOP, whose replies stay at the proxy. The client's next
    # command gets its own reply. When the replies cannot be matched, the session ends
    # with 421 once the server has been silent for ServerTimeout.
    server = scripted({"RETR": abor_answered(*answers)})
    daemon = e2e.start(FTPPort="free", SendProgress="0", ServerTimeout="2")
    with logged_in(daemon, server) as ctl:
        assert ctl.command("PASV")[-1].startswith("227 ")
        assert ctl.command("RETR f.bin") == ["150 Opening data connection."]
        assert ctl.command("ABOR") == ["426 Connection closed; transfer aborted."]
        assert ctl.reply() == ["226 ABOR command successful."]
        if in_step:
            assert ctl.command("PWD") == PWD_REPLY
            assert ctl.command("QUIT")[-1].startswith("221 ")
        else:
            assert ctl.command("PWD") == ["421 Timeout."]
            assert ctl.line() is None
    assert commands_after(server, "RETR f.bin") == (["ABOR", "NOOP", "PWD", "QUIT"] if in_step
                                                    else ["ABOR", "NOOP"])
    assert bool(daemon.log_matching(r"^connection to server \(127\.0\.0\.1\) timed out$")) \
        != in_step


def test_multi_line_replies_to_keep_alive_commands_are_dropped_whole(e2e, scripted):
    # The server answers the keep-alive NOOPs of a long scan with two-line replies: each
    # reply is dropped whole, and the client's next command gets its own.
    e2e.scanner_args = ["--progress", "8", "--progress-interval", "400"]
    server = scripted({"NOOP": lambda conn, argument: conn.send(
        "200-Still here.\r\n200 NOOP ok.\r\n")})
    daemon = e2e.start(FTPPort="free", KeepaliveInterval="1")
    f = ftplib.FTP()
    f.connect("127.0.0.1", daemon.ftp_port, timeout=WAIT)
    f.login("anonymous@127.0.0.1:%d" % server.port, "a@b")
    got = io.BytesIO()
    assert f.retrbinary("RETR f.bin", got.write).endswith("\n226 Transfer complete.")
    assert got.getvalue() == DATA
    assert f.sendcmd("PWD") == PWD_REPLY[0]
    f.quit()
    assert "NOOP" in commands_after(server, "RETR f.bin")


def test_reply_while_an_upload_is_held_is_unsolicited(e2e, scripted):
    # The proxy holds the client's STOR until the data is scanned: the server has no
    # command to answer, so a reply from it now is no verdict on the upload.
    server = scripted({})
    daemon = e2e.start(FTPPort="free")
    with logged_in(daemon, server) as ctl:
        with passive_data(ctl):
            assert ctl.command("STOR up.bin") == ["150 Opening data connection."]
            server.conns[0].reply("226 Transfer complete.")
            assert ctl.reply() == UNSOLICITED
            assert ctl.line() is None
    assert not [c for c in server.commands if c.startswith("STOR")], server.commands
    daemon.wait_log(r"^unsolicited reply from FTP server 127\.0\.0\.1: 226 Transfer complete\.$")


def test_server_ending_an_idle_session_gives_the_client_its_421(e2e, scripted):
    # A server closes an idle session with 421 and its reason (RFC 959 allows that reply
    # at any time; vsftpd and ProFTPD send it on their idle time-out). The client gets the
    # server's reply, not a protocol error of the proxy's, and the session ends.
    def pass_then_close(conn, argument):
        conn.reply("230 Logged in.")
        conn.reply("421 Timeout.")
        return "end"
    server = scripted({"PASS": pass_then_close})
    daemon = e2e.start(FTPPort="free")
    with logged_in(daemon, server) as ctl:
        assert ctl.reply() == ["421 Timeout."]
        assert ctl.line() is None
    daemon.wait_log(r"^finished FTP session with id ")


def test_second_final_reply_of_a_download_is_never_taken_for_the_next_command(e2e,
                                                                             scripted):
    # The server sends a second 226 for a download while the proxy scans the data. The
    # client has queued PWD behind RETR: PWD must not get that 226 for its reply.
    e2e.scanner_args = ["--progress", "6", "--progress-interval", "300"]
    started = {}

    def retr(conn, argument):
        conn.reply("150 Opening data connection.")
        with conn.data_connection() as data:
            data.sendall(DATA)
        conn.reply("226 Transfer complete.")
        started["daemon"].wait_log(r"^scanning FTP data received from server \.\.\.$")
        conn.reply("226 Closing data connection.")
    server = scripted({"RETR": retr})
    daemon = started["daemon"] = e2e.start(FTPPort="free", SendProgress="0")
    with logged_in(daemon, server) as ctl:
        data = passive_data(ctl)
        ctl.send(b"RETR f.bin\r\nPWD\r\n")
        assert ctl.reply() == ["150 Opening data connection."]
        assert recv_until_closed(data) == DATA
        assert ctl.reply() == ["226-Scan result: no alert found in: /f.bin",
                               "226 Transfer complete."]
        assert ctl.reply() == UNSOLICITED
        assert ctl.line() is None
    assert commands_after(server, "RETR f.bin") == [], server.commands


@pytest.mark.parametrize("final", ["226 Transfer complete.", "426 Transfer aborted."])
def test_second_preliminary_reply_does_not_end_a_download(e2e, scripted, final):
    # The server answers RETR with two preliminary replies and sends its final one only
    # once the proxy has the data: a 426 after part of the file is the transfer's
    # verdict, whatever the second 1xx reply looked like.
    started = {}

    def retr(conn, argument):
        conn.reply("125 Data connection already open.")
        conn.reply("150 Opening data connection.")
        with conn.data_connection() as data:
            data.sendall(DATA if final.startswith("226") else DATA[:50000])
        started["daemon"].wait_log(r"^FTP data connection closed by server$")
        conn.reply(final)
    server = scripted({"RETR": retr})
    daemon = started["daemon"] = e2e.start(FTPPort="free")
    ok, data, answer = fetch(daemon, server, "native")
    assert ok == final.startswith("226"), answer
    assert data == (DATA if ok else b""), answer


CLEAN_DOWNLOAD = [["226-Scan result: no alert found in: /f.bin", "226 Transfer complete."]]
TRANSFER_CUT = ["426 Connection closed; transfer aborted."]

# Servers whose first reply to a transfer command is its final one, with no 1xx before
# it: a download's data still comes first and whole, with one final reply, the proxy's
# (426 when the client closed its data connection before the data); an upload the server
# ended before the proxy released any of its data fails, and the data is not sent behind
# that reply. name -> (options, command, the client's replies).
FIRST_REPLY_FINAL = {
    "download": ({"SendProgress": "0"}, "RETR f.bin", CLEAN_DOWNLOAD),
    "trickled-download": (dict(TRICKLE_OPTIONS, SendProgress="1"), "RETR f.bin",
                          CLEAN_DOWNLOAD),
    "download-the-client-cut": ({"SendProgress": "0"}, "RETR cut.bin", [TRANSFER_CUT]),
    "held-upload": ({"FTPDelayUploadTransferCommand": "1"}, "STOR up.bin",
                    [["150 Opening data connection."], TRANSFER_CUT]),
    "upload": ({"FTPDelayUploadTransferCommand": "0"}, "STOR up.bin", [TRANSFER_CUT]),
}


@pytest.mark.parametrize("case", list(FIRST_REPLY_FINAL))
def test_transfer_whose_first_reply_is_final_gets_one_final_reply(e2e, scripted, case):
    options, command, expected = FIRST_REPLY_FINAL[case]
    stored = []
    started = {}

    def retr(conn, argument):
        with conn.data_connection() as data:
            if argument == "cut.bin":
                started["daemon"].wait_log(r"^FTP data connection closed by client$")
            else:
                data.sendall(DATA)
        conn.reply("226 Transfer complete.")

    def stor(conn, argument):
        conn.reply("226 Stored.")
        with conn.data_connection() as data:
            stored.append(recv_until_closed(data, reset_ends=True))
    server = scripted({"RETR": retr, "STOR": stor})
    daemon = started["daemon"] = e2e.start(FTPPort="free", **options)
    with logged_in(daemon, server) as ctl:
        data = passive_data(ctl)
        ctl.send((command + "\r\n").encode())
        if command == "RETR cut.bin":
            daemon.wait_log(r"^got FTP command from 127\.0\.0\.1: RETR cut\.bin$")
        elif command.startswith("RETR"):
            assert recv_until_closed(data) == DATA
        else:
            try:
                data.sendall(DATA)
            except OSError:
                pass  # the proxy dropped the upload when the server ended it
        data.close()
        replies = [ctl.reply() for _ in expected]
        assert replies == expected
        assert ctl.command("NOOP") == ["200 OK."], replies
        assert ctl.command("QUIT")[-1].startswith("221 ")
    if command.startswith("STOR"):
        wait_until(lambda: stored, "the end of the server's data connection")
        assert stored == [b""]


# An upload that the client aborts (ABOR, or QUIT) or leaves (it closes its control
# connection, and the server does not answer the ABOR sent for it), or whose data is
# blocked, while the server has its STOR: the server reads its data connection broken,
# never an orderly end that it would take for the whole file (none of the held data, or
# the part a tunnel passed on). name -> (options, the client's command, "gone", or
# "infected" for the test file sent whole, the client's replies, their last lines for
# the blocked one).
ABORTED_UPLOADS = {
    "blocked": ({}, "infected", [["550 File blocked. Transfer aborted!"]]),
    "client-gone": ({}, "gone", []),
    "held-data-abor": ({}, "ABOR",
                       [["426 Connection closed; transfer aborted."],
                        ["226 ABOR command successful."]]),
    "held-data-quit": ({}, "QUIT", [["426 Connection closed; transfer aborted."],
                                    ["221 Goodbye."]]),
    "tunnelled-abor": ({"FTPUploadTunnel": "1"}, "ABOR",
                       [["426 Connection closed; transfer aborted."],
                        ["226 ABOR command successful."]]),
}


@pytest.mark.parametrize("case", list(ABORTED_UPLOADS))
def test_upload_that_is_not_delivered_ends_broken_at_the_server(e2e, scripted, case):
    options, command, expected = ABORTED_UPLOADS[case]
    ends = []
    received = []

    def stor(conn, argument):
        conn.reply("150 Opening data connection.")
        data = conn.data_connection()
        end = "eof"
        while True:
            try:
                chunk = data.recv(65536)
            except ConnectionResetError:
                end = "reset"
                break
            if not chunk:
                break
            received.append(len(chunk))
        data.close()
        ends.append(end)
        # The proxy may have ended the session by now (its client quit or is gone).
        try:
            conn.reply("226 Transfer complete." if end == "eof" else
                       "426 Connection closed; transfer aborted.")
            line = conn.command()
            if line == "ABOR":
                conn.reply("226 ABOR command successful.")
                return None
        except OSError:
            pass
        return "end"
    server = scripted({"STOR": stor})
    daemon = e2e.start(FTPPort="free", FTPDelayUploadTransferCommand="0", **options)
    with logged_in(daemon, server) as ctl:
        data = passive_data(ctl)
        assert ctl.command("STOR up.bin") == ["150 Opening data connection."]
        data.sendall(DATA[:60000])
        if command == "infected":
            data.sendall(eicar())
            data.close()
            assert ctl.reply()[-1:] == expected[0]
        elif command == "gone":
            daemon.wait_log(r"^(number of )?bytes of FTP data written to ")
            ctl.close()
            wait_until(lambda: ends, "the end of the server's data connection")
        else:
            if options.get("FTPUploadTunnel") == "1":
                wait_until(lambda: sum(received) == 60000, "the tunnelled part at the server")
            else:
                daemon.wait_log(r"^(number of )?bytes of FTP data written to ")
            ctl.send((command + "\r\n").encode())
            assert [ctl.reply() for _ in expected] == expected
        if command in ("ABOR", "infected"):
            assert ctl.command("NOOP") == ["200 OK."]
        data.close()
    wait_until(lambda: ends, "the end of the server's data connection")
    assert ends == ["reset"]


def silent(conn, argument=None):
    """Sends nothing: the server never answers."""
    return None


def file_then_silent(conn, argument):
    conn.reply("150 Opening data connection.")
    with conn.data_connection() as data:
        data.sendall(DATA)


def data_connection_held(conn, argument):
    conn.reply("150 Opening data connection.")
    conn.held = conn.data_connection()


# A server that falls silent while the session waits for it alone, the client waiting
# too: the greeting never comes, a command's reply never comes, a download's final reply
# never comes behind its data, a download's data connection stands and brings nothing.
# After ServerTimeout idle seconds the client gets 421 (an open status reply ended first)
# and the close; nothing of the data reaches it. name -> (handlers, options, command,
# the client's replies).
SILENT_SERVERS = {
    "greeting": ({"greeting": silent}, {}, None, [["421 Timeout."]]),
    "command": ({"CWD": silent}, {}, "CWD pub", [["421 Timeout."]]),
    "final-reply": ({"RETR": file_then_silent}, {"SendProgress": "0"}, "RETR f.bin",
                    [["150 Opening data connection."], ["421 Timeout."]]),
    "data": ({"RETR": data_connection_held}, {"SendProgress": "1"}, "RETR f.bin",
             [["150-Transfer status: starting download ...", "150 Aborting transfer ..."],
              ["421 Timeout."]]),
}


@pytest.mark.parametrize("case", list(SILENT_SERVERS))
def test_server_silent_for_server_timeout_ends_the_session(e2e, scripted, case):
    handlers, options, command, expected = SILENT_SERVERS[case]
    server = scripted(handlers)
    daemon = e2e.start(FTPPort="free", ServerTimeout="2", ClientTimeout="600", **options)
    data = None
    if command is None:
        ctl = daemon.ftp()
        assert ctl.reply()[-1].startswith("220 ")
        ctl.send(b"USER anonymous@127.0.0.1:%d\r\n" % server.port)
    else:
        ctl = logged_in(daemon, server)
        if command.startswith("RETR"):
            data = passive_data(ctl)
        ctl.send((command + "\r\n").encode())
    with ctl:
        assert [ctl.reply() for _ in expected] == expected
        assert ctl.line() is None
    if data is not None:
        assert recv_until_closed(data) == b""
    daemon.wait_log(r"^connection to server \(127\.0\.0\.1\) timed out$")
    daemon.wait_log(r"^finished FTP session with id ")
    for conn in server.conns:
        if getattr(conn, "held", None) is not None:
            conn.held.close()


# ---- command lines from outside input ---------------------------------------------------

# Client command lines the server could read otherwise than the proxy: a CR that ends no
# line (the proxy would send the line cut there, a server may take it as a line end), a
# NUL, and a Telnet IAC that is not doubled (a Telnet-aware server takes it and the byte
# behind it as a Telnet command and out of the line). Each is answered 501 and nothing
# of it reaches the server; the session goes on.
REFUSED_LINES = [
    ("cr-inside", b"RETR f.bin\rDELE f.bin\r\n"),
    ("cr-before-the-line-end", b"CWD pub\r\r\n"),
    ("cr-inside-a-password", b"PASS a\rDELE f.bin\r\n"),
    ("nul", b"CWD a\x00b\r\n"),
    ("telnet-interrupt-inside", b"CWD a\xff\xf4b\r\n"),
    ("telnet-command-at-the-end", b"CWD a\xff\xf2\r\n"),
    ("iac-before-a-letter", b"CWD a\xffb\r\n"),
    ("iac-at-the-line-end", b"CWD a\xff\r\n"),
]


@pytest.mark.parametrize("line", [r[1] for r in REFUSED_LINES], ids=[r[0] for r in REFUSED_LINES])
def test_command_line_the_server_could_read_otherwise_is_refused(e2e, scripted, line):
    server = scripted({})
    daemon = e2e.start(FTPPort="free")
    with logged_in(daemon, server) as ctl:
        ctl.send(line)
        assert ctl.reply() == ["501 Syntax error in parameters or arguments."]
        assert ctl.command("NOOP") == ["200 OK."]
        assert ctl.command("QUIT")[-1].startswith("221 ")
    assert commands_after(server, "PASS a@b") == ["NOOP", "QUIT"], server.commands


# USER lines whose user name or destination holds such bytes: nothing reaches any server.
REFUSED_LOGINS = [
    ("cr-in-the-user-name", b"USER a\rb@127.0.0.1:{port}\r\n"),
    ("cr-behind-the-destination", b"USER a@127.0.0.1:{port}\rDELE f.bin\r\n"),
    ("telnet-interrupt-in-the-user-name", b"USER a\xff\xf4b@127.0.0.1:{port}\r\n"),
    ("slash-in-the-destination", b"USER a@127.0.0.1/x:{port}\r\n"),
]


@pytest.mark.parametrize("line", [r[1] for r in REFUSED_LOGINS], ids=[r[0] for r in REFUSED_LOGINS])
def test_login_line_the_server_could_read_otherwise_reaches_no_server(e2e, scripted, line):
    server = scripted({})
    daemon = e2e.start(FTPPort="free")
    with daemon.ftp() as ctl:
        assert ctl.reply()[-1].startswith("220 ")
        ctl.send(line.replace(b"{port}", b"%d" % server.port))
        assert ctl.reply()[-1].startswith("501 ")
        assert ctl.command("QUIT") == ["221 Goodbye."]
    assert server.conns == [] and server.commands == []


def test_command_lines_every_reader_reads_alike_go_on_whole(e2e, scripted):
    # A doubled IAC is a data byte 255 to a Telnet-aware server and two to another, as
    # the client sent it; Telnet commands in front of the command word (IP and Synch
    # before ABOR) stay behind; a LF alone ends a line for the proxy, which sends each
    # line on with CR LF, so the server reads the two commands the proxy judged.
    server = scripted({})
    daemon = e2e.start(FTPPort="free")
    with logged_in(daemon, server) as ctl:
        ctl.send(b"CWD a\xff\xffb\r\n")
        assert ctl.reply() == ["550 No such directory."]
        ctl.send(b"\xff\xf4\xff\xf2NOOP\r\n")
        assert ctl.reply() == ["200 OK."]
        ctl.send(b"CWD a\nCWD b\r\n")
        assert ctl.reply() == ["550 No such directory."]
        assert ctl.reply() == ["550 No such directory."]
        assert ctl.command("QUIT")[-1].startswith("221 ")
    assert commands_after(server, "PASS a@b") == [
        "CWD a\xff\xffb", "NOOP", "CWD a", "CWD b", "QUIT"], server.commands
    assert not any("\r" in c for c in server.commands), server.commands


# ftp:// URLs whose user name, password or path decodes to bytes that would cut or add
# a command (CR, LF, NUL), change what a Telnet-aware server reads (IAC, 255), or that no
# name holds (other control bytes); ".." segments behind an encoded '/' that the
# proxy's rules and ratings never saw as one; a second ':' in the user information,
# which readers split into user and password differently; names with a blank at their
# start or end, which a server may trim and then fetch, store or list another file than
# the one the rules and ratings saw; and paths too long for one command line.
# Each gets its 4xx page before anything is sent to the server.
REFUSED_URLS = [
    ("cr-lf-in-the-path", "/pub/x%0d%0aDELE%20f.bin", 400),
    ("cr-in-the-path", "/x%0dDELE%20f.bin", 400),
    ("lf-in-the-user", "bob%0aDELE:pw@/f.bin", 400),
    ("nul-in-the-password", "bob:p%00w@/f.bin", 400),
    ("cr-in-the-type", "/f.bin;type=%0d", 400),
    ("cr-lf-in-the-query", "/f.bin?x%0d%0aDELE%20f.bin", 400),
    ("control-byte-in-the-path", "/f%01.bin", 400),
    ("tab-in-the-path", "/f%09.bin", 400),
    ("delete-byte-in-the-user", "b%7fob:pw@/f.bin", 400),
    ("telnet-interrupt-in-the-path", "/f%ff%f4.bin", 400),
    ("telnet-interrupt-in-the-password", "bob:pw%ff%f4@/f.bin", 400),
    ("raw-iac-in-the-path", "/f\xff.bin", 400),
    ("dot-dot-behind-encoded-slashes", "/pub%2f..%2f..%2fetc/f.bin", 400),
    ("dot-dot-segment-behind-an-encoded-slash", "/pub/..%2fsecret/f.bin", 400),
    ("dot-behind-an-encoded-slash", "/pub%2f.%2ff.bin", 400),
    ("colon-in-the-user", "us:er:pw@/f.bin", 400),
    ("blank-behind-the-file-name", "/f.bin%20", 400),
    ("blank-before-the-file-name", "/%20f.bin", 400),
    ("blank-behind-a-directory-name", "/pub%20/f.bin", 400),
    ("blank-behind-the-listed-directory", "/pub%20/", 400),
    ("blank-before-the-user-name", "%20anonymous:pw@/f.bin", 400),
    ("path-longer-than-a-command-line", "/" + "x" * 9000, 414),
]


def ftp_target(server, spec):
    user, at, path = spec.rpartition("@/") if "@/" in spec else ("", "", spec)
    auth = user + "@" if at else ""
    return "ftp://%s127.0.0.1:%d%s" % (auth, server.port, "/" + path if at else path)


@pytest.mark.parametrize("spec,status", [r[1:] for r in REFUSED_URLS],
                         ids=[r[0] for r in REFUSED_URLS])
def test_ftp_url_that_would_change_a_command_gets_its_error_page(e2e, scripted, spec, status):
    server = scripted({})
    daemon = e2e.start()
    resp = daemon.request(request_bytes("GET", ftp_target(server, spec)))
    assert resp.status == status, resp.head
    assert resp.header("Content-Type") == "text/html", resp.head
    assert server.conns == [] and server.commands == []
    # The connection to the proxy serves the next URL.
    resp = daemon.request(request_bytes("GET", "ftp://127.0.0.1:%d/f.bin" % server.port))
    assert resp.status == 200 and resp.body == DATA, resp.head


def test_upload_to_a_name_with_a_blank_around_it_is_refused(e2e, scripted):
    # STOR "up.bin " could store "up.bin" at a server that trims the name.
    server = scripted({})
    daemon = e2e.start()
    resp = daemon.request(request_bytes("PUT", "ftp://127.0.0.1:%d/up.bin%%20" % server.port,
                                        body=b"data"))
    assert resp.status == 400, resp.head
    assert server.conns == [] and server.commands == []
    daemon.wait_log("FTP URL refused: its user name or a name in its path begins or ends "
                    "with a blank")


def test_ftp_url_type_is_read_from_the_path_alone(e2e, scripted):
    # ";type=d" in the user name or the query is no type of the path: the file is fetched.
    server = scripted({})
    daemon = e2e.start()
    for url in ["ftp://x%%3btype=d@127.0.0.1:%d/f.bin" % server.port,
                "ftp://127.0.0.1:%d/f.bin?a;type=d" % server.port]:
        before = len(server.commands)
        resp = daemon.request(request_bytes("GET", url))
        assert resp.status == 200 and resp.body == DATA, (url, resp.head)
        assert "RETR f.bin" in server.commands[before:], server.commands[before:]
