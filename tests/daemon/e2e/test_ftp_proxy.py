# The native FTP proxy: greeting and refusals before login, clients that never complete
# one, the login through USER user@host[:port] to the pyftpdlib origin, directory
# tracking, refused commands, PASV and PORT rewriting, clean and infected downloads
# (passive and active, held in memory and in a temporary file) with their scan-result
# replies, quarantine copies and access lines, driven by raw control connections and
# Python's ftplib.
import ftplib
import json
import io
import os
import re
import socket
import subprocess

import pytest

from harness import (WAIT, Palisar, drip_until_closed, eicar, free_port, ftp_origin, passive_data,
                     pattern_bytes, recv_until_closed, wait_until)
from test_ftp_hostile_peers import scripted  # noqa: F401 (the scripted-server fixture)

GREETING = "220 Ormak Palisar FTP proxy. Login with <username>@<host>[:<port>]"
LOGIN_FIRST = "530 Login with USER <username>@<host>[:port] first."


def origin_commands(origin):
    with open(origin.log_path) as f:
        return f.read().splitlines()


def login(ctl, origin, user="anonymous"):
    assert ctl.reply() == [GREETING]
    login_user(ctl, origin, user)


def login_user(ctl, origin, user="anonymous"):
    """Logs in through the proxy once its greeting has been read."""
    assert ctl.command("USER %s@127.0.0.1:%d" % (user, origin.port))[-1].startswith("331 ")
    assert ctl.command("PASS a@b")[-1].startswith("230 ")


def ftplib_client(daemon, origin, passive=True):
    f = ftplib.FTP()
    f.connect("127.0.0.1", daemon.ftp_port, timeout=WAIT)
    f.login("anonymous@127.0.0.1:%d" % origin.port, "a@b")
    f.set_pasv(passive)
    return f


def eicar_transfer_refusal(f, direction, download, upload):
    """The error an ftplib client gets for a blocked transfer: RETR of download, or STOR of
    EICAR to upload."""
    with pytest.raises(ftplib.error_perm) as failed:
        if direction == "download":
            f.retrbinary("RETR " + download, lambda b: None)
        else:
            f.storbinary("STOR " + upload, io.BytesIO(eicar()))
    return failed.value


@pytest.fixture
def ftp(e2e):
    origin = ftp_origin(e2e)
    daemon = e2e.start(FTPPort="free", MemoryCacheSize="100000",
                       MoveConcerningFilesTo=os.path.join(e2e.directory, "quarantine"))
    os.makedirs(os.path.join(e2e.directory, "quarantine"), exist_ok=True)
    return daemon, origin


def test_before_login_only_user_and_quit_are_served(ftp):
    daemon, _ = ftp
    with daemon.ftp() as ctl:
        assert ctl.reply() == [GREETING]
        cases = [
            ("PASS x", LOGIN_FIRST),
            ("LIST", LOGIN_FIRST),
            ("USER", "530 Login with USER <username>@<host>[:port]"),
            ("USER bob", "501 Login failed. Unknown destination."),
            ("USER bob@127.0.0.1:abc", "501 Login failed. Unknown destination."),
            ("USER bob@127.0.0.1:99999", "501 Login failed. Unknown destination."),
            ("USER bob@127.0.0.1:%d" % free_port(),
             "501 Could not establish control connection to FTP server."),
            ("FEAT", "502 Command not implemented."),
            ("EPSV", "502 Command not implemented."),
            ("", "502 Command not implemented."),
            ("USER a\0b", "501 Syntax error in parameters or arguments."),
        ]
        for line, want in cases:
            assert ctl.command(line) == [want], line
        assert ctl.command("QUIT") == ["221 Goodbye."]
        assert ctl.line() is None


def test_overlong_command_line_is_refused_and_closed(ftp):
    daemon, _ = ftp
    with daemon.ftp() as ctl:
        assert ctl.reply() == [GREETING]
        ctl.send(b"USER " + b"a" * 9000 + b"\r\n")
        assert ctl.reply() == ["500 Command line too long."]
        assert ctl.line() is None


def test_login_relays_the_origins_reply_and_not_its_greeting(ftp):
    daemon, origin = ftp
    with daemon.ftp() as ctl:
        assert ctl.reply() == [GREETING]
        reply = ctl.command("USER a@b@127.0.0.1:%d" % origin.port)
        assert len(reply) == 1 and reply[0].startswith("331 "), reply
        assert not any(line.startswith("220") for line in reply)
        assert ctl.command("QUIT")[-1].startswith("221")
    assert "USER a@b" in origin_commands(origin)


def test_multi_line_reply_is_relayed_line_by_line(e2e):
    first = "Welcome to the origin of the FTP proxy scenarios, the long way round."
    second = "A line of the reply that has no code of its own."
    origin = ftp_origin(e2e, "--login-message", first + "\\n" + second)
    daemon = e2e.start(FTPPort="free")
    with daemon.ftp() as ctl:
        assert ctl.reply() == [GREETING]
        assert ctl.command("USER anonymous@127.0.0.1:%d" % origin.port)[-1].startswith("331 ")
        assert ctl.command("PASS a@b") == ["230-" + first, second, "230 "]
        assert ctl.command("NOOP")[-1].startswith("200 ")


def test_commands_are_forwarded_and_some_refused(ftp):
    daemon, origin = ftp
    os.makedirs(os.path.join(origin.root, "pub", "sub"))
    with daemon.ftp() as ctl:
        login(ctl, origin)
        assert ctl.command("PWD") == ['257 "/" is the current directory.']
        assert ctl.command("CWD pub")[-1].startswith("250 ")
        assert ctl.command("CWD nothere")[-1].startswith("550 ")
        assert ctl.command("PWD") == ['257 "/pub" is the current directory.']
        for line in ("REST 100", "APPE f"):
            assert ctl.command(line) == ["502 Command not allowed."], line
        assert ctl.command("PORT 127,0,0,1,4") == ["501 Bad PORT command."]
        assert ctl.command("PORT 127,0,0,1,4,300") == ["501 Bad PORT command."]
        assert ctl.command("PORT 10,1,2,3,4,5") == [
            "500 Illegal PORT command. Only connections to 127.0.0.1 are accepted"]
        pasv = ctl.command("PASV")
        m = re.match(r"^227 Entering Passive Mode \(127,0,0,1,(\d+),(\d+)\)$", pasv[0])
        assert m, pasv
        assert ctl.command("QUIT")[-1].startswith("221")
    seen = origin_commands(origin)
    assert not any(c.startswith(("REST", "APPE")) for c in seen)
    assert "PASS ********" in seen


def test_bad_pasv_reply_of_the_origin(e2e):
    origin = ftp_origin(e2e, "--pasv-reply", "227 Entering Passive Mode (1,2,3)")
    daemon = e2e.start(FTPPort="free")
    with daemon.ftp() as ctl:
        login(ctl, origin)
        assert ctl.command("PASV") == ["501 Bad PASV reply"]
        assert ctl.command("NOOP")[-1].startswith("200 ")


# Origins whose replies are unusual but valid: every reply in several lines (with an
# empty line and a padded line that starts with digits), the passive address on the
# first of two lines, every reply's last line arriving in two parts.
ODD_ORIGINS = ["--multi-line", "--pasv-first-line", "--split-replies"]


@pytest.mark.parametrize("odd", ODD_ORIGINS)
def test_origin_with_unusual_replies(e2e, odd):
    origin = ftp_origin(e2e, odd)
    data = pattern_bytes(3000, seed=9)
    with open(os.path.join(origin.root, "pub", "u.bin"), "wb") as f:
        f.write(data)
    daemon = e2e.start(FTPPort="free")
    with daemon.ftp() as ctl:
        login(ctl, origin)
        # The client gets the proxy's own address in one line; no line of the
        # origin's 227 reply (naming the origin's data port) reaches it.
        pasv = ctl.command("PASV")
        assert len(pasv) == 1, pasv
        m = re.match(r"^227 Entering Passive Mode \(127,0,0,1,(\d+),(\d+)\)$", pasv[0])
        assert m, pasv
        data_sock = socket.create_connection(("127.0.0.1", int(m.group(1)) * 256
                                              + int(m.group(2))), timeout=WAIT)
        ctl.command("TYPE I")
        ctl.send(b"RETR pub/u.bin\r\n")
        got = recv_until_closed(data_sock)
        assert got == data
        final = ctl.reply()
        while final[-1][:1] == "1":
            final = ctl.reply()
        assert final[-1] == "226 Transfer complete.", final
    for passive in (True, False):
        f = ftplib_client(daemon, origin, passive)
        got = io.BytesIO()
        assert f.retrbinary("RETR pub/u.bin", got.write).startswith("226")
        assert got.getvalue() == data
        f.quit()


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
@pytest.mark.parametrize("size", [0, 5000, 700000])
def test_clean_download_is_byte_identical(ftp, passive, size):
    daemon, origin = ftp
    data = pattern_bytes(size, seed=size)
    with open(os.path.join(origin.root, "pub", "a.bin"), "wb") as f:
        f.write(data)
    f = ftplib_client(daemon, origin, passive)
    f.cwd("pub")
    got = io.BytesIO()
    lines = []
    f.sendcmd("TYPE I")
    conn = f.transfercmd("RETR a.bin")
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        got.write(chunk)
    conn.close()
    final = f.getmultiline()
    lines = final.splitlines()
    assert got.getvalue() == data
    assert lines == ["226-Scan result: no alert found in: /pub/a.bin", "226 Transfer complete."]
    listing = []
    # A listing is scanned too but gets no scan-result line and no access line.
    assert f.retrlines("LIST", listing.append) == "226 Transfer complete."
    assert any(line.endswith(" a.bin") for line in listing)
    f.quit()
    access = [t for _, t in daemon.log() if t.startswith("FTP download by ")]
    assert access == ["FTP download by 127.0.0.1 : 127.0.0.1: ftp://anonymous@127.0.0.1:%d "
                      "/pub/a.bin ; scan result : ok" % origin.port]


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_infected_download_is_blocked_and_quarantined(ftp, e2e, passive):
    daemon, origin = ftp
    with open(os.path.join(origin.root, "pub", "eicar.com"), "wb") as f:
        f.write(eicar())
    f = ftplib_client(daemon, origin, passive)
    f.sendcmd("TYPE I")
    conn = f.transfercmd("RETR /pub/eicar.com")
    assert conn.recv(65536) == b""
    conn.close()
    with pytest.raises(ftplib.error_perm) as failed:
        f.voidresp()
    lines = str(failed.value).splitlines()
    assert lines[0] == "550-Scan result: ALERT"
    assert lines[-1] == "550 File blocked. Transfer aborted!"
    # The client sees the file's URL, never the daemon's temporary path; the access
    # line keeps the full alert.
    url = "ftp://127.0.0.1:%d/pub/eicar.com" % origin.port
    assert lines[1].startswith("550-%s <<< " % url), lines
    assert len(lines) == 3 and e2e.directory not in str(lines)
    f.quit()
    qdir = os.path.join(e2e.directory, "quarantine")
    copies = [n for n in os.listdir(qdir) if n.startswith("kspl_qf_")]
    assert len(copies) == 1
    with open(os.path.join(qdir, copies[0]), "rb") as q:
        assert q.read() == eicar()
    with open(os.path.join(qdir, "INDEX")) as index:
        assert index.read() == "%s 127.0.0.1\n" % os.path.join(qdir, copies[0])
    access = [(lv, t) for lv, t in daemon.log() if t.startswith("FTP download by ")]
    head = ("FTP download by 127.0.0.1 : 127.0.0.1: ftp://anonymous@127.0.0.1:%d "
            "/pub/eicar.com ; scan result : %s" % (origin.port, daemon.options["TemporaryDir"]))
    tail = lines[1][len("550-") + len(url):] + " ; file blocked"
    assert len(access) == 1 and access[0][0] == "ALERT", access
    assert access[0][1].startswith(head) and access[0][1].endswith(tail), access


def test_missing_file_reaches_the_client_and_nothing_stays_open(ftp):
    daemon, origin = ftp
    f = ftplib_client(daemon, origin)
    with pytest.raises(ftplib.error_perm) as failed:
        f.retrbinary("RETR nothere", lambda b: None)
    assert str(failed.value).startswith("550 ")
    assert f.sendcmd("NOOP").startswith("200")
    f.quit()


@pytest.mark.parametrize("moves, name", [
    (["CWD pub", "CWD sub", "CWD .."], "a.bin"),
    (["CWD pub/sub", "CDUP"], "a.bin"),
    (["CDUP", "CWD /pub/./sub/", "CDUP", "CDUP", "CDUP", "CWD pub//sub/.."], "a.bin"),
    (["CWD pub"], "sub/../a.bin"),
    (["CWD pub/sub"], "/pub/sub/../a.bin"),
    (["CWD pub/sub"], "../../pub/a.bin"),
], ids=["cwd-dotdot", "cdup", "cdup-at-root", "relative-file", "absolute-file", "up-twice"])
def test_paths_shown_name_the_file_the_server_sent(ftp, moves, name):
    # Directory changes and file arguments with dot segments are resolved the way the
    # server resolves them, so the scan-result line and the access line name the file.
    daemon, origin = ftp
    os.makedirs(os.path.join(origin.root, "pub", "sub"))
    with open(os.path.join(origin.root, "pub", "a.bin"), "wb") as f:
        f.write(b"resolved")
    f = ftplib_client(daemon, origin)
    for move in moves:
        assert f.sendcmd(move).startswith("2"), move
    got = []
    final = f.retrbinary("RETR " + name, got.append)
    assert b"".join(got) == b"resolved"
    assert final.splitlines() == ["226-Scan result: no alert found in: /pub/a.bin",
                                  "226 Transfer complete."]
    f.quit()
    access = [t for _, t in daemon.log() if t.startswith("FTP download by ")]
    assert access == ["FTP download by 127.0.0.1 : 127.0.0.1: ftp://anonymous@127.0.0.1:%d "
                      "/pub/a.bin ; scan result : ok" % origin.port]


@pytest.mark.parametrize("refused", ["RETR pub/nothere", "LIST pub/nodir"])
@pytest.mark.parametrize("first", ["download", "upload"])
def test_refusal_after_a_blocked_transfer_reaches_the_client(ftp, first, refused):
    # The verdict of a blocked transfer belongs to that transfer alone: the next one,
    # which the origin refuses before any data, gets the origin's reply.
    daemon, origin = ftp
    with open(os.path.join(origin.root, "pub", "eicar.com"), "wb") as f:
        f.write(eicar())
    f = ftplib_client(daemon, origin)
    refusal = eicar_transfer_refusal(f, first, "pub/eicar.com", "pub/up.com")
    assert str(refusal).splitlines()[-1] == "550 File blocked. Transfer aborted!"
    with pytest.raises(ftplib.error_perm) as failed:
        f.retrbinary(refused, lambda b: None)
    assert str(failed.value).startswith("550 "), failed.value
    assert f.sendcmd("NOOP").startswith("200")
    f.quit()


def test_client_gone_mid_session_loses_nothing(ftp):
    daemon, origin = ftp
    with open(os.path.join(origin.root, "pub", "big.bin"), "wb") as f:
        f.write(pattern_bytes(300000))
    f = ftplib_client(daemon, origin)
    f.sendcmd("TYPE I")
    conn = f.transfercmd("RETR pub/big.bin")
    conn.close()
    f.close()
    daemon.wait_log(r"^finished FTP session with id ")


@pytest.mark.parametrize("client", ["curl", "curl-active", "lftp", "lftp-active"])
def test_command_line_clients_download_through_the_proxy(ftp, e2e, client):
    daemon, origin = ftp
    data = pattern_bytes(200000, seed=7)
    with open(os.path.join(origin.root, "pub", "c.bin"), "wb") as f:
        f.write(data)
    out = os.path.join(e2e.directory, "client.out")
    user = "anonymous@127.0.0.1:%d" % origin.port
    if client.startswith("curl"):
        cmd = ["curl", "-sS", "--max-time", str(WAIT), "-o", out]
        if client == "curl-active":
            cmd += ["--ftp-port", "127.0.0.1"]
        cmd.append("ftp://%s:a%%40b@127.0.0.1:%d/pub/c.bin"
                   % (user.replace("@", "%40").replace(":", "%3A"), daemon.ftp_port))
    else:
        passive = "off" if client == "lftp-active" else "on"
        cmd = ["lftp", "-e", "set ftp:passive-mode %s; set net:max-retries 1; "
               "get pub/c.bin -o %s; bye" % (passive, out),
               "-u", "%s,a@b" % user, "ftp://127.0.0.1:%d" % daemon.ftp_port]
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["HOME"] = e2e.directory
    proc = subprocess.run(cmd, env=env, capture_output=True, timeout=WAIT + 30,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr
    with open(out, "rb") as f:
        assert f.read() == data


@pytest.mark.parametrize("passive", ["on", "off"], ids=["passive", "active"])
@pytest.mark.parametrize("sync", ["on", "off"], ids=["sync", "pipelined"])
def test_lftp_fetches_several_files_in_one_session(ftp, e2e, passive, sync):
    # One control connection, a transfer after the other; with sync-mode off lftp sends
    # the commands of the next transfer without waiting for their replies. Some servers
    # open the data connection on PORT already, before the transfer command.
    daemon, origin = ftp
    files = {"m%d.bin" % i: pattern_bytes(30000 * i + 1, seed=20 + i) for i in range(4)}
    for name, data in files.items():
        with open(os.path.join(origin.root, "pub", name), "wb") as f:
            f.write(data)
    out = os.path.join(e2e.directory, "mget")
    os.makedirs(out)
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["HOME"] = e2e.directory
    proc = subprocess.run(
        ["lftp", "-e", "set net:max-retries 1; set ftp:ssl-allow no; set ftp:passive-mode %s; "
         "set ftp:sync-mode %s; mget -O %s pub/m*.bin; bye" % (passive, sync, out),
         "-u", "anonymous@127.0.0.1:%d,a@b" % origin.port, "ftp://127.0.0.1:%d" % daemon.ftp_port],
        env=env, capture_output=True, timeout=WAIT + 30, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr
    for name, data in files.items():
        with open(os.path.join(out, name), "rb") as f:
            assert f.read() == data, name


def test_idle_client_before_login_times_out(e2e):
    daemon = e2e.start(FTPPort="free", ClientTimeout="2")
    with daemon.ftp() as ctl:
        assert ctl.reply() == [GREETING]
        assert ctl.reply() == ["421 Timeout."]
        assert ctl.line() is None


# Clients that keep the connection busy before login without completing one: commands
# each within ClientTimeout of the last (the idle seconds add up), and a command line
# whose bytes come one by one, each well within ClientTimeout (the line is bounded from
# its first byte).
NOT_LOGGING_IN = {
    "commands spaced within the time-out": (b"", b"NOOP\r\n", 1.5),
    "command line without its end": (b"USER an", b"o", 0.3),
}


@pytest.mark.parametrize("case", list(NOT_LOGGING_IN))
def test_client_not_logging_in_is_timed_out_however_it_spaces_its_bytes(e2e, case):
    first, repeated, gap = NOT_LOGGING_IN[case]
    daemon = e2e.start(FTPPort="free", ClientTimeout="2")
    with daemon.ftp() as ctl:
        assert ctl.reply() == [GREETING]
        ctl.send(first)
        received = drip_until_closed(ctl.sock, lambda: ctl.send(repeated), gap)
    assert received.endswith(b"421 Timeout.\r\n"), received[-200:]
    assert daemon.log_matching(r"^connection to FTP client \(127\.0\.0\.1\) timed out$")


def test_destination_port_outside_the_list_is_refused_and_the_session_goes_on(e2e):
    origin = ftp_origin(e2e)
    daemon = e2e.start(FTPPort="free", AllowDestinationPorts='"%d"' % origin.port)
    with daemon.ftp() as ctl:
        assert ctl.reply() == [GREETING]
        assert ctl.command("USER anonymous@127.0.0.1:%d" % free_port()) == [
            "421 Access denied by access control list."]
        assert ctl.command("USER anonymous@127.0.0.1:%d" % origin.port)[-1].startswith("331")


def test_refused_client_address_gets_421_and_the_close(e2e):
    daemon = e2e.start(FTPPort="free", AllowClientAddresses='"10.0.0.0/8"')
    with daemon.ftp() as ctl:
        assert ctl.reply() == ["421 Access denied by access control list."]
        assert ctl.line() is None


def test_download_through_a_parent_proxy(e2e):
    origin = ftp_origin(e2e)
    data = pattern_bytes(150000, seed=3)
    with open(os.path.join(origin.root, "pub", "p.bin"), "wb") as f:
        f.write(data)
    e2e.start_scanner()
    parent_dir = os.path.join(e2e.directory, "parent")
    os.makedirs(parent_dir)
    parent = e2e.adopt(Palisar(parent_dir, e2e.scanner, {"FTPPort": "free"}).start())
    daemon = e2e.start(FTPPort="free", FTPProxyServer="127.0.0.1",
                       FTPProxyPort=str(parent.ftp_port))
    with daemon.ftp() as ctl:
        assert ctl.reply() == ["220-Ormak Palisar FTP proxy.", GREETING]
    f = ftplib.FTP()
    f.connect("127.0.0.1", daemon.ftp_port, timeout=WAIT)
    f.login("anonymous@127.0.0.1:%d" % origin.port, "a@b")
    got = io.BytesIO()
    assert f.retrbinary("RETR pub/p.bin", got.write).startswith("226")
    assert got.getvalue() == data
    f.quit()
    # The login went through the parent: it got the whole USER line, and the daemon
    # itself never reached the origin.
    user = "USER anonymous@127.0.0.1:%d" % origin.port
    assert parent.log_matching(r"^got FTP command from .*: %s$" % re.escape(user))
    assert not daemon.log_matching(r"connecting to 127\.0\.0\.1:%d" % origin.port)


@pytest.mark.parametrize("user,sent", [
    # The parent gets the login as this proxy read it: the canonical host, the port only
    # when it is not 21, never the client's spelling.
    ("anonymous@LocalHost:021", "USER anonymous@localhost"),
    ("a:b@127.0.0.1:2100", "USER a:b@127.0.0.1:2100"),
    ("anonymous", "USER anonymous"),
    # A parent that takes the first '@' would log in at evil (port 21): refused here.
    ("a@evil:21@127.0.0.1", None),
    ("a@b@127.0.0.1:2100", None),
])
def test_login_through_a_parent_proxy_is_the_one_this_proxy_read(e2e, scripted, user, sent):
    parent = scripted({})
    daemon = e2e.start(FTPPort="free", FTPProxyServer="127.0.0.1",
                       FTPProxyPort=str(parent.port))
    with daemon.ftp() as ctl:
        assert ctl.reply() == ["220-Ormak Palisar FTP proxy.", "220 Scripted server."]
        answer = ctl.command("USER " + user)
        if sent is None:
            assert answer == ["501 Login failed. A user name with '@' cannot go through the "
                              "parent FTP proxy."], answer
            assert ctl.command("PASS a@b") == [LOGIN_FIRST]
        else:
            assert answer == ["331 Password please."], answer
        assert ctl.command("QUIT")[-1].startswith("221 ")
    assert [c for c in parent.commands if c.startswith("USER")] == ([sent] if sent else [])


def test_destination_port_refused_through_a_parent_proxy_too(e2e, scripted):
    parent = scripted({})
    daemon = e2e.start(FTPPort="free", FTPProxyServer="127.0.0.1",
                       FTPProxyPort=str(parent.port), AllowDestinationPorts='"21"')
    with daemon.ftp() as ctl:
        assert ctl.reply()[-1] == "220 Scripted server."
        assert ctl.command("USER anonymous@127.0.0.1:2100") == [
            "421 Access denied by access control list."]
        assert ctl.command("USER anonymous@127.0.0.1") == ["331 Password please."]
        assert ctl.command("QUIT")[-1].startswith("221 ")
    assert [c for c in parent.commands if c.startswith("USER")] == ["USER anonymous@127.0.0.1"]


def upload(daemon, origin, name, data, passive):
    f = ftplib_client(daemon, origin, passive)
    return f.storbinary("STOR pub/%s" % name, io.BytesIO(data)), f


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_clean_upload_reaches_the_origin_after_the_scan(ftp, passive):
    daemon, origin = ftp
    data = pattern_bytes(250000, seed=11)
    reply, f = upload(daemon, origin, "up.bin", data, passive)
    assert reply.startswith("226"), reply
    f.quit()
    with open(os.path.join(origin.root, "pub", "up.bin"), "rb") as stored:
        assert stored.read() == data
    assert "STOR pub/up.bin" in origin_commands(origin)
    access = [t for _, t in daemon.log() if t.startswith("FTP upload by ")]
    assert access == ["FTP upload by 127.0.0.1 : 127.0.0.1: ftp://anonymous@127.0.0.1:%d "
                      "/pub/up.bin ; scan result : ok" % origin.port]


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_infected_upload_never_reaches_the_origin(ftp, e2e, passive):
    daemon, origin = ftp
    f = ftplib_client(daemon, origin, passive)
    with pytest.raises(ftplib.error_perm) as failed:
        f.storbinary("STOR pub/eicar.com", io.BytesIO(eicar()))
    assert str(failed.value).splitlines()[-1] == "550 File blocked. Transfer aborted!"
    assert f.sendcmd("NOOP").startswith("200")
    f.quit()
    assert not os.path.exists(os.path.join(origin.root, "pub", "eicar.com"))
    assert not any(c.startswith("STOR") for c in origin_commands(origin))
    with open(os.path.join(e2e.directory, "quarantine", "INDEX")) as index:
        assert index.read().endswith(" 127.0.0.1\n")


def test_tunnelled_upload_is_passed_unscanned(e2e):
    origin = ftp_origin(e2e)
    daemon = e2e.start(FTPPort="free", FTPUploadTunnel="1")
    reply, f = upload(daemon, origin, "eicar.com", eicar(), True)
    assert reply.startswith("226"), reply
    f.quit()
    with open(os.path.join(origin.root, "pub", "eicar.com"), "rb") as stored:
        assert stored.read() == eicar()
    assert not [t for _, t in daemon.log() if t.startswith("FTP upload by ")]


@pytest.mark.parametrize("progress", ["1", "0"])
def test_download_replies_with_and_without_status_lines(e2e, progress):
    origin = ftp_origin(e2e)
    data = pattern_bytes(12345, seed=5)
    with open(os.path.join(origin.root, "pub", "s.bin"), "wb") as f:
        f.write(data)
    daemon = e2e.start(FTPPort="free", SendProgress=progress)
    with daemon.ftp() as ctl:
        login(ctl, origin)
        assert ctl.command("TYPE I")[-1].startswith("200")
        data_sock = passive_data(ctl)
        first = ctl.command("RETR pub/s.bin")
        if progress == "1":
            assert first == ["150-Transfer status: starting download ...",
                             "150-Transfer status: 12345 bytes received.",
                             "150-Transfer status: scanning data ...",
                             "150 Transfer status: complete"]
        else:
            assert len(first) == 1 and first[0][:4] in ("125 ", "150 "), first
        got = recv_until_closed(data_sock)
        assert got == data
        assert ctl.reply() == ["226-Scan result: no alert found in: /pub/s.bin",
                               "226 Transfer complete."]


def test_slow_scan_sends_status_lines_and_keeps_the_origin_alive(e2e):
    e2e.scanner_args = ["--progress", "12", "--progress-interval", "300"]
    origin = ftp_origin(e2e)
    with open(os.path.join(origin.root, "pub", "slow.bin"), "wb") as f:
        f.write(pattern_bytes(3000))
    daemon = e2e.start(FTPPort="free", KeepaliveInterval="1")
    f = ftplib_client(daemon, origin)
    got = io.BytesIO()
    assert f.retrbinary("RETR pub/slow.bin", got.write).startswith("226")
    assert got.getvalue() == pattern_bytes(3000)
    assert f.sendcmd("NOOP").startswith("200")
    f.quit()
    assert origin_commands(origin).count("NOOP") >= 2
    status = daemon.log_matching(r"^sent FTP reply to .*: 150 Transfer status: complete")
    assert len(status) == 1


def test_infected_download_sends_one_alert_mail(e2e, mailbox):
    origin = ftp_origin(e2e)
    with open(os.path.join(origin.root, "pub", "eicar.com"), "wb") as f:
        f.write(eicar())
    daemon = e2e.start(FTPPort="free", EmailTo="admin@example.com")
    f = ftplib_client(daemon, origin)
    with pytest.raises(ftplib.error_perm):
        f.retrbinary("RETR pub/eicar.com", lambda b: None)
    f.quit()
    mails = wait_until(lambda: mailbox() if len(mailbox()) == 1 else None, "one alert mail")
    text = json.dumps(mails[0])
    assert "ftp://anonymous@127.0.0.1:%d/pub/eicar.com" % origin.port in text
    assert "a@b" not in text


def test_overload_answer(e2e):
    daemon = e2e.start(FTPPort="free", MaxConnections="1")
    with daemon.ftp() as first:
        assert first.reply() == [GREETING]
        with daemon.ftp() as second:
            assert second.read_to_close() == (
                b"421-Ormak Palisar connection limit reached!\r\n"
                b"421 Service not available, closing control connection.\r\n")


def test_origin_closing_mid_session_ends_it_and_leaves_no_file(ftp):
    daemon, origin = ftp
    with open(os.path.join(origin.root, "pub", "big.bin"), "wb") as f:
        f.write(pattern_bytes(400000))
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
    assert daemon.temp_files() == []


def test_bare_user_name_goes_to_the_default_server(e2e):
    origin = ftp_origin(e2e)
    daemon = e2e.start(FTPPort="free", FTPDefaultServer="127.0.0.1:%d" % origin.port)
    with daemon.ftp() as ctl:
        assert ctl.reply() == [GREETING]
        assert ctl.command("USER anonymous")[-1].startswith("331 ")
        assert ctl.command("PASS a@b")[-1].startswith("230 ")
        assert ctl.command("ACCT secret")[-1][:1] in "2345"
    assert "USER anonymous" in origin_commands(origin)
    assert not daemon.log_matching("secret")
