# The native FTP proxy's quarantine copies of blocked transfers, held in memory or in a
# temporary file, with the quarantine directory on the file system of TemporaryDir or on
# another one (/dev/shm): one whole copy under its "kspl_qf_" name, no partial copy, its
# INDEX line and its log line, and no temporary file left.
import ftplib
import io
import os
import re
import shutil
import tempfile

import pytest

from harness import WAIT, eicar, ftp_origin, pattern_bytes

MEMORY = 4096


@pytest.fixture
def shm_dir():
    """A directory on /dev/shm, removed after the scenario's sweep (this fixture is set up
    before the scenario's), or a text saying why there is none on another file system
    than the scenarios' directories."""
    if not os.path.isdir("/dev/shm"):
        yield "there is no /dev/shm"
        return
    d = tempfile.mkdtemp(prefix="palisar_ftpq_", dir="/dev/shm")
    try:
        if os.stat(d).st_dev == os.stat(tempfile.gettempdir()).st_dev:
            yield "/dev/shm is on the file system of %s" % tempfile.gettempdir()
        else:
            yield os.path.join(d, "quarantine")
    finally:
        shutil.rmtree(d, ignore_errors=True)


@pytest.mark.parametrize("direction", ["download", "upload"])
@pytest.mark.parametrize("size", [0, 300 * 1024], ids=["in-memory", "in-file"])
@pytest.mark.parametrize("where", ["same", "other"], ids=["same-fs", "other-fs"])
def test_blocked_transfer_is_quarantined_whole(shm_dir, e2e, direction, size, where):
    if where == "same":
        qdir = os.path.join(e2e.directory, "quarantine")
    elif not shm_dir.startswith("/dev/shm/"):
        pytest.skip("no quarantine directory on another file system: " + shm_dir)
    else:
        qdir = shm_dir
    os.makedirs(qdir)
    data = pattern_bytes(size, seed=11) + eicar()
    origin = ftp_origin(e2e)
    daemon = e2e.start(FTPPort="free", MemoryCacheSize=str(MEMORY), MoveConcerningFilesTo=qdir)
    same = os.stat(qdir).st_dev == os.stat(daemon.options["TemporaryDir"]).st_dev
    assert same == (where == "same")

    f = ftplib.FTP()
    f.connect("127.0.0.1", daemon.ftp_port, timeout=WAIT)
    f.login("anonymous@127.0.0.1:%d" % origin.port, "a@b")
    if direction == "download":
        with open(os.path.join(origin.root, "pub", "eicar.com"), "wb") as out:
            out.write(data)
        with pytest.raises(ftplib.error_perm) as failed:
            f.retrbinary("RETR /pub/eicar.com", lambda b: None)
    else:
        with pytest.raises(ftplib.error_perm) as failed:
            f.storbinary("STOR pub/eicar.com", io.BytesIO(data))
    assert str(failed.value).splitlines()[-1] == "550 File blocked. Transfer aborted!"
    f.quit()

    # The copy, its INDEX line and its log line are written before the reply.
    names = sorted(os.listdir(qdir))
    copies = [n for n in names if n != "INDEX"]
    assert len(copies) == 1 and re.fullmatch(r"kspl_qf_[A-Za-z0-9]{6}", copies[0]), names
    path = os.path.join(qdir, copies[0])
    assert not os.path.islink(path)
    with open(path, "rb") as q:
        assert q.read() == data
    with open(os.path.join(qdir, "INDEX")) as index:
        assert index.read() == "%s 127.0.0.1\n" % path
    assert daemon.log_matching(r"^file quarantined in %s$" % re.escape(path), "INFO")
    assert not daemon.log_matching(r"failed to (create \(unique\) )?quarantine")
