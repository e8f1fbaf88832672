# A daemon out of descriptors or out of room in TemporaryDir: a client whose connection
# gets no session reads the busy answer, an FTP transfer the proxy cannot hold or connect
# ends with a failure reply instead of a control connection that just closes, and the
# next request after the resource is back is served. Each case runs with a thread per
# connection and with the worker pool. The descriptor limit is lowered on the running
# daemon with prlimit (its soft limit only, which needs no privilege to raise again).
import os
import re
import shutil
import socket
import subprocess

import pytest

from harness import (WAIT, ftp_origin, pattern_bytes, recv_until_closed, request_bytes,
                     wait_until)
from test_ftp_proxy import GREETING, login_user

MODES = {"threads": {}, "pool": {"WorkerPoolSize": "4"}}
# More than the 256 KiB file system of small_tmp holds; SMALL fits.
BIG = pattern_bytes(1000000, seed=31)
SMALL = pattern_bytes(100000, seed=32)
OUT_OF_DESCRIPTORS = (r"\(24 \"Too many open files\"\)|^failed to (accept new connection|"
                      r"accept FTP data connection$|"
                      r"create (socket object|new connection object|client object)|"
                      r"initialize new session)")
DISK_FULL = r"\(28 \"No space left on device\"\)|^failed to read FTP data from (server|client)$"


def descriptors(pid):
    """The daemon's open descriptor numbers, taken while no log line is being written
    (each line opens the log file for a moment; the logger keeps one more open for the
    lines written while no descriptor is free)."""
    taken = {}

    def quiet():
        numbers = set()
        log_fds = 0
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except FileNotFoundError:
                continue
            log_fds += target.endswith("/kspalisar.log")
            numbers.add(int(fd))
        if log_fds > 1:
            return False
        taken["fds"] = numbers
        return True
    wait_until(quiet, "a moment without the log file open")
    return taken["fds"]


def limit_free(pid, free):
    """Sets the daemon's soft descriptor limit so that exactly free descriptors are
    left (new descriptors take the lowest free number); returns the limit before. The
    limit is set again should a descriptor close meanwhile."""
    if shutil.which("prlimit") is None:
        pytest.skip("prlimit (util-linux) is not installed")
    before = subprocess.run(["prlimit", "--pid", str(pid), "--nofile", "--raw", "--noheadings",
                             "--output", "SOFT"], capture_output=True, check=True, text=True)

    def holes_below(limit):
        taken = descriptors(pid)
        return [n for n in range(limit) if n not in taken]
    for _ in range(100):
        taken = descriptors(pid)
        limit = [n for n in range(max(taken) + free + 2) if n not in taken][free]
        subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:" % limit], check=True)
        if len(holes_below(limit)) == free:
            return int(before.stdout.strip())
    raise AssertionError("the daemon's descriptors did not settle")


def restore_limit(pid, soft):
    subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:" % soft], check=True)


@pytest.mark.parametrize("mode", MODES.values(), ids=MODES.keys())
def test_connection_without_descriptors_for_its_session_gets_the_busy_answer(e2e, origin, mode):
    e2e.expect_error(OUT_OF_DESCRIPTORS)
    origin.serve("/ok", SMALL)
    daemon = e2e.start(**mode)
    ok = request_bytes("GET", origin.url("/ok"), headers=[("Connection", "close")])
    assert daemon.request(ok).body == SMALL
    daemon.wait_log(r"^finished session with id ")
    # One descriptor left: the accept takes it, the session's origin socket finds none.
    soft = limit_free(daemon.proc.pid, 1)
    raw = daemon.exchange_raw(ok)
    assert raw.startswith(b"HTTP/1.0 503 Service Unavailable\r\n"), raw[:300]
    assert b"Ormak Palisar is busy" in raw
    restore_limit(daemon.proc.pid, soft)
    assert daemon.request(ok).body == SMALL


def passive(ctl):
    reply = ctl.command("PASV")
    m = re.match(r"^227 Entering Passive Mode \(127,0,0,1,(\d+),(\d+)\)$", reply[-1])
    assert m, reply
    return int(m.group(1)) * 256 + int(m.group(2))


def transfer(ctl, command, port, upload=None):
    """Runs command (RETR or STOR) on the passive data port; returns the reply lines up
    to the final one (or the end of the connection) and the data received."""
    got = b""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as data:
        ctl.send((command + "\r\n").encode())
        if upload is not None:
            first = ctl.reply()
            assert first == ["150 Opening data connection."], first
            try:
                data.sendall(upload)
            except OSError:
                pass
        else:
            got = recv_until_closed(data, reset_ends=True)
    lines = [] if upload is None else list(first)
    while True:
        reply = ctl.reply()
        lines += reply
        if not reply or not reply[-1].startswith("1"):
            return lines, got


# What each transfer's client reads: the status reply a download opened ends first.
RETR_FAILED = ["150-Transfer status: starting download ...", "150 Aborting transfer ...",
               "451 Error while processing RETR command."]
STOR_FAILED = ["150 Opening data connection.", "451 Error while processing STOR command."]


def full_download(daemon, ctl):
    return transfer(ctl, "RETR pub/big.bin", passive(ctl)), RETR_FAILED


def full_upload(daemon, ctl):
    return transfer(ctl, "STOR pub/up.bin", passive(ctl), upload=BIG), STOR_FAILED


def data_connection_without_descriptors(daemon, ctl):
    port = passive(ctl)
    # No descriptor left to accept the client's data connection with.
    soft = limit_free(daemon.proc.pid, 0)
    data = socket.socket()
    try:
        try:
            data.connect(("127.0.0.1", port))
        except ConnectionResetError:
            pass  # the session may end before the handshake is seen through
        lines = ctl.reply()
    finally:
        data.close()
        restore_limit(daemon.proc.pid, soft)
    # No transfer command was read yet.
    return (lines, b""), ["451 Requested action aborted: local error in processing."]


# name, the failing transfer, whether TemporaryDir is full, ERROR lines expected
CASES = [
    ("download-disk-full", full_download, True, DISK_FULL),
    ("upload-disk-full", full_upload, True, DISK_FULL),
    ("data-connection-no-descriptor", data_connection_without_descriptors, False,
     OUT_OF_DESCRIPTORS),
]


@pytest.mark.parametrize("mode", MODES.values(), ids=MODES.keys())
@pytest.mark.parametrize("failing,full,errors", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_ftp_transfer_the_proxy_cannot_hold_fails_with_451(e2e, request, mode, failing, full,
                                                            errors):
    e2e.expect_error(errors)
    origin = ftp_origin(e2e)
    for name, data in (("big.bin", BIG), ("small.bin", SMALL)):
        with open(os.path.join(origin.root, "pub", name), "wb") as f:
            f.write(data)
    options = dict(mode, TemporaryDir=request.getfixturevalue("small_tmp")) if full else mode
    daemon = e2e.start(FTPPort="free", **options)
    with daemon.ftp() as ctl:
        assert ctl.reply() == [GREETING]
        login_user(ctl, origin)
        assert ctl.command("TYPE I")[-1].startswith("200 ")
        (lines, got), want = failing(daemon, ctl)
        assert lines == want, lines
        assert got == b""
        assert ctl.line() is None
    assert not os.path.exists(os.path.join(origin.root, "pub", "up.bin"))
    # The next session is served: the failed transfer left nothing in the way.
    with daemon.ftp() as ctl:
        assert ctl.reply() == [GREETING]
        login_user(ctl, origin)
        assert ctl.command("TYPE I")[-1].startswith("200 ")
        lines, got = transfer(ctl, "RETR pub/small.bin", passive(ctl))
        assert lines[-1] == "226 Transfer complete." and got == SMALL, lines
        lines, _ = transfer(ctl, "STOR pub/up.bin", passive(ctl), upload=SMALL)
        assert lines[-1] == "226 Transfer complete.", lines
        assert ctl.command("QUIT")[-1].startswith("221 ")
    with open(os.path.join(origin.root, "pub", "up.bin"), "rb") as f:
        assert f.read() == SMALL
