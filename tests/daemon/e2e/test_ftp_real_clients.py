# Debian's lftp and curl through both FTP front ends (the native proxy on FTPPort, and
# ftp:// URLs through the HTTP proxy) against the pyftpdlib origin: uploads in either data
# mode, commands the native proxy refuses (APPE, REST, EPSV, EPRT) that the clients must
# get past or fail on, never with a wrong file, and origins whose replies come in the
# multi-line form; ftp:// requests that the FTP client does not carry out (lftp's rm and
# mv, curl's resumed upload) fail at the client and leave the origin's file as it was.
# Listing pages of Debian's vsftpd, whose names hold any byte: each link leads to the
# name it shows. Replies ftplib reads whole: each ends with a line of its own code.
import ftplib
import html
import io
import os
import pwd
import re
import signal
import socket
import subprocess
import urllib.parse

import pytest

from harness import (WAIT, free_port, ftp_origin, pattern_bytes, read_bytes, request_bytes,
                     wait_until, write_bytes)
import test_ftp_hostile_peers as hostile
from test_ftp_hostile_peers import scripted  # noqa: F401 (the scripted-server fixture)

DATA = pattern_bytes(150000, seed=31)


def client_env(e2e):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["HOME"] = e2e.directory
    return env


def run(e2e, cmd):
    return subprocess.run(cmd, env=client_env(e2e), capture_output=True, timeout=WAIT + 30,
                          stdin=subprocess.DEVNULL)


def lftp(e2e, daemon, origin, commands, passive=True, settings=""):
    return run(e2e, ["lftp", "-e", "set net:max-retries 1; set net:timeout 20; "
                     "set ftp:ssl-allow no; set ftp:passive-mode %s; %s %s; bye"
                     % ("on" if passive else "off", settings, commands),
                     "-u", "anonymous@127.0.0.1:%d,a@b" % origin.port,
                     "ftp://127.0.0.1:%d" % daemon.ftp_port])


def curl_url(daemon, origin, path):
    user = "anonymous%%40127.0.0.1%%3A%d" % origin.port
    return "ftp://%s:a%%40b@127.0.0.1:%d/%s" % (user, daemon.ftp_port, path)


def curl(e2e, *args):
    return run(e2e, ["curl", "-sS", "--max-time", str(WAIT)] + list(args))


@pytest.fixture
def site(e2e):
    origin = ftp_origin(e2e)
    daemon = e2e.start(FTPPort="free")
    write_bytes(os.path.join(origin.root, "pub", "f.bin"), DATA)
    return daemon, origin


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
@pytest.mark.parametrize("client", ["lftp", "curl", "curl-http"])
def test_upload_reaches_the_origin_whole(e2e, client, passive):
    # curl-http: PUT of an ftp:// URL through the HTTP proxy, whose FTP client makes the
    # data connection (UseActiveFtp for the active one).
    origin = ftp_origin(e2e)
    daemon = e2e.start(FTPPort="free", UseActiveFtp="0" if passive else "1")
    local = os.path.join(e2e.directory, "up.bin")
    write_bytes(local, DATA)
    if client == "lftp":
        proc = lftp(e2e, daemon, origin, "put %s -o pub/up.bin" % local, passive)
    elif client == "curl":
        proc = curl(e2e, *(([] if passive else ["--ftp-port", "127.0.0.1"]) +
                           ["-T", local, curl_url(daemon, origin, "pub/up.bin")]))
    else:
        proc = curl(e2e, "-f", "-x", "http://127.0.0.1:%d" % daemon.port, "-H", "Expect:",
                    "-o", os.devnull, "-T", local,
                    "ftp://127.0.0.1:%d/pub/up.bin" % origin.port)
    assert proc.returncode == 0, proc.stderr
    assert read_bytes(os.path.join(origin.root, "pub", "up.bin")) == DATA
    if client != "curl-http":
        assert daemon.log_matching(r"^FTP upload by .* /pub/up\.bin ; scan result : ok$")


def test_append_is_refused_and_the_origins_file_stays(e2e, site):
    daemon, origin = site
    local = os.path.join(e2e.directory, "more.bin")
    write_bytes(local, b"appended")
    proc = curl(e2e, "--append", "-T", local, curl_url(daemon, origin, "pub/f.bin"))
    assert proc.returncode != 0, proc.stdout
    assert read_bytes(os.path.join(origin.root, "pub", "f.bin")) == DATA


@pytest.mark.parametrize("client", ["lftp", "curl"])
def test_resume_is_refused_and_never_gives_a_wrong_file(e2e, site, client):
    # The client holds the file's first part and asks for the rest (REST). The proxy
    # refuses REST: the client fetches the whole file again or fails, and what it keeps
    # is never a mix.
    daemon, origin = site
    local = os.path.join(e2e.directory, "f.bin")
    write_bytes(local, DATA[:50000])
    if client == "lftp":
        proc = lftp(e2e, daemon, origin, "get -c pub/f.bin -o %s" % local)
    else:
        proc = curl(e2e, "-C", "-", "-o", local, curl_url(daemon, origin, "pub/f.bin"))
    got = read_bytes(local)
    if proc.returncode == 0:
        assert got == DATA
    else:
        assert got == DATA[:50000]
    assert not any(c.startswith("REST") for c in read_bytes(origin.log_path).decode().splitlines())


@pytest.mark.parametrize("client", ["lftp", "curl"])
def test_resumed_upload_never_leaves_a_wrong_file(e2e, site, client):
    # The origin holds the first part of the file and the client sends the rest (lftp:
    # REST and STOR; curl: APPE). Both are refused at the proxy: the origin ends with the
    # whole file or keeps its part, never the tail alone.
    daemon, origin = site
    remote = os.path.join(origin.root, "pub", "part.bin")
    write_bytes(remote, DATA[:50000])
    local = os.path.join(e2e.directory, "part.bin")
    write_bytes(local, DATA)
    if client == "lftp":
        proc = lftp(e2e, daemon, origin, "put -c %s -o pub/part.bin" % local)
    else:
        proc = curl(e2e, "-C", "-", "-T", local, curl_url(daemon, origin, "pub/part.bin"))
    got = read_bytes(remote)
    assert got in (DATA, DATA[:50000]), (proc.returncode, len(got), proc.stderr)
    if proc.returncode == 0:
        assert got == DATA, proc.stderr


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_extended_data_commands_fall_back_to_the_classic_ones(e2e, site, passive):
    # curl asks EPSV or EPRT first; both are refused and curl goes on with PASV or PORT.
    daemon, origin = site
    out = os.path.join(e2e.directory, "out.bin")
    proc = curl(e2e, *(([] if passive else ["--ftp-port", "127.0.0.1"])
                       + ["-o", out, curl_url(daemon, origin, "pub/f.bin")]))
    assert proc.returncode == 0, proc.stderr
    assert read_bytes(out) == DATA
    assert daemon.log_matching(r"^unknown FTP command '%s'$" % ("EPSV" if passive else "EPRT"))


@pytest.mark.parametrize("client", ["lftp", "curl", "curl-http"])
def test_multi_line_replies_of_the_origin(e2e, client):
    origin = ftp_origin(e2e, "--multi-line")
    write_bytes(os.path.join(origin.root, "pub", "f.bin"), DATA)
    daemon = e2e.start(FTPPort="free")
    out = os.path.join(e2e.directory, "out.bin")
    if client == "lftp":
        proc = lftp(e2e, daemon, origin, "get pub/f.bin -o %s" % out)
    elif client == "curl":
        proc = curl(e2e, "-o", out, curl_url(daemon, origin, "pub/f.bin"))
    else:
        proc = curl(e2e, "-x", "http://127.0.0.1:%d" % daemon.port, "-o", out,
                    "ftp://127.0.0.1:%d/pub/f.bin" % origin.port)
    assert proc.returncode == 0, proc.stderr
    assert read_bytes(out) == DATA




def scripted_url(daemon, server, path, front_end):
    if front_end == "http":
        return ["-x", "http://127.0.0.1:%d" % daemon.port,
                "ftp://127.0.0.1:%d/%s" % (server.port, path)]
    user = "anonymous%%40127.0.0.1%%3A%d" % server.port
    return ["ftp://%s:a%%40b@127.0.0.1:%d/%s" % (user, daemon.ftp_port, path)]


def early_final(conn, argument):
    """RETR whose 226 comes before the data, which follows a moment later."""
    if argument != "f.bin":
        return conn.reply("550 No such file.")
    conn.reply("150 Opening data connection.")
    conn.reply("226 Transfer complete.")
    with conn.data_connection() as data:
        data.sendall(hostile.DATA[:1000])
        data.sendall(hostile.DATA[1000:])
    return None


@pytest.mark.parametrize("client,front_end", [
    ("curl", "native"), ("curl", "http"), ("lftp", "native")])
def test_final_reply_before_the_data_ends(e2e, scripted, client, front_end):
    server = scripted({"RETR": early_final})
    daemon = e2e.start(FTPPort="free")
    out = os.path.join(e2e.directory, "out.bin")
    if client == "curl":
        proc = curl(e2e, "-o", out, *scripted_url(daemon, server, "f.bin", front_end))
    else:
        proc = lftp(e2e, daemon, server, "get f.bin -o %s" % out)
    assert proc.returncode == 0, proc.stderr
    assert read_bytes(out) == hostile.DATA


def cut_short(final):
    """RETR that sends half the file and closes the data connection, then final."""
    def handler(conn, argument):
        conn.reply("150 Opening data connection.")
        with conn.data_connection() as data:
            data.sendall(hostile.DATA[:len(hostile.DATA) // 2])
        conn.reply(final)
    return handler


@pytest.mark.parametrize("front_end", ["native", "http"])
@pytest.mark.parametrize("final", ["426 Connection lost.", "451 Read error."])
def test_data_cut_short_by_the_server_fails_at_the_client(e2e, scripted, front_end, final):
    server = scripted({"RETR": cut_short(final)})
    daemon = e2e.start(FTPPort="free")
    out = os.path.join(e2e.directory, "out.bin")
    # -f: an HTTP error status fails curl too.
    proc = curl(e2e, "-f", "-o", out, *scripted_url(daemon, server, "f.bin", front_end))
    assert proc.returncode != 0, proc.stderr
    assert not os.path.exists(out) or read_bytes(out) != hostile.DATA


LONG = "x" * 7000


@pytest.mark.parametrize("front_end", ["native", "http"])
def test_long_reply_lines_pass(e2e, scripted, front_end):
    def long_login(conn, argument):
        conn.reply("230-Welcome " + LONG)
        conn.reply(" " + LONG)
        conn.reply("230 Logged in.")
    server = scripted({"PASS": long_login})
    daemon = e2e.start(FTPPort="free")
    out = os.path.join(e2e.directory, "out.bin")
    proc = curl(e2e, "-o", out, *scripted_url(daemon, server, "f.bin", front_end))
    assert proc.returncode == 0, proc.stderr
    assert read_bytes(out) == hostile.DATA


def test_lftp_aborts_a_slow_download_and_goes_on(e2e):
    origin = ftp_origin(e2e, "--rate", "20000")
    write_bytes(os.path.join(origin.root, "pub", "slow.bin"), pattern_bytes(2000000))
    write_bytes(os.path.join(origin.root, "pub", "f.bin"), DATA)
    daemon = e2e.start(FTPPort="free", SendProgress="0")
    out = os.path.join(e2e.directory, "out.bin")
    proc = lftp(e2e, daemon, origin, "get pub/slow.bin -o %s/slow.bin & ; sleep 2; kill all; "
                "get pub/f.bin -o %s" % (e2e.directory, out))
    assert proc.returncode == 0, proc.stderr
    assert read_bytes(out) == DATA


@pytest.mark.parametrize("front_end", ["native", "http"])
def test_reply_line_beyond_the_limit_ends_the_fetch_cleanly(e2e, scripted, front_end):
    def huge_login(conn, argument):
        conn.reply("230-Welcome")
        # Beyond both front ends' bounds (a control line, a whole reply): the proxy may
        # give the connection up before all of it is sent.
        try:
            conn.reply(" " + "y" * 70000)
            conn.reply("230 Logged in.")
        except (BrokenPipeError, ConnectionResetError):
            return "end"
    server = scripted({"PASS": huge_login})
    daemon = e2e.start(FTPPort="free")
    e2e.expect_error(r"failed to get FTP reply|error while processing PASS reply|"
                     r"bytes of FTP reply failed to write")
    out = os.path.join(e2e.directory, "out.bin")
    proc = curl(e2e, "-f", "-o", out, *scripted_url(daemon, server, "f.bin", front_end))
    assert proc.returncode != 0


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_lftp_lists_and_fetches(e2e, site, passive):
    daemon, origin = site
    out = os.path.join(e2e.directory, "out.bin")
    proc = lftp(e2e, daemon, origin, "cls -1 pub; get pub/f.bin -o %s" % out, passive)
    assert proc.returncode == 0, proc.stderr
    assert b"f.bin" in proc.stdout
    assert read_bytes(out) == DATA


# ftp:// URLs through the HTTP proxy asked for what its FTP client does not do: lftp's
# rm and mv (DELETE, MOVE) and curl's resumed upload (PUT with Content-Range, which STOR
# would keep as the whole file). Each is refused, so the client reports a failure, and
# the origin's file stays as it was.
def lftp_via_http(e2e, daemon, origin, commands):
    return run(e2e, ["lftp", "-e", "set net:max-retries 1; set net:timeout 20; "
                     "set hftp:proxy http://127.0.0.1:%d; open hftp://127.0.0.1:%d; %s; bye"
                     % (daemon.port, origin.port, commands)])


UNDONE = {
    "lftp-rm": lambda e2e, daemon, origin, local: lftp_via_http(
        e2e, daemon, origin, "rm pub/f.bin"),
    "lftp-mv": lambda e2e, daemon, origin, local: lftp_via_http(
        e2e, daemon, origin, "mv pub/f.bin pub/g.bin"),
    "curl-resumed-put": lambda e2e, daemon, origin, local: curl(
        e2e, "-f", "-x", "http://127.0.0.1:%d" % daemon.port, "-H", "Expect:",
        "-o", os.devnull, "-C", "50000", "-T", local,
        "ftp://127.0.0.1:%d/pub/f.bin" % origin.port),
}


@pytest.mark.parametrize("case", sorted(UNDONE))
def test_ftp_url_request_its_client_cannot_carry_out_fails_at_the_client(e2e, case):
    origin = ftp_origin(e2e)
    daemon = e2e.start()
    remote = os.path.join(origin.root, "pub", "f.bin")
    write_bytes(remote, DATA[:50000])
    local = os.path.join(e2e.directory, "f.bin")
    write_bytes(local, DATA)
    proc = UNDONE[case](e2e, daemon, origin, local)
    assert proc.returncode != 0, (proc.stdout, proc.stderr)
    assert read_bytes(remote) == DATA[:50000]
    assert not os.path.exists(os.path.join(origin.root, "pub", "g.bin"))


class Vsftpd:
    """Debian's vsftpd on a free loopback port: anonymous, read-only unless writable,
    serving root/ of the scenario directory, its names listed and taken byte for byte.
    The sweep stops it (and the session processes it forked)."""

    PROGRAM = "/usr/sbin/vsftpd"

    def __init__(self, e2e, writable=False):
        if not os.path.exists(self.PROGRAM):
            pytest.skip("vsftpd is not installed")
        self.name = "vsftpd"
        base = os.path.join(e2e.directory, "vsftpd")
        self.root = os.path.join(base, "root")
        os.makedirs(os.path.join(self.root, "pub"))
        os.makedirs(os.path.join(base, "empty"))
        self.port = free_port()
        conf = os.path.join(base, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write("listen=YES\nlisten_address=127.0.0.1\nlisten_port=%d\nbackground=NO\n"
                    "anonymous_enable=YES\nlocal_enable=NO\nanon_root=%s\n"
                    "run_as_launching_user=YES\nftp_username=%s\nseccomp_sandbox=NO\n"
                    "secure_chroot_dir=%s\nconnect_from_port_20=NO\nxferlog_enable=NO\n"
                    "syslog_enable=NO\ncheck_shell=NO\nforce_dot_files=YES\n"
                    % (self.port, self.root, pwd.getpwuid(os.getuid()).pw_name,
                       os.path.join(base, "empty")))
            f.write("write_enable=YES\nanon_upload_enable=YES\nallow_writeable_chroot=YES\n"
                    "anon_umask=022\n" if writable else "write_enable=NO\n")
        self.err_path = os.path.join(base, "vsftpd.err")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([self.PROGRAM, conf], stdin=subprocess.DEVNULL,
                                     stdout=self._err, stderr=self._err,
                                     start_new_session=True)
        e2e.standins.append(self)
        wait_until(lambda: self._greets() or self.proc.poll() is not None, "vsftpd to listen")
        assert self.proc.poll() is None, open(self.err_path).read()

    def _greets(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT) as s:
                return s.recv(4).startswith(b"220")
        except OSError:
            return False

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait(WAIT)
        self._err.close()
        return 0


# Names as vsftpd lists them (b"name", linked): a name that no command of the FTP client
# may carry (a control byte, DEL, Telnet's IAC, blanks around it) is shown without a link;
# every other one links to itself, through the percent-encoding of its link and the
# decoding of the request that follows it.
LISTED_NAMES = [
    (b"tab\there", False), (b"ctl\x01x", False), (b"del\x7fx", False), (b"iac\xffx", False),
    (b" lead", False), (b"trail ", False),
    (b"in ner", True), (b"pct%41", True), (b"pct%zz", True), (b"hash#x", True),
    (b"q?x", True), (b"semi;type=d", True), (b"lat\xe4", True), (b"utf\xc3\xa4", True),
    (b"quo\"te'", True), (b"lt<gt>&amp;", True), (b"tilde~x", True), (b"..x", True),
    (b"L" * 250, True),
]

ROW = re.compile(r'<TD>\[(?:FILE|DIR)\]</TD>\n   <TD>(?:<A href="([^"]*)">)?(.*?)(?:</A>)?</TD>\n')


def listed(daemon, url):
    """The listing page of url: its BASE, and its rows as {name: link target or None}."""
    resp = daemon.request(request_bytes("GET", url))
    assert resp.status == 200, (url, resp.start_line)
    page = resp.body.decode("latin-1")
    base = html.unescape(re.search(r'<BASE href="([^"]*)"/>', page).group(1))
    rows = {html.unescape(m.group(2)).encode("latin-1"):
            m.group(1) and html.unescape(m.group(1)) for m in ROW.finditer(page)}
    return base, rows


@pytest.mark.parametrize("kind", ["file", "dir"])
def test_listing_links_lead_to_the_names_they_show(e2e, kind):
    if not os.path.exists(Vsftpd.PROGRAM):
        pytest.skip("vsftpd is not installed")
    server = Vsftpd(e2e)
    folder = os.path.join(server.root, "pub", kind).encode()
    os.makedirs(folder)
    for name, _ in LISTED_NAMES:
        if kind == "file":
            write_bytes(os.path.join(folder, name), b"data of " + name)
        else:
            os.mkdir(os.path.join(folder, name))
            write_bytes(os.path.join(folder, name, b"inner.txt"), b"inner of " + name)
    daemon = e2e.start()
    base, rows = listed(daemon, "ftp://127.0.0.1:%d/pub/%s/" % (server.port, kind))
    names = {name for name, _ in LISTED_NAMES}
    assert set(rows) == names, set(rows) ^ names
    for name, linked in LISTED_NAMES:
        assert (rows[name] is not None) == linked, (name, rows[name])
        if not linked:
            continue
        target = urllib.parse.urljoin(base, rows[name])
        if kind == "file":
            resp = daemon.request(request_bytes("GET", target))
            assert (resp.status, resp.body) == (200, b"data of " + name), (name, target)
            continue
        inner_base, inner = listed(daemon, target)
        assert urllib.parse.unquote_to_bytes(inner_base) == \
            urllib.parse.unquote_to_bytes(target), (inner_base, target)
        resp = daemon.request(request_bytes(
            "GET", urllib.parse.urljoin(inner_base, inner[b"inner.txt"])))
        assert (resp.status, resp.body) == (200, b"inner of " + name), (name, target)


# A reply that opens with a continuation line ends with a line of its own code (RFC 959),
# or ftplib waits on for that line. ftplib leaving a download's data connection before it
# has the data: once the status reply has ended, while the proxy passes the file on
# (vsftpd's file is larger than the socket buffers hold, so the release is still under
# way), or while the status reply is open and the server's final reply still to come (the
# scripted server sends it once the proxy has seen the client leave), gets the status
# reply whole and then 426. A held STOU that the server fails after naming the file gets
# that name under the failure's code. The session goes on.
def proxy_client(daemon, server):
    f = ftplib.FTP()
    f.connect("127.0.0.1", daemon.ftp_port, timeout=WAIT)
    f.login("anonymous@127.0.0.1:%d" % server.port, "a@b")
    f.voidcmd("TYPE I")
    return f


def left_during_the_release(e2e, scripted):
    server = Vsftpd(e2e)
    write_bytes(os.path.join(server.root, "pub", "f.bin"), bytes(32 << 20))
    f = proxy_client(e2e.start(FTPPort="free"), server)
    # Its 150 reply ends once the file is held and scanned, just before the release.
    f.transfercmd("RETR pub/f.bin").close()
    with pytest.raises(ftplib.error_temp, match=r"^426 "):
        f.getresp()
    return f


def left_before_the_final_reply(e2e, scripted):
    started = {}

    def retr(conn, argument):
        conn.reply("150 Opening data connection.")
        with conn.data_connection() as data:
            data.sendall(hostile.DATA)
        started["daemon"].wait_log(r"^FTP data connection closed by client$")
        conn.reply("226 Transfer complete.")
    server = scripted({"RETR": retr})
    daemon = started["daemon"] = e2e.start(FTPPort="free")
    f = proxy_client(daemon, server)
    data = socket.create_connection(f.makepasv(), timeout=WAIT)
    f.putcmd("RETR f.bin")
    daemon.wait_log(r"^FTP data connection closed by server$")
    data.close()
    assert f.getresp().splitlines() == ["150-Transfer status: starting download ...",
                                        "150 Aborting transfer ..."]
    with pytest.raises(ftplib.error_temp, match=r"^426 "):
        f.getresp()
    return f


def unique_upload_failed(e2e, scripted):
    def stou(conn, argument):
        conn.reply("150 FILE: u.1")
        with conn.data_connection() as data:
            while data.recv(65536):
                pass
        conn.reply("552 Exceeded storage allocation.")
    server = scripted({"STOU": stou})
    f = proxy_client(e2e.start(FTPPort="free"), server)
    with pytest.raises(ftplib.error_perm) as failed:
        f.storbinary("STOU", io.BytesIO(DATA))
    assert str(failed.value).splitlines() == [
        "552-FILE: u.1", "552-Scan result: no alert found in: /u.1",
        "552 Exceeded storage allocation."]
    return f


OWN_CODE_ENDS = {"left-during-the-release": left_during_the_release,
                 "left-before-the-final-reply": left_before_the_final_reply,
                 "unique-upload-failed": unique_upload_failed}


@pytest.mark.parametrize("case", list(OWN_CODE_ENDS))
def test_every_reply_ends_with_a_line_of_its_own_code(e2e, scripted, case):
    f = OWN_CODE_ENDS[case](e2e, scripted)
    assert f.voidcmd("NOOP").startswith("200")
    f.quit()
