# An FTP client that closes its control connection while the scanning service is silent
# ends the scan of its download or upload at once: the scan's service connection is
# dropped (the slot is free again), nothing of the data is released (an upload whose
# command already reached the origin is aborted there), and the session ends with its
# files removed.
import os

import pytest

from harness import ftp_origin, pattern_bytes, recv_until_closed, wait_until
from test_ftp_proxy import login, origin_commands
from test_ftp_proxy_release import passive_data
from test_icap_client_gone import scan_connection_dropped

DATA = pattern_bytes(30000, seed=5)


@pytest.mark.parametrize("direction,delay_command", [
    ("download", "1"), ("upload", "1"), ("upload", "0")])
def test_an_ftp_client_leaving_during_a_silent_scan_ends_it_at_once(e2e, direction,
                                                                    delay_command):
    e2e.scanner_script("scan *.slow\n  silence\nend\n", "silent.script")
    e2e.expect_error(r"failed to scan|scanning of (down|up)loaded data failed")
    origin = ftp_origin(e2e)
    with open(os.path.join(origin.root, "pub", "held.slow"), "wb") as f:
        f.write(DATA)
    daemon = e2e.start(FTPPort="free", ScanTimeout="300", ScannerPoolSize="1",
                       FTPDelayUploadTransferCommand=delay_command)

    ctl = daemon.ftp()
    login(ctl, origin)
    assert ctl.command("TYPE I")[-1].startswith("200")
    data_sock = passive_data(ctl)
    if direction == "download":
        # The reply stays open while the data is scanned: only its first line comes.
        ctl.send(b"RETR pub/held.slow\r\n")
        assert ctl.line().startswith("150")
    else:
        ctl.send(b"STOR pub/up.slow\r\n")
        assert ctl.line()[:3] in ("125", "150")
        data_sock.sendall(DATA)
        data_sock.close()
    wait_until(lambda: [p for p in e2e.scanner.scanned() if p.endswith(".slow")],
               "the scan to start")
    ctl.close()
    daemon.wait_log(r"^scan aborted while scanning file \S+\.slow ", "DEBUG")
    scan_connection_dropped(e2e.scanner, ".slow")
    daemon.wait_log(r"^finished FTP session with id ")
    assert daemon.temp_files() == []
    assert not daemon.log_matching(r"scan result : ok$")

    if direction == "download":
        # The client's data connection ends without a byte of the file.
        got = recv_until_closed(data_sock)
        assert got == b""
    elif delay_command == "1":
        assert not any(c.startswith("STOR") for c in origin_commands(origin))
    else:
        wait_until(lambda: "ABOR" in origin_commands(origin), "ABOR at the origin")
        stored = os.path.join(origin.root, "pub", "up.slow")
        if os.path.exists(stored):
            with open(stored, "rb") as kept:
                assert kept.read() == b""
