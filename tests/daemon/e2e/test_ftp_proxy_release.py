# The release of FTP proxy transfers: trickle mode (data found clean so far goes to the
# client early, never a transfer under 10240 bytes and never the last ReserveDataSize
# bytes before the final scan), uploads whose release is reported with status lines once
# the scan found them clean while the server is kept alive, infected uploads behind a slow
# scan and uploads the origin refuses after one, which clients such as ftplib and curl
# read as a failure, an infected upload whose command already reached the origin, which
# the proxy aborts there with ABOR, a client that leaves a download's data connection
# early, the records the statistics program gets, and a download whose client, or an
# upload whose server, reset its data connection during the release, which is neither
# logged nor recorded as delivered, nor answered as done.
import ftplib
import io
import os
import re
import select
import subprocess
import time

import pytest

from harness import WAIT, eicar, ftp_origin, passive_data, pattern_bytes, wait_until
from test_ftp_hostile_peers import scripted  # noqa: F401 (fixture)
from test_ftp_proxy import ftplib_client, login, origin_commands
from test_http_keepalive import stalling_size
from test_http_undelivered import reset
from test_stats_program import receiver  # noqa: F401 (fixture)

TRICKLE = {"KeepAliveMode": "trickle", "KeepaliveInterval": "1", "TrickleDataSize": "4096",
           "ReserveDataSize": "8192"}
# A scan that runs for several status intervals (KeepaliveInterval 1).
SLOW_SCAN = ["--progress", "8", "--progress-interval", "400"]


def download_watching_data(ctl, data_sock, command):
    """Sends command and reads the control and data connections together until the final
    reply. Returns the reply lines and the data."""
    ctl.send((command + "\r\n").encode("latin-1"))
    lines, data = [], b""
    deadline = time.monotonic() + WAIT
    data_open = True
    while time.monotonic() < deadline:
        if ctl.stream.buf.find(b"\n") < 0:
            wanted = [ctl.sock] + ([data_sock] if data_open else [])
            ready, _, _ = select.select(wanted, [], [], 1.0)
        else:
            ready = [ctl.sock]
        if ctl.sock in ready:
            line = ctl.line()
            assert line is not None, lines
            lines.append(line)
            if re.match(r"^\d{3} ", line) and not line.startswith("150 "):
                break
            continue
        if data_sock in ready:
            chunk = data_sock.recv(65536)
            if not chunk:
                data_open = False
            data += chunk
    while data_open:
        chunk = data_sock.recv(65536)
        if not chunk:
            break
        data += chunk
    data_sock.close()
    return lines, data


def trickled_to_client(daemon):
    """The bytes the proxy forwarded to the client before the final scan's verdict."""
    pattern = re.compile(r"^number of bytes of data trickled to client: (\d+)$")
    return sum(int(m.group(1)) for m in (pattern.match(t) for _, t in daemon.log()) if m)


@pytest.mark.parametrize("size", [10239, 60000])
def test_trickle_mode_forwards_only_data_found_clean_and_keeps_the_reserve(e2e, size):
    e2e.scanner_args = ["--progress", "3", "--progress-interval", "700"]
    origin = ftp_origin(e2e, "--rate", "8000")
    want = pattern_bytes(size, seed=size)
    with open(os.path.join(origin.root, "pub", "t.bin"), "wb") as f:
        f.write(want)
    daemon = e2e.start(FTPPort="free", **TRICKLE)
    with daemon.ftp() as ctl:
        login(ctl, origin)
        assert ctl.command("TYPE I")[-1].startswith("200")
        data_sock = passive_data(ctl)
        lines, got = download_watching_data(ctl, data_sock, "RETR pub/t.bin")
    early = trickled_to_client(daemon)
    assert got == want
    assert lines == ["150 Opening data connection.",
                     "226-Scan result: no alert found in: /pub/t.bin", "226 Transfer complete."]
    if size < 10240:
        assert early == 0
    else:
        assert 0 < early <= size - 8192


def test_upload_release_is_reported_after_the_scan_and_the_server_kept_alive(e2e):
    e2e.scanner_args = SLOW_SCAN
    origin = ftp_origin(e2e)
    daemon = e2e.start(FTPPort="free", KeepaliveInterval="1")
    want = pattern_bytes(90000, seed=4)
    with daemon.ftp() as ctl:
        login(ctl, origin)
        assert ctl.command("TYPE I")[-1].startswith("200")
        data_sock = passive_data(ctl)
        assert ctl.command("STOR pub/u.bin") == ["150 Opening data connection."]
        data_sock.sendall(want)
        data_sock.close()
        lines = ctl.reply()
        assert ctl.command("NOOP")[-1].startswith("200")
    # Nothing of the reply comes before the verdict; "N bytes sent ..." lines may come
    # between while the release takes its time.
    release = [l for l in lines[:-1] if not l.endswith(" bytes sent ...")]
    assert release == ["226-Scan result: no alert found in: /pub/u.bin",
                       "226-Transfer status: starting upload ...",
                       "226-Transfer status: 90000 bytes sent."]
    assert lines[-1].startswith("226 "), lines
    with open(os.path.join(origin.root, "pub", "u.bin"), "rb") as stored:
        assert stored.read() == want
    seen = origin_commands(origin)
    # The held upload keeps the origin's control connection busy until its command goes.
    assert "NOOP" in seen[:seen.index("STOR pub/u.bin")]


def upload_fails(e2e, daemon, origin, client, name, data):
    """Uploads data through the proxy with ftplib or curl, which must both read a
    failure; returns ftplib's reply lines (none for curl)."""
    if client == "curl":
        path = os.path.join(e2e.directory, "upload.bin")
        with open(path, "wb") as f:
            f.write(data)
        user = "anonymous%%40127.0.0.1%%3A%d" % origin.port
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        proc = subprocess.run(
            ["curl", "-sS", "--max-time", str(WAIT), "-T", path,
             "ftp://%s:a%%40b@127.0.0.1:%d/pub/%s" % (user, daemon.ftp_port, name)],
            env=env, capture_output=True, timeout=WAIT + 30, stdin=subprocess.DEVNULL)
        assert proc.returncode != 0, proc.stderr
        return []
    f = ftplib_client(daemon, origin)
    with pytest.raises((ftplib.error_perm, ftplib.error_temp)) as failed:
        f.storbinary("STOR pub/%s" % name, io.BytesIO(data))
    # The session goes on in step with the client.
    assert f.sendcmd("NOOP").startswith("200")
    f.quit()
    return str(failed.value).splitlines()


@pytest.mark.parametrize("client,mode,delay_command", [
    ("ftplib", "plain", "1"), ("ftplib", "plain", "0"),
    ("ftplib", "trickle", "1"), ("ftplib", "trickle", "0"), ("curl", "plain", "0")])
def test_infected_upload_behind_a_slow_scan_is_a_failure(e2e, client, mode, delay_command):
    e2e.scanner_args = SLOW_SCAN
    origin = ftp_origin(e2e)
    options = dict(TRICKLE) if mode == "trickle" else {"KeepaliveInterval": "1"}
    daemon = e2e.start(FTPPort="free", FTPDelayUploadTransferCommand=delay_command, **options)
    # A clean beginning that trickle mode may pass on; the test file comes last.
    lines = upload_fails(e2e, daemon, origin, client, "slow.com",
                         pattern_bytes(40000, seed=3) + eicar())
    if client == "ftplib":
        assert lines[-1] == "550 File blocked. Transfer aborted!", lines
        assert not [l for l in lines if l.startswith("226")], lines
    daemon.wait_log(r"^finished FTP session with id ")
    stored = os.path.join(origin.root, "pub", "slow.com")
    if os.path.exists(stored):
        with open(stored, "rb") as kept:
            assert eicar() not in kept.read()
    # curl changes into the directory first: "STOR slow.com".
    seen = origin_commands(origin)
    stor = [i for i, c in enumerate(seen) if c.startswith("STOR ") and c.endswith("slow.com")]
    if stor:
        assert "ABOR" in seen[stor[0]:], seen
    else:
        # A held upload (in trickle mode too) never reaches the origin.
        assert delay_command == "1", seen
    if delay_command == "1":
        assert not stor, seen


@pytest.mark.parametrize("delay_command", ["1", "0"])
def test_upload_the_origin_refuses_after_a_slow_scan_is_its_failure(e2e, delay_command):
    e2e.scanner_args = SLOW_SCAN
    origin = ftp_origin(e2e)
    daemon = e2e.start(FTPPort="free", FTPDelayUploadTransferCommand=delay_command,
                       KeepaliveInterval="1")
    # The origin cannot store into a directory that does not exist.
    lines = upload_fails(e2e, daemon, origin, "ftplib", "missing/r.bin",
                         pattern_bytes(30000, seed=8))
    assert len(lines) == 1 and lines[0].startswith("550 "), lines
    assert not os.path.exists(os.path.join(origin.root, "pub", "missing"))


@pytest.mark.parametrize("mode", ["plain", "trickle"])
def test_infected_upload_already_sent_is_aborted_at_the_origin(e2e, mode):
    origin = ftp_origin(e2e)
    options = dict(TRICKLE) if mode == "trickle" else {}
    daemon = e2e.start(FTPPort="free", FTPDelayUploadTransferCommand="0", **options)
    with daemon.ftp() as ctl:
        login(ctl, origin)
        assert ctl.command("TYPE I")[-1].startswith("200")
        data_sock = passive_data(ctl)
        first = ctl.command("STOR pub/late.com")
        assert first[-1][:3] in ("125", "150"), first
        # A clean beginning that trickle mode may pass on; the test file comes last.
        data_sock.sendall(pattern_bytes(40000, seed=9))
        if mode == "trickle":
            # Clean pieces go on until some of the data has reached the origin's file
            # before the verdict (trickling is due one interval after the data began).
            stored = os.path.join(origin.root, "pub", "late.com")

            def trickled():
                data_sock.sendall(pattern_bytes(512, seed=10))
                return os.path.exists(stored) and os.path.getsize(stored) > 0
            wait_until(trickled, "data trickled to the origin")
        data_sock.sendall(eicar())
        data_sock.close()
        lines = ctl.reply()
        assert lines[-1] == "550 File blocked. Transfer aborted!", lines
        if mode == "plain":
            assert lines[0] == "550-Scan result: ALERT", lines
        # The replies to the aborted STOR and to ABOR never reach the client.
        assert ctl.command("NOOP")[-1].startswith("200")
        assert ctl.command("PWD")[-1].startswith("257")
    seen = origin_commands(origin)
    assert "ABOR" in seen[seen.index("STOR pub/late.com"):]
    if mode == "trickle":
        texts = [t for _, t in daemon.log()]
        first = next(i for i, t in enumerate(texts)
                     if t.startswith("bytes of data trickled to server: "))
        verdict = next(i for i, t in enumerate(texts) if t.startswith("alert found in "))
        assert first < verdict, texts[first:]
    access = [(lv, t) for lv, t in daemon.log() if t.startswith("FTP upload by ")]
    assert len(access) == 1 and access[0][0] == "ALERT"
    assert access[0][1].endswith(" ; file blocked")


def test_client_closing_the_data_connection_early_gets_426(e2e):
    origin = ftp_origin(e2e, "--rate", "40000")
    with open(os.path.join(origin.root, "pub", "c.bin"), "wb") as f:
        f.write(pattern_bytes(200000))
    daemon = e2e.start(FTPPort="free", MemoryCacheSize="10000")
    with daemon.ftp() as ctl:
        login(ctl, origin)
        data_sock = passive_data(ctl)
        ctl.send(b"RETR pub/c.bin\r\n")
        assert ctl.line() == "150-Transfer status: starting download ..."
        data_sock.close()
        # Its data connection closes too: the status reply ends, and the final reply is
        # a failure, never 226.
        lines = ctl.reply()
        while lines and lines[-1].startswith("1"):
            lines = ctl.reply()
        assert lines and lines[-1].startswith("426 "), lines
        assert ctl.command("NOOP")[-1].startswith("200")
    daemon.wait_log(r"^finished FTP session with id ")
    assert daemon.temp_files() == []


def test_transfers_reach_the_statistics_program(e2e, receiver):
    origin = ftp_origin(e2e)
    data = pattern_bytes(30000, seed=2)
    with open(os.path.join(origin.root, "pub", "s.bin"), "wb") as f:
        f.write(data)
    daemon = e2e.start(FTPPort="free", GuiSupport="yes",
                       GuiCertFile=os.path.join(e2e.directory, "gui.pem"))
    with daemon.ftp() as ctl:
        login(ctl, origin)
        assert ctl.command("TYPE I")[-1].startswith("200")
        data_sock = passive_data(ctl)
        lines, got = download_watching_data(ctl, data_sock, "RETR pub/s.bin")
        assert got == data and lines[-1] == "226 Transfer complete."
    url = "ftp://anonymous@127.0.0.1:%d/pub/s.bin" % origin.port
    requests = wait_until(lambda: [r for r in receiver() if r.get("event") == 7],
                          "the request record")
    assert [r["f_S0"] for r in requests] == [url]

    def bytes_received():
        total = sum(int(r["f_Z0"]) for r in receiver() if r.get("event") == 5)
        return total if total >= len(data) else None
    assert wait_until(bytes_received, "the bytes received") == len(data)


def test_a_download_that_never_reached_its_client_is_not_logged_as_served(
        e2e, receiver):  # noqa: F811 (fixture)
    # The client resets its data connection once the release began: the transfer ends
    # in 426, and neither an access line nor a statistics record reports the file as
    # served, while the session's next download is logged and recorded as usual.
    origin = ftp_origin(e2e)
    small = pattern_bytes(30000, seed=9)
    for name, data in (("big.bin", pattern_bytes(stalling_size(), seed=8)),
                       ("ok.bin", small)):
        with open(os.path.join(origin.root, "pub", name), "wb") as f:
            f.write(data)
    daemon = e2e.start(FTPPort="free", DBLogCleanRequests="yes", GuiSupport="yes",
                       GuiCertFile=os.path.join(e2e.directory, "gui.pem"))
    with daemon.ftp() as ctl:
        login(ctl, origin)
        assert ctl.command("TYPE I")[-1].startswith("200")
        data_sock = passive_data(ctl)
        ctl.send(b"RETR pub/big.bin\r\n")
        daemon.wait_log(r"^sending data to FTP client \.\.\.$")
        reset(data_sock)
        assert ctl.reply()[-1] == "150 Transfer status: complete"
        # No scan-result line: the 226 reply it would open is not the transfer's.
        assert ctl.reply() == ["426 Connection closed; transfer aborted."]
        lines, got = download_watching_data(ctl, passive_data(ctl), "RETR pub/ok.bin")
        assert got == small and lines[-1] == "226 Transfer complete.", lines
    records = wait_until(lambda: [r for r in receiver() if r.get("event") == 8],
                         "the next file's record")
    assert [r["f_SO"].rsplit("/", 1)[-1] for r in records] == ["ok.bin"], records
    logged = [t for _, t in daemon.log() if t.startswith("FTP download by ")]
    assert len(logged) == 1 and " /pub/ok.bin ; " in logged[0], logged


def store_unless_cut(final):
    """STOR at a scripted server: "cut.bin" is reset once its first bytes came and
    answered with final, anything else is read whole."""
    def handler(conn, argument):
        conn.reply("150 Ready for data.")
        with conn.data_connection() as data:
            if argument == "cut.bin":
                assert data.recv(65536)
                reset(data)
            else:
                while data.recv(65536):
                    pass
        conn.reply(final if argument == "cut.bin" else "226 Stored.")
    return handler


@pytest.mark.parametrize("final", ["426 Data connection reset.", "226 Stored."])
def test_an_upload_that_never_reached_its_server_is_not_logged_as_stored(
        e2e, scripted, receiver, final):  # noqa: F811 (fixture)
    # The server resets its data connection during the release: neither an access line
    # nor a statistics record reports the upload, while the next one is logged and
    # recorded as usual. The client reads the failure even where the server's own reply
    # says the file was stored: the proxy saw that it was not.
    server = scripted({"STOR": store_unless_cut(final)})
    daemon = e2e.start(FTPPort="free", DBLogCleanRequests="yes", GuiSupport="yes",
                       GuiCertFile=os.path.join(e2e.directory, "gui.pem"))
    f = ftplib.FTP()
    f.connect("127.0.0.1", daemon.ftp_port, timeout=WAIT)
    f.login("anonymous@127.0.0.1:%d" % server.port, "a@b")
    with pytest.raises(ftplib.error_temp):
        f.storbinary("STOR cut.bin", io.BytesIO(pattern_bytes(stalling_size(), seed=10)))
    assert f.storbinary("STOR ok.bin", io.BytesIO(pattern_bytes(30000))).startswith("226")
    f.quit()
    records = wait_until(lambda: [r for r in receiver() if r.get("event") == 8],
                         "the next upload's record")
    assert [r["f_SO"].rsplit("/", 1)[-1] for r in records] == ["ok.bin"], records
    logged = [t for _, t in daemon.log() if t.startswith("FTP upload by ")]
    assert len(logged) == 1 and "/ok.bin ; " in logged[0], logged
