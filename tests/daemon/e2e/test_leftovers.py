# What a daemon killed in the middle of its work leaves in its directories: partial
# quarantine copies (".kspl_qf_XXXXXX") and body directories ("kspl-dir-XXXXXX") with body
# files in them. The next daemon removes them when it first works there, while those that
# another writer still holds (a second daemon sharing the directory) stay.
import fcntl
import ftplib
import os
import re
import shutil

import pytest

from harness import WAIT, Client, eicar, ftp_origin, pattern_bytes, request_bytes


def blocked_http_download(e2e, origin, qdir):
    origin.serve("/left/eicar.com", eicar())
    daemon = e2e.start(MoveConcerningFilesTo=qdir)
    with Client(daemon.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", origin.url("/left/eicar.com")))
        assert c.read_to_close().startswith(b"HTTP/1.0 403 ")
    return daemon


def blocked_ftp_download(e2e, origin, qdir):
    server = ftp_origin(e2e)
    with open(os.path.join(server.root, "pub", "eicar.com"), "wb") as out:
        out.write(eicar())
    daemon = e2e.start(FTPPort="free", MoveConcerningFilesTo=qdir)
    f = ftplib.FTP()
    f.connect("127.0.0.1", daemon.ftp_port, timeout=WAIT)
    f.login("anonymous@127.0.0.1:%d" % server.port, "a@b")
    with pytest.raises(ftplib.error_perm):
        f.retrbinary("RETR /pub/eicar.com", lambda b: None)
    f.quit()
    return daemon


def plant(path, name):
    with open(os.path.join(path, name), "wb") as f:
        f.write(b"half a bod")


@pytest.mark.parametrize("blocked_download", [blocked_http_download, blocked_ftp_download],
                         ids=["http", "ftp"])
def test_first_quarantine_removes_partial_copies_nobody_holds(e2e, origin, blocked_download):
    qdir = os.path.join(e2e.directory, "quarantine")
    os.makedirs(qdir)
    left, held = ".kspl_qf_Left01", ".kspl_qf_Held01"
    for name in (left, held):
        plant(qdir, name)
    with open(os.path.join(qdir, held), "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        daemon = blocked_download(e2e, origin, qdir)
        ((_, line),) = daemon.wait_log(r"^file quarantined in ", "INFO")
        names = sorted(os.listdir(qdir))
    copy = os.path.basename(line[len("file quarantined in "):])
    assert re.fullmatch(r"kspl_qf_[A-Za-z0-9]{6}", copy), line
    assert names == sorted([held, "INDEX", copy])


def test_first_body_removes_body_directories_nobody_holds(e2e, origin):
    tmp = os.path.join(e2e.directory, "tmp")
    left, held = (os.path.join(tmp, n) for n in ("kspl-dir-Left01", "kspl-dir-Held01"))
    for d in (left, held):
        os.makedirs(d)
        plant(d, "kspl_Body01")
    body = pattern_bytes(5000, seed=21)
    origin.serve("/body.bin", body)
    holder = os.open(held, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX)
        daemon = e2e.start(MemoryCacheSize="1024")
        response = daemon.request(request_bytes("GET", origin.url("/body.bin")))
        assert (response.status, response.body) == (200, body)
        assert not os.path.exists(left)
        assert os.listdir(held) == ["kspl_Body01"]
    finally:
        os.close(holder)
        shutil.rmtree(held, ignore_errors=True)
