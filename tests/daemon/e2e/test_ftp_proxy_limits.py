# Limits of the native FTP proxy: bounded control buffers on both sides, unsolicited
# server replies, data ports and transfer modes it refuses, STOU's file name, ABOR and
# QUIT during a transfer, uploads in trickle mode held until their verdict and aborted at
# the origin when the client vanishes, and the end of a session after its clean-up.
import ftplib
import io
import os
import re
import socket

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
