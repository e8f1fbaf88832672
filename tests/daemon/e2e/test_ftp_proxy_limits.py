# Limits of the native FTP proxy: bounded control buffers on both sides, unsolicited
# server replies, data ports and transfer modes it refuses, STOU's file name, ABOR and
# QUIT during a transfer, uploads in trickle mode held until their verdict and aborted at
# the origin when the client vanishes, the end of a session after its clean-up, the
# bound on replies a client does not read, and idle logged-in clients, given up only to
# free a worker of the pool.
import ftplib
import io
import os
import re
import select
import socket
import subprocess
import threading

import pytest

from harness import (BULK_WAIT, WAIT, HarnessError, eicar, ftp_origin, pattern_bytes,
                     recv_until_closed, tail, wait_until)
from test_ftp_proxy import eicar_transfer_refusal, ftplib_client, login, origin_commands
from test_ftp_proxy_release import passive_data
from test_ftp_real_clients import Vsftpd


def test_session_ends_after_its_sockets_and_files_are_freed(e2e):
    origin = ftp_origin(e2e)
    with open(os.path.join(origin.root, "pub", "big.bin"), "wb") as f:
        f.write(pattern_bytes(400000))
    daemon = e2e.start(FTPPort="free", MemoryCacheSize="10000")
    with daemon.ftp() as ctl:
        login(ctl, origin)
        data_sock = passive_data(ctl)
        ctl.send(b"RETR pub/big.bin\r\n")
        assert ctl.line().startswith("150")
        origin.stop()
        while ctl.line() is not None:
            pass
        data_sock.close()
    daemon.wait_log(r"^finished FTP session with id ")
    # When the line is there, the session's files and sockets are already gone.
    assert daemon.temp_files() == []
    texts = [t for _, t in daemon.log()]
    end = next(i for i, t in enumerate(texts) if t.startswith("finished FTP session"))
    closed = max(i for i, t in enumerate(texts[:end]) if t.startswith("FTP control connection closed"))
    assert any(t.startswith("socket closed on fd ") for t in texts[closed:end]), texts[closed:]


REFUSED_PARAMETER = "504 Command not implemented for that parameter."


def test_privileged_data_ports_and_other_transfer_modes_are_refused(e2e):
    origin = ftp_origin(e2e)
    daemon = e2e.start(FTPPort="free")
    cases = [
        # A data port below 1024 on the client's host is never connected to.
        ("PORT 127,0,0,1,0,21", REFUSED_PARAMETER),
        ("PORT 127,0,0,1,3,255", REFUSED_PARAMETER),
        ("PORT 127,0,0,1,4,0", "200 "),
        ("EPRT |1|127.0.0.1|25|", "502 "),
        # The held data is the file only in stream mode with file structure.
        ("MODE B", REFUSED_PARAMETER),
        ("MODE C", REFUSED_PARAMETER),
        ("STRU R", REFUSED_PARAMETER),
        ("STRU P", REFUSED_PARAMETER),
        ("MODE s", "200 "),
        ("STRU F", "200 "),
    ]
    with daemon.ftp() as ctl:
        login(ctl, origin)
        for line, want in cases:
            got = ctl.command(line)
            assert len(got) == 1 and got[0].startswith(want), (line, got)
        assert ctl.command("QUIT")[-1].startswith("221")
    seen = origin_commands(origin)
    assert not [c for c in seen if c in ("MODE B", "MODE C", "STRU R", "STRU P")], seen
    assert [c for c in seen if c.startswith("PORT ")] and "MODE s" in seen and "STRU F" in seen


def test_command_line_client_asking_a_privileged_data_port_is_refused(e2e):
    origin = ftp_origin(e2e)
    with open(os.path.join(origin.root, "pub", "c.bin"), "wb") as f:
        f.write(pattern_bytes(3000))
    daemon = e2e.start(FTPPort="free")
    out = os.path.join(e2e.directory, "client.out")
    user = "anonymous%%40127.0.0.1%%3A%d" % origin.port
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    # curl names the port of its choice (here 21) in PORT.
    proc = subprocess.run(["curl", "-sS", "--max-time", str(WAIT), "-o", out,
                           "--ftp-port", "127.0.0.1:21", "--disable-eprt",
                           "ftp://%s:a%%40b@127.0.0.1:%d/pub/c.bin" % (user, daemon.ftp_port)],
                          env=env, capture_output=True, timeout=WAIT + 30,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode != 0
    assert daemon.log_matching(r"^sent FTP reply to .*: 504 ")
    assert not daemon.log_matching(r"127\.0\.0\.1:21\b")


# STOU's "FILE: " reply names the stored file: pyftpdlib by its name alone, in the
# directory of the argument; vsftpd by the path from the current directory (RFC 1123).
@pytest.mark.parametrize("server,argument,named", [
    ("pyftpdlib", "", "{}"), ("pyftpdlib", " pub/u", "{}"), ("vsftpd", " pub/u", "pub/{}")])
def test_stou_names_the_stored_file_to_the_client(e2e, server, argument, named):
    origin = ftp_origin(e2e) if server == "pyftpdlib" else Vsftpd(e2e, writable=True)
    daemon = e2e.start(FTPPort="free")
    data = pattern_bytes(20000, seed=12)
    f = ftplib_client(daemon, origin)
    if not argument:
        f.cwd("pub")
    reply = f.storbinary("STOU" + argument, io.BytesIO(data)).splitlines()
    f.quit()
    stored = os.listdir(os.path.join(origin.root, "pub"))
    assert len(stored) == 1
    with open(os.path.join(origin.root, "pub", stored[0]), "rb") as kept:
        assert kept.read() == data
    assert reply[:2] == ["226-FILE: %s" % named.format(stored[0]),
                         "226-Scan result: no alert found in: /pub/%s" % stored[0]], reply
    assert reply[-1].startswith("226 "), reply
    access = [t for _, t in daemon.log() if t.startswith("FTP upload by ")]
    assert len(access) == 1 and " /pub/%s ; scan result : ok" % stored[0] in access[0], access


def test_commands_behind_an_open_one_wait_in_the_socket(e2e):
    origin = ftp_origin(e2e)
    daemon = e2e.start(FTPPort="free")
    flood = b"NOOP\r\n" * (16 * 1024 * 1024 // 6)
    with daemon.ftp() as ctl:
        login(ctl, origin)
        data_sock = passive_data(ctl)
        # The held upload stays open while its data connection does.
        assert ctl.command("STOR pub/open.bin") == ["150 Opening data connection."]
        ctl.sock.setblocking(False)
        sent = 0
        while sent < len(flood):
            # The proxy no longer reads: the socket buffers fill and stay full.
            if not select.select([], [ctl.sock], [], 2.0)[1]:
                break
            try:
                sent += ctl.sock.send(flood[sent:sent + 1024 * 1024])
            except BlockingIOError:
                pass
        assert sent < len(flood) // 2, sent
        data_sock.close()
    daemon.wait_log(r"^finished FTP session with id ")


def test_unsolicited_server_replies_end_the_session(e2e):
    origin = ftp_origin(e2e, "--unsolicited", "100000")
    daemon = e2e.start(FTPPort="free")
    with daemon.ftp() as ctl:
        assert ctl.reply()[0].startswith("220 ")
        assert ctl.command("USER anonymous@127.0.0.1:%d" % origin.port)[-1].startswith("331 ")
        assert ctl.command("PASS a@b")[-1].startswith("230 ")
        # Nothing of them is relayed, as the reply to a later command or otherwise.
        assert ctl.reply() == ["421 Protocol error: unsolicited reply from the FTP server."]
        assert ctl.line() is None
    assert daemon.wait_log(r"^unsolicited reply from FTP server 127\.0\.0\.1: "
                           r"211 Unsolicited line\.$")
    daemon.wait_log(r"^finished FTP session with id ")


def slow_download(e2e, **options):
    origin = ftp_origin(e2e, "--rate", "20000")
    with open(os.path.join(origin.root, "pub", "big.bin"), "wb") as f:
        f.write(pattern_bytes(300000))
    return origin, e2e.start(FTPPort="free", MemoryCacheSize="10000", **options)


def test_abor_during_a_download_drops_it_at_once(e2e):
    # Without status lines ftplib has the preliminary reply at once.
    origin, daemon = slow_download(e2e, SendProgress="0")
    f = ftplib_client(daemon, origin)
    f.sendcmd("TYPE I")
    conn = f.transfercmd("RETR pub/big.bin")
    # ftplib sends ABOR as urgent data.
    assert f.abort().startswith("426 "), "the transfer's own reply"
    assert f.getresp() == "226 ABOR command successful."
    assert conn.recv(65536) == b""
    conn.close()
    assert f.sendcmd("NOOP").startswith("200")
    assert f.sendcmd("PWD").startswith("257")
    f.quit()
    seen = origin_commands(origin)
    assert "ABOR" in seen[seen.index("RETR pub/big.bin"):], seen
    daemon.wait_log(r"^finished FTP session with id ")
    assert daemon.temp_files() == []
    assert not [t for _, t in daemon.log() if t.startswith("FTP download by ")]


@pytest.mark.parametrize("telnet", [b"", b"\xff\xf4\xff\xf2"], ids=["plain", "synch"])
def test_quit_during_a_download_ends_the_session(e2e, telnet):
    origin, daemon = slow_download(e2e)
    with daemon.ftp() as ctl:
        login(ctl, origin)
        data_sock = passive_data(ctl)
        ctl.send(b"RETR pub/big.bin\r\n")
        assert ctl.line() == "150-Transfer status: starting download ..."
        ctl.send(telnet + b"QUIT\r\n")
        # The status reply ends, then the transfer's own reply.
        assert ctl.reply()[-1] == "150 Aborting transfer ..."
        assert ctl.reply() == ["426 Connection closed; transfer aborted."]
        assert ctl.reply() == ["221 Goodbye."]
        assert ctl.line() is None
        assert data_sock.recv(65536) == b""
        data_sock.close()
    daemon.wait_log(r"^finished FTP session with id ")
    assert daemon.temp_files() == []
    wait_until(lambda: "QUIT" in origin_commands(origin), "QUIT at the origin")


TRICKLE = {"KeepAliveMode": "trickle", "KeepaliveInterval": "1", "TrickleDataSize": "4096",
           "ReserveDataSize": "8192"}


def test_held_upload_in_trickle_mode_leaves_the_origins_file_alone(e2e):
    origin = ftp_origin(e2e)
    kept = os.path.join(origin.root, "pub", "keep.bin")
    with open(kept, "wb") as f:
        f.write(b"the origin's own file")
    daemon = e2e.start(FTPPort="free", **TRICKLE)
    ctl = daemon.ftp()
    login(ctl, origin)
    assert ctl.command("TYPE I")[-1].startswith("200")
    data_sock = passive_data(ctl)
    assert ctl.command("STOR pub/keep.bin") == ["150 Opening data connection."]
    data_sock.sendall(pattern_bytes(40000, seed=13))
    daemon.wait_log(r"^(number of )?bytes of FTP data written to ")
    # The client vanishes mid-upload.
    ctl.close()
    data_sock.close()
    daemon.wait_log(r"^finished FTP session with id ")
    with open(kept, "rb") as f:
        assert f.read() == b"the origin's own file"
    assert not [c for c in origin_commands(origin) if c.startswith("STOR")]


@pytest.mark.parametrize("mode", ["plain", "trickle"])
def test_client_gone_during_a_forwarded_upload_gets_it_aborted(e2e, mode):
    origin = ftp_origin(e2e)
    options = dict(TRICKLE) if mode == "trickle" else {}
    daemon = e2e.start(FTPPort="free", FTPDelayUploadTransferCommand="0", **options)
    ctl = daemon.ftp()
    login(ctl, origin)
    assert ctl.command("TYPE I")[-1].startswith("200")
    data_sock = passive_data(ctl)
    assert ctl.command("STOR pub/gone.bin")[-1][:3] in ("125", "150")
    data_sock.sendall(pattern_bytes(40000, seed=14))
    daemon.wait_log(r"^(number of )?bytes of FTP data written to ")
    ctl.close()
    daemon.wait_log(r"^FTP client 127\.0\.0\.1 gone during an upload")
    data_sock.close()
    daemon.wait_log(r"^finished FTP session with id ")
    seen = wait_until(lambda: (lambda s: s if "ABOR" in s else None)(origin_commands(origin)),
                      "ABOR at the origin")
    assert seen.index("ABOR") > seen.index("STOR pub/gone.bin"), seen


def start_above_a_held_port(e2e):
    """Starts the daemon with its FTP port right above a port this test holds (bound), so
    that whether the port below the control port is free is the test's own doing, never
    another program's. Returns (daemon, the holding socket)."""
    for _ in range(20):
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        port = held.getsockname()[1] + 1
        try:
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", port))
        except OSError:
            held.close()
            continue
        try:
            daemon = e2e.start(FTPPort="127.0.0.1:%d" % port)
            daemon.ftp_port = port
            return daemon, held
        except HarnessError:
            # Another program took the port between the probe and the daemon's bind.
            held.close()
    raise HarnessError("no free port right above a held one")


@pytest.mark.parametrize("port_taken", [False, True], ids=["port-1", "taken"])
def test_active_data_connection_comes_from_the_port_below_the_control_port(e2e, port_taken):
    origin = ftp_origin(e2e)
    with open(os.path.join(origin.root, "pub", "a.bin"), "wb") as f:
        f.write(pattern_bytes(5000))
    daemon, blocker = start_above_a_held_port(e2e)
    below = daemon.ftp_port - 1
    if port_taken:
        blocker.listen(1)
    else:
        # Given back just before the data connection needs it.
        blocker.close()
    f = ftplib_client(daemon, origin, passive=False)
    f.sendcmd("TYPE I")
    for _ in range(2):
        conn = f.transfercmd("RETR pub/a.bin")
        peer_port = conn.getpeername()[1]
        got = recv_until_closed(conn)
        assert f.voidresp().startswith("226")
        assert got == pattern_bytes(5000)
        if port_taken:
            assert peer_port != below
        else:
            assert peer_port == below
    f.quit()
    blocker.close()
    refused = daemon.log_matching(r"^could not bind FTP data connection to 127\.0\.0\.1:%d " % below)
    assert bool(refused) == port_taken
    assert not daemon.log("ERROR")


@pytest.mark.parametrize("pool_size", ["2", "0"], ids=["worker-pool", "thread-per-connection"])
def test_idle_logged_in_client_is_given_up_only_to_free_a_worker(e2e, pool_size):
    # An idle logged-in client would hold a worker of the pool: after ClientTimeout it is
    # given up. With a thread per connection it holds nothing shared and keeps its
    # session. Two clients that never log in, one after the other, time the wait: when
    # the second has had its 421, the first client has been idle for two ClientTimeouts.
    origin = ftp_origin(e2e)
    daemon = e2e.start(FTPPort="free", WorkerPoolSize=pool_size, ClientTimeout="1")
    with daemon.ftp() as ctl:
        login(ctl, origin)
        assert ctl.command("PASV")[0].startswith("227 ")
        for _ in range(2):
            with daemon.ftp() as clock:
                assert clock.reply()[-1].startswith("220 ")
                assert clock.reply() == ["421 Timeout."]
        if pool_size == "0":
            assert ctl.command("NOOP")[-1].startswith("200 ")
            assert ctl.command("QUIT")[-1].startswith("221 ")
        else:
            assert ctl.reply() == ["421 Timeout."]
            assert ctl.line() is None
    daemon.wait_log(r"^finished FTP session with id ", count=3)
    timed_out = daemon.log_matching(r"^connection to FTP client \(127\.0\.0\.1\) timed out$")
    assert len(timed_out) == (3 if pool_size == "2" else 2)


@pytest.mark.parametrize("client,scan", [("ftplib", "quick"), ("ftplib", "slow"),
                                         ("curl", "quick")])
def test_upload_the_origin_fails_after_its_release_ends_in_that_failure(e2e, client, scan):
    if scan == "slow":
        e2e.scanner_args = ["--progress", "8", "--progress-interval", "400"]
    origin = ftp_origin(e2e, "--fail-uploads", "451 Local error: disk full.")
    daemon = e2e.start(FTPPort="free", KeepaliveInterval="1")
    data = pattern_bytes(30000, seed=15)
    if client == "curl":
        path = os.path.join(e2e.directory, "upload.bin")
        with open(path, "wb") as f:
            f.write(data)
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        proc = subprocess.run(
            ["curl", "-sS", "--max-time", str(WAIT), "-T", path,
             "ftp://anonymous%%40127.0.0.1%%3A%d:a%%40b@127.0.0.1:%d/pub/f.bin"
             % (origin.port, daemon.ftp_port)],
            env=env, capture_output=True, timeout=WAIT + 30, stdin=subprocess.DEVNULL)
        # The origin's failure, not curl's own time-out (28).
        assert proc.returncode not in (0, 28) and b"got 451" in proc.stderr, proc.stderr
        return
    f = ftplib_client(daemon, origin)
    with pytest.raises(ftplib.error_temp) as failed:
        f.storbinary("STOR pub/f.bin", io.BytesIO(data))
    lines = str(failed.value).splitlines()
    want = ["451-Scan result: no alert found in: /pub/f.bin"]
    if scan == "slow":
        want += ["451-Transfer status: starting upload ...",
                 "451-Transfer status: 30000 bytes sent."]
    assert lines == want + ["451 Local error: disk full."]
    assert f.sendcmd("NOOP").startswith("200")
    f.quit()


@pytest.mark.parametrize("direction", ["download", "upload"])
def test_alert_lines_name_the_ftp_url_not_the_daemons_file(e2e, direction):
    origin = ftp_origin(e2e)
    with open(os.path.join(origin.root, "pub", "e.com"), "wb") as f:
        f.write(eicar())
    daemon = e2e.start(FTPPort="free", MemoryCacheSize="10")
    f = ftplib_client(daemon, origin)
    refusal = eicar_transfer_refusal(f, direction, "pub/e.com", "pub/up.com")
    f.quit()
    lines = str(refusal).splitlines()
    name = "e.com" if direction == "download" else "up.com"
    assert lines[0] == "550-Scan result: ALERT"
    assert re.match(r"^550-ftp://127\.0\.0\.1:%d/pub/%s <<< \S" % (origin.port, name), lines[1])
    assert e2e.directory not in str(lines)
    # The access line keeps the scanned file's own path.
    access = [t for _, t in daemon.log() if t.startswith("FTP %s by " % direction)]
    assert len(access) == 1 and " ; scan result : %s" % daemon.options["TemporaryDir"] in access[0]


def test_abor_during_a_held_upload_drops_it_before_the_origin_sees_it(e2e):
    origin = ftp_origin(e2e)
    daemon = e2e.start(FTPPort="free", MemoryCacheSize="10000")
    with daemon.ftp() as ctl:
        login(ctl, origin)
        assert ctl.command("TYPE I")[-1].startswith("200")
        data_sock = passive_data(ctl)
        assert ctl.command("STOR pub/held.bin") == ["150 Opening data connection."]
        data_sock.sendall(pattern_bytes(40000, seed=16))
        daemon.wait_log(r"^(number of )?bytes of FTP data written to ")
        assert ctl.command("ABOR") == ["426 Connection closed; transfer aborted."]
        assert ctl.reply() == ["226 ABOR command successful."]
        assert data_sock.recv(65536) == b""
        data_sock.close()
        assert ctl.command("NOOP")[-1].startswith("200")
    daemon.wait_log(r"^finished FTP session with id ")
    assert daemon.temp_files() == []
    assert not [c for c in origin_commands(origin) if c.startswith(("STOR", "ABOR"))]
    assert not os.path.exists(os.path.join(origin.root, "pub", "held.bin"))


def test_commands_queued_behind_a_blocked_upload_are_served_after_it(e2e):
    origin = ftp_origin(e2e)
    daemon = e2e.start(FTPPort="free")
    count = 1500
    with daemon.ftp() as ctl:
        login(ctl, origin)
        assert ctl.command("TYPE I")[-1].startswith("200")
        data_sock = passive_data(ctl)
        assert ctl.command("STOR pub/e.com") == ["150 Opening data connection."]
        # More than a line's worth waits in the proxy while the upload is open.
        queued = b"NOOP\r\n" * count
        ctl.send(queued)
        daemon.wait_log(r"^bytes received from 127\.0\.0\.1: %d \(fd \d+\)$" % len(queued))
        data_sock.sendall(eicar())
        data_sock.close()
        assert ctl.reply()[-1] == "550 File blocked. Transfer aborted!"
        for _ in range(count):
            assert ctl.reply()[-1].startswith("200 ")
        assert ctl.command("QUIT")[-1].startswith("221")


def test_a_reply_the_client_does_not_read_waits_at_most_client_timeout(e2e):
    # Replies pile up unread until the proxy's sends stall; a send that makes no
    # progress for ClientTimeout seconds gives up, as for HTTP and ICAP clients (the
    # socket layer's own limit, ten minutes, would outlast the wait below).
    daemon = e2e.start(FTPPort="free", ClientTimeout="2", DebugLevel="5")
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(BULK_WAIT)
    sock.connect(("127.0.0.1", daemon.ftp_port))
    stop = threading.Event()

    def flood():
        try:
            while not stop.is_set():
                sock.sendall(b"NOOP\r\n" * 4096)
        except OSError:
            pass  # the connection ended

    sender = threading.Thread(target=flood)
    sender.start()
    try:
        # The client is given up: the session ends while it still holds the connection,
        # without serving (or waiting on) the commands queued behind the stalled reply.
        after = daemon.wait_client_given_up(r"^finished FTP session with id ")
        assert "got FTP command" not in after, tail(after)
    finally:
        stop.set()
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sender.join()
        sock.close()
