# What a daemon killed in the middle of its work leaves in its directories: partial
# quarantine copies (".kspl_qf_XXXXXX"), body directories ("kspl-dir-XXXXXX") with body
# files in them, and notice files ("kspl_notify_XXXXXX"). The next daemon removes them
# when it first works there, while those that another process still holds (a second
# daemon sharing the directory) stay. A daemon killed while it names a quarantine copy
# leaves no copy that is empty or missing from INDEX.
import ctypes
import fcntl
import ftplib
import os
import re
import select
import shutil
import signal
import struct
import threading
import time

import pytest

from harness import (WAIT, Client, eicar, ftp_origin, pattern_bytes, process_gone,
                     request_bytes, require_test_seams, wait_until)

IN_CREATE = 0x100
IN_MOVED_TO = 0x80
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000


class DirWatch:
    """inotify on a directory for names that appear in it (made or renamed into it)."""

    def __init__(self, path):
        self._libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self._libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        wd = self._libc.inotify_add_watch(self.fd, path.encode(), IN_CREATE | IN_MOVED_TO)
        assert wd >= 0, os.strerror(ctypes.get_errno())

    def events(self, limit):
        """The names that appeared, as (made: True, renamed into it: False, name), after
        waiting at most limit seconds for one."""
        if not select.select([self.fd], [], [], limit)[0]:
            return []
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return []
        out, at = [], 0
        while at < len(data):
            _wd, mask, _cookie, length = struct.unpack_from("iIII", data, at)
            out.append((bool(mask & IN_CREATE),
                        data[at + 16:at + 16 + length].rstrip(b"\0").decode()))
            at += 16 + length
        return out

    def close(self):
        os.close(self.fd)


def waits_for_lock(pid, path):
    """True while process pid waits for a record lock on the file at path (a "->" line of
    /proc/locks: "N: -> POSIX ADVISORY WRITE <pid> <major>:<minor>:<inode> ...")."""
    inode = os.stat(path).st_ino
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 6 and fields[1] == "->" and fields[5] == str(pid) and \
                    fields[6].endswith(":%d" % inode):
                return True
    return False


def blocked_http_download(e2e, origin, qdir):
    origin.serve("/left/eicar.com", eicar())
    daemon = e2e.start(MoveConcerningFilesTo=qdir)
    with Client(daemon.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", origin.url("/left/eicar.com")))
        assert c.read_to_close().startswith(b"HTTP/1.0 403 ")
    return daemon


def ftp_login_to_eicar(e2e, qdir):
    """A daemon quarantining into qdir and an FTP client logged in through it to an
    origin whose /pub/eicar.com holds EICAR; returns (daemon, client)."""
    server = ftp_origin(e2e)
    with open(os.path.join(server.root, "pub", "eicar.com"), "wb") as out:
        out.write(eicar())
    daemon = e2e.start(FTPPort="free", MoveConcerningFilesTo=qdir)
    f = ftplib.FTP()
    f.connect("127.0.0.1", daemon.ftp_port, timeout=WAIT)
    f.login("anonymous@127.0.0.1:%d" % server.port, "a@b")
    return daemon, f


def blocked_ftp_download(e2e, origin, qdir):
    daemon, f = ftp_login_to_eicar(e2e, qdir)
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


def kill_daemon(e2e, released=None):
    """Kills the scenario's daemon with SIGKILL and sets its log aside, so that the next
    daemon of the scenario starts afresh; the killed one logged no error, and its child
    processes end with it once released() (when given) has let them go."""
    daemon = e2e.daemon
    daemon._collect_children()
    daemon.proc.send_signal(signal.SIGKILL)
    daemon.proc.wait(WAIT)
    daemon.proc = None
    if released is not None:
        released()
    for pid in daemon.children:
        wait_until(lambda: process_gone(pid), "helper %d of the killed daemon to end" % pid)
    e2e.daemon = None
    assert not daemon.log("ERROR"), daemon.log("ERROR")
    log_path = daemon.options["LogFile"]
    os.replace(log_path, log_path + ".killed")


# The system's mail programs, which a daemon built without the test seams would run.
SYSTEM_MAIL_PROGRAMS = ("/usr/sbin/sendmail", "/usr/lib/sendmail", "/usr/local/bin/mail",
                        "/usr/bin/mail", "/bin/mail")


def test_first_notice_removes_notice_files_nobody_holds(e2e, origin, monkeypatch):
    # No mail program: the notice is made, and its mail fails without leaving the host.
    monkeypatch.setenv("KSPL_TEST_SENDMAIL", "")
    monkeypatch.setenv("KSPL_TEST_MAIL", "")
    if os.environ.get("PALISAR_TEST_SEAMS", "1") != "1" and any(
            os.access(p, os.X_OK) for p in SYSTEM_MAIL_PROGRAMS):
        pytest.skip("a daemon without the test seams would run this system's mail program")
    tmp = os.path.join(e2e.directory, "tmp")
    os.makedirs(tmp)
    left, held = "kspl_notify_Left01", "kspl_notify_Held01"
    for name in (left, held):
        plant(tmp, name)
    origin.serve("/note/eicar.com", eicar())
    with open(os.path.join(tmp, held), "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        daemon = e2e.start(EmailTo="admin@example.com", NotificationProcess="1")
        with Client(daemon.port, timeout=WAIT) as c:
            c.send(request_bytes("GET", origin.url("/note/eicar.com")))
            assert c.response().status == 403
        daemon.wait_log(r"^sending notification mail to admin@example\.com", "DEBUG")
        wait_until(lambda: [n for n in daemon.temp_entries() if "notify" in n] == [held],
                   "the daemon's own notice to go")
    os.unlink(os.path.join(tmp, held))


def test_notice_of_a_killed_daemon_goes_with_the_next_daemons_first_notice(
        e2e, origin, monkeypatch):
    """The daemon is killed while its mail program runs (the program says so, then waits
    for "go"): the notice file it left goes once the next daemon makes its first one."""
    require_test_seams("the mail program is chosen through KSPL_TEST_SENDMAIL")
    started, go = (os.path.join(e2e.directory, n) for n in ("mail-started", "go"))
    program = os.path.join(e2e.directory, "waiting-sendmail")
    with open(program, "w") as f:
        f.write("#!/bin/sh\ncat >/dev/null\n: >%s\nuntil [ -e %s ]; do sleep 0.01; done\n"
                % (started, go))
    os.chmod(program, 0o755)
    monkeypatch.setenv("KSPL_TEST_SENDMAIL", program)
    monkeypatch.setenv("KSPL_TEST_MAIL", "")
    origin.serve("/note/eicar.com", eicar())
    options = dict(EmailTo="admin@example.com", NotificationProcess="0")
    daemon = e2e.start(**options)
    with Client(daemon.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", origin.url("/note/eicar.com")))
        wait_until(lambda: os.path.exists(started), "the mail program to start")
        left = [n for n in daemon.temp_entries() if n.startswith("kspl_notify_")]
        assert len(left) == 1, daemon.temp_entries()
        kill_daemon(e2e, released=lambda: open(go, "w").close())

    daemon = e2e.start(**options)
    with Client(daemon.port, timeout=WAIT) as c:
        c.send(request_bytes("GET", origin.url("/note/eicar.com")))
        assert c.response().status == 403
    wait_until(lambda: not [n for n in daemon.temp_entries() if n.startswith("kspl_notify_")],
               "the notice files to go")


def test_first_body_removes_body_directories_nobody_holds(e2e, origin):
    """A link planted under a body directory's name is never followed: the directory it
    points to keeps its files."""
    tmp = os.path.join(e2e.directory, "tmp")
    left, held = (os.path.join(tmp, n) for n in ("kspl-dir-Left01", "kspl-dir-Held01"))
    victim = os.path.join(e2e.directory, "elsewhere")
    for d in (left, held, victim):
        os.makedirs(d)
        plant(d, "kspl_Body01")
    link = os.path.join(tmp, "kspl-dir-Link01")
    os.symlink(victim, link)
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
        assert os.listdir(victim) == ["kspl_Body01"] and os.path.islink(link)
    finally:
        os.close(holder)
        shutil.rmtree(held, ignore_errors=True)
        shutil.rmtree(victim, ignore_errors=True)
        os.unlink(link)


def start_http_download(e2e, origin, qdir, **options):
    origin.serve("/kill/eicar.com", eicar())
    daemon = e2e.start(MoveConcerningFilesTo=qdir, **options)
    client = Client(daemon.port, timeout=WAIT)
    client.send(request_bytes("GET", origin.url("/kill/eicar.com")))
    return daemon, client.close


def start_ftp_download(e2e, origin, qdir):
    daemon, f = ftp_login_to_eicar(e2e, qdir)

    def fetch():
        try:
            f.retrbinary("RETR /pub/eicar.com", lambda b: None)
        except (ftplib.Error, OSError, EOFError):
            pass
    worker = threading.Thread(target=fetch)
    worker.start()

    def end():
        worker.join(WAIT)
        f.close()
    return daemon, end


@pytest.mark.parametrize("start_download", [
    lambda e2e, origin, qdir: start_http_download(e2e, origin, qdir),
    lambda e2e, origin, qdir: start_http_download(e2e, origin, qdir, MemoryCacheSize="16"),
    start_ftp_download,
], ids=["http-memory", "http-file", "ftp"])
def test_daemon_killed_while_naming_a_copy_leaves_no_empty_or_unlisted_one(
        e2e, origin, start_download):
    """The daemon is killed when a quarantine name appears or it waits for INDEX (which
    the test holds): what it left is whole and, after the next daemon's first copy, in
    INDEX. A copy's name appears by a rename, never as a file made empty first."""
    qdir = os.path.join(e2e.directory, "quarantine")
    os.makedirs(qdir)
    index = os.path.join(qdir, "INDEX")
    with open(index, "w") as f:
        f.write("/elsewhere/kspl_qf_Old001 http://h/earlier\n")
    watch = DirWatch(qdir)
    holder = open(index, "r+")
    try:
        fcntl.lockf(holder, fcntl.LOCK_EX)
        daemon, end = start_download(e2e, origin, qdir)
        pid = daemon.proc.pid
        deadline = time.monotonic() + WAIT
        while not (any(n.startswith("kspl_qf_") for _, n in watch.events(0.05))
                   or waits_for_lock(pid, index)):
            assert time.monotonic() < deadline, "the daemon never came to name a copy"
        kill_daemon(e2e)
        end()
    finally:
        holder.close()
    for name in os.listdir(qdir):
        if name.startswith("kspl_qf_"):
            with open(os.path.join(qdir, name), "rb") as f:
                assert f.read() == eicar(), "copy %s is not whole" % name

    try:
        watch.events(0)
        daemon, end = start_http_download(e2e, origin, qdir)
        daemon.wait_log(r"^file quarantined in ", "INFO")
        end()
        made = [n for m, n in watch.events(0) if m and n.startswith("kspl_qf_")]
        assert not made, "quarantine names made before their copy: %s" % made
    finally:
        watch.close()
    copies = sorted(n for n in os.listdir(qdir) if n != "INDEX")
    assert all(re.fullmatch(r"kspl_qf_[A-Za-z0-9]{6}", n) for n in copies), copies
    with open(index) as f:
        listed = [line.split(" ", 1)[0] for line in f.read().splitlines()[1:]]
    assert sorted(listed) == [os.path.join(qdir, n) for n in copies]
