# Limits of the native FTP proxy: bounded control buffers on both sides, unsolicited
# server replies, data ports and transfer modes it refuses, STOU's file name, ABOR and
# QUIT during a transfer, uploads in trickle mode held until their verdict and aborted at
# the origin when the client vanishes, and the end of a session after its clean-up.
import ftplib
import io
import os
import re
import socket
import subprocess

import pytest

from harness import WAIT, eicar, ftp_origin, pattern_bytes, wait_until
from test_ftp_proxy import ftplib_client, login, origin_commands
from test_ftp_proxy_release import passive_data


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


@pytest.mark.parametrize("argument", ["", " pub/u"])
def test_stou_names_the_stored_file_to_the_client(e2e, argument):
    origin = ftp_origin(e2e)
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
    assert reply[:2] == ["226-FILE: %s" % stored[0],
                         "226-Scan result: no alert found in: /pub/%s" % stored[0]], reply
    assert reply[-1].startswith("226 "), reply
    access = [t for _, t in daemon.log() if t.startswith("FTP upload by ")]
    assert len(access) == 1 and " /pub/%s ; scan result : ok" % stored[0] in access[0], access
