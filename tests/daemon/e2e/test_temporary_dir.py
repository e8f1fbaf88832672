# TemporaryDir changed from outside. A reload to a value that cannot be used leaves the
# daemon on the old directory, with a warning; body directories removed by someone else
# are made anew. Bodies, in memory or beyond MemoryCacheSize, keep passing.
import ftplib
import os
import re
import shutil

import pytest

from harness import WAIT, eicar, ftp_origin, pattern_bytes, request_bytes, wait_until
from test_reload import reload, wait_reload

BODY = pattern_bytes(20000, seed=5)


def below_a_file(directory, blocker):
    return blocker + "/tmp/"


def the_file_itself(directory, blocker):
    return blocker


@pytest.mark.parametrize("unusable", [below_a_file, the_file_itself])
def test_a_reload_to_an_unusable_temporary_dir_keeps_the_old_one(e2e, origin, unusable):
    origin.serve("/body.bin", BODY)
    palisar = e2e.start(MemoryCacheSize="1024")
    old = palisar.options["TemporaryDir"]
    blocker = os.path.join(e2e.directory, "a-file")
    open(blocker, "w").close()
    reload(palisar, TemporaryDir=unusable(e2e.directory, blocker))
    wait_reload(palisar)
    palisar.options["TemporaryDir"] = old
    assert palisar.log_matching("^using fallback temporary directory %s$" % re.escape(old),
                                "WARNING")

    response = palisar.request(request_bytes("GET", origin.url("/body.bin")))
    assert (response.status, response.body) == (200, BODY)
    [scanned] = palisar.scanner.scanned()
    assert re.fullmatch(re.escape(old) + r"kspl-dir-\w{6}/kspl_\w{6}\.bin", scanned), scanned


def get(client, origin, path):
    client.send(request_bytes("GET", origin.url(path)))
    response = client.response()
    return response.status, response.body


@pytest.mark.parametrize("held", ["memory", "file"])
def test_body_directories_removed_from_outside_are_made_anew(e2e, origin, held):
    """Someone empties TemporaryDir while a connection idles: its next body, held in
    memory or beyond MemoryCacheSize in a file, is scanned in a new body directory."""
    origin.serve("/body.bin", BODY)
    palisar = e2e.start(MemoryCacheSize="1024" if held == "file" else "65536")
    tmp = palisar.options["TemporaryDir"]
    with palisar.connect() as c:
        assert get(c, origin, "/body.bin") == (200, BODY)
        [before] = palisar.scanner.scanned()
        for name in os.listdir(tmp):
            shutil.rmtree(os.path.join(tmp, name))
        assert get(c, origin, "/body.bin") == (200, BODY)
    [_, after] = palisar.scanner.scanned()
    assert os.path.dirname(after) != os.path.dirname(before)
    assert re.fullmatch(re.escape(tmp) + r"kspl-dir-\w{6}/kspl_\w{6}\.bin", after), after


def files_below(directory):
    return [os.path.join(root, n) for root, _, files in os.walk(directory) for n in files]


@pytest.mark.parametrize("outcome", ["passed", "quarantined"])
@pytest.mark.parametrize("pool", [None, "3"], ids=["thread-per-connection", "worker-pool"])
def test_a_temporary_dir_moved_away_while_a_body_is_held_goes_once_the_body_is_done(
        e2e, origin, pool, outcome):
    """A reload moves TemporaryDir while a request body is held in a file in the old
    place: the body passes whole (or, with malware, is moved into the quarantine), and
    once its connection has ended neither its body directory nor the old TemporaryDir
    (made by the daemon) stays behind, without a further reload and without a report
    asking the operator to delete it."""
    origin.serve("/upload", b"stored")
    quarantine = os.path.join(e2e.directory, "quarantine")
    os.mkdir(quarantine)
    palisar = e2e.start(MemoryCacheSize="1024", WorkerPoolSize=pool,
                        MoveConcerningFilesTo=quarantine)
    made = os.path.join(palisar.directory, "made-by-daemon") + "/"
    reload(palisar, TemporaryDir=made)
    wait_reload(palisar)
    assert os.path.isdir(made)

    body = pattern_bytes(60000, seed=9) + (eicar() if outcome == "quarantined" else b"")
    client = palisar.connect()
    client.send(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                 % (origin.url("/upload"), len(body))).encode() + body[:30000])
    wait_until(lambda: files_below(made), "the body's file in the first TemporaryDir")
    moved = os.path.join(palisar.directory, "moved") + "/"
    reload(palisar, TemporaryDir=moved)
    wait_reload(palisar, 2)
    client.send(body[30000:])
    response = client.response()
    if outcome == "passed":
        assert (response.status, response.body) == (200, b"stored")
        [upload] = origin.requests_for("/upload")
        assert upload.body == body
    else:
        assert response.status == 403 and origin.requests_for("/upload") == []
        [copy] = [n for n in os.listdir(quarantine) if n != "INDEX"]
        with open(os.path.join(quarantine, copy), "rb") as f:
            assert f.read() == body
    client.close()

    wait_until(lambda: not os.path.exists(made), "the first TemporaryDir removed")
    assert not palisar.log_matching("could not be deleted")
    assert "could not be deleted" not in palisar.stderr()
    # The new place serves on.
    clean = pattern_bytes(3000, seed=2)
    assert palisar.request(request_bytes("POST", origin.url("/upload"), body=clean)).status == 200
    assert palisar.scanner.scanned()[-1].startswith(moved)


def test_a_temporary_dir_moved_away_during_an_ftp_upload_goes_once_the_upload_is_done(e2e):
    """The FTP proxy holds an upload in a file when a reload moves TemporaryDir: the
    upload arrives whole, and the old TemporaryDir (made by the daemon) goes once the
    transfer is done, while the control connection stays open."""
    origin = ftp_origin(e2e)
    palisar = e2e.start(FTPPort="free", MemoryCacheSize="4096")
    made = os.path.join(palisar.directory, "made-by-daemon") + "/"
    reload(palisar, TemporaryDir=made)
    wait_reload(palisar)

    data = pattern_bytes(200000, seed=12)
    f = ftplib.FTP()
    f.connect("127.0.0.1", palisar.ftp_port, timeout=WAIT)
    f.login("anonymous@127.0.0.1:%d" % origin.port, "a@b")
    f.voidcmd("TYPE I")
    conn = f.transfercmd("STOR pub/up.bin")
    conn.sendall(data[:100000])
    wait_until(lambda: files_below(made), "the upload's file in the first TemporaryDir")
    reload(palisar, TemporaryDir=os.path.join(palisar.directory, "moved") + "/")
    wait_reload(palisar, 2)
    conn.sendall(data[100000:])
    conn.close()
    assert f.voidresp().startswith("226")
    with open(os.path.join(origin.root, "pub", "up.bin"), "rb") as up:
        assert up.read() == data
    wait_until(lambda: not os.path.exists(made), "the first TemporaryDir removed")
    assert "could not be deleted" not in palisar.stderr()
    f.quit()
