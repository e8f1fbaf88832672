# Download and upload clients beyond curl and lftp's native mode, each through the front
# end it would use: wget, aria2c (segmented), lftp with an HTTP proxy for ftp:// URLs,
# ncftp and wget on the native FTP proxy, python-requests and urllib, and curl variants
# (HTTP/1.0, gzip, chunked and Expect uploads, a slow reader); over the HTTP proxy,
# ftp:// URLs, CONNECT to a TLS origin, and Squid adapting through the ICAP service,
# with and without trickling. Every row checks that what the client saved is the
# origin's object byte for byte (or that an upload reached the server whole), that a
# blocked object is refused with the client reporting an error and never kept as if
# whole (also when part of it was trickled before the verdict), and that nothing hangs:
# each client runs with a bound and must end within it.
import gzip
import os
import shutil
import socket
import subprocess
import time
import warnings

import pytest

from harness import (BULK_WAIT, WAIT, eicar, free_port, ftp_origin, pattern_bytes, read_bytes,
                     response_bytes, wait_until, write_bytes)

DATA = pattern_bytes(300000, seed=57)
SMALL = pattern_bytes(20000, seed=58)
LARGE = pattern_bytes(4 << 20, seed=59)
PAGE = b"<html><body><a href=\"a.bin\">a</a> <a href=\"b.bin\">b</a></body></html>\n"
WHOLE_LATE = LARGE + eicar()
TEXT = b"".join(b"line %06d of a text that compresses well\n" % i for i in range(20000))


def have(program):
    return shutil.which(program) is not None


class Rig:
    """A running daemon (or Squid in front of it) as the client's proxy on proxy_port, the
    daemon's native FTP proxy, an HTTP origin and the pyftpdlib origin with the objects
    of the rows, and a working directory for the client."""

    def __init__(self, e2e, daemon, proxy_port):
        self.e2e = e2e
        self.ftp = ftp_origin(e2e)
        self.origin = e2e.origin()
        self.uploads = {}
        self.daemon = daemon
        self.proxy = "http://127.0.0.1:%d" % proxy_port
        self.trickling = False
        self.tls_port = None
        self.work = os.path.join(e2e.directory, "client")
        os.makedirs(self.work)
        for name, body in (("f.bin", DATA), ("eicar.com", eicar()), ("site/a.bin", DATA),
                           ("site/b.bin", SMALL)):
            path = os.path.join(self.ftp.root, "pub", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            write_bytes(path, body)
        o = self.origin
        o.serve("/f.bin", DATA)
        o.serve("/large.bin", LARGE)
        o.serve("/eicar.com", eicar())
        o.serve("/dl", DATA, headers=[("Content-Disposition",
                                       "attachment; filename=\"named.bin\"")])
        o.serve("/site/", PAGE, headers=[("Content-Type", "text/html")])
        o.serve("/site/a.bin", DATA)
        o.serve("/site/b.bin", SMALL)
        o.serve("/text.gz", gzip.compress(TEXT), headers=[("Content-Encoding", "gzip"),
                                                           ("Content-Type", "text/plain")])
        o.route("/up", self._store_upload)
        for kind, body in (("eicar", WHOLE_LATE), ("clean", LARGE)):
            o.route("/late-%s.bin" % kind, self._late(body, "length"))
            o.route("/late-%s-chunked.bin" % kind, self._late(body, "chunked"))
            o.route("/late-%s-close.bin" % kind, self._late(body, "close"))

    def _late(self, body, framing):
        """A large body (the test virus at its end, or clean) in the given framing; its
        end waits until the daemon has passed part of the body on (when it trickles), so
        that the verdict comes after the client got data."""
        def handler(conn, req):
            head = {"length": "Content-Length: %d" % len(body),
                    "chunked": "Transfer-Encoding: chunked",
                    "close": "Connection: close"}[framing]
            conn.send(b"HTTP/1.1 200 OK\r\n%s\r\n\r\n" % head.encode())
            cut = len(body) - 100000

            def send(part):
                conn.send(b"%x\r\n%s\r\n" % (len(part), part) if framing == "chunked"
                          else part)
            send(body[:cut])
            # The daemon trickles as data arrives: a byte at a time until it has.
            while self.trickling and cut < len(body) - 100 and not \
                    self.daemon.log_matching(r"^number of bytes of data trickled to client"):
                send(body[cut:cut + 1])
                cut += 1
                time.sleep(0.1)
            send(body[cut:])
            if framing == "chunked":
                conn.send(b"0\r\n\r\n")
            return framing != "close"
        return handler

    def _store_upload(self, conn, req):
        self.uploads.setdefault(req.path, []).append(req.body)
        conn.send(response_bytes(b"stored\n"))
        return True

    def http(self, path):
        return self.origin.url(path)

    def https(self, path):
        return "https://127.0.0.1:%d%s" % (self.tls_port, path)

    def ftp_url(self, path):
        return "ftp://127.0.0.1:%d/%s" % (self.ftp.port, path)

    def env(self, **proxies):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["HOME"] = self.e2e.directory
        env.update(proxies)
        return env

    def run(self, cmd, proxied=True, limit=WAIT, stdin=None):
        env = (self.env(http_proxy=self.proxy, https_proxy=self.proxy, ftp_proxy=self.proxy)
               if proxied else self.env())
        proc = subprocess.run(cmd, env=env, cwd=self.work, capture_output=True,
                              timeout=limit + 30, input=stdin,
                              stdin=None if stdin is not None else subprocess.DEVNULL)
        proc.text = (proc.stdout + proc.stderr).decode("utf-8", "replace")
        return proc

    def saved(self, name):
        path = os.path.join(self.work, name)
        return read_bytes(path) if os.path.exists(path) else None


TRICKLE = {"KeepAliveMode": "trickle", "KeepaliveInterval": "1", "TrickleDataSize": "65536",
           "ReserveDataSize": "131072"}


def tls_origin(e2e, request):
    """openssl s_server serving the files of a directory over TLS on a free port (each
    answer read up to the close); returns the port."""
    if not have("openssl"):
        pytest.skip("openssl is not installed")
    root = os.path.join(e2e.directory, "tls-root")
    os.makedirs(root)
    write_bytes(os.path.join(root, "f.bin"), DATA)
    write_bytes(os.path.join(root, "large.bin"), LARGE)
    cert, key = os.path.join(e2e.directory, "tls.pem"), os.path.join(e2e.directory, "tls.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=WAIT)
    port = free_port()
    proc = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port,
                             "-cert", cert, "-key", key, "-WWW", "-quiet"], cwd=root,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)

    def stop():
        proc.terminate()
        proc.wait(WAIT)
    request.addfinalizer(stop)

    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            assert proc.poll() is None, "s_server ended"
            return False
    wait_until(listening, "s_server on port %d" % port)
    return port


def make_rig(e2e, request, mode):
    """mode: "direct" (the daemon's own proxies), "trickle" (the same, passing held
    bodies on while they arrive), "tunnel" (CONNECT to a TLS origin allowed) or "squid"
    (Squid as the proxy, adapting through the daemon's ICAP service)."""
    if mode in ("squid", "squid-trickle"):
        daemon, squid = request.getfixturevalue("squid_for")(
            FTPPort="free", **(TRICKLE if mode == "squid-trickle" else {}))
        rig = Rig(e2e, daemon, squid.port)
    elif mode == "tunnel":
        port = tls_origin(e2e, request)
        daemon = e2e.start(FTPPort="free", AllowHTTPSTunnel="yes",
                           AllowedHttpConnectPorts=str(port))
        rig = Rig(e2e, daemon, daemon.port)
        rig.tls_port = port
    else:
        daemon = e2e.start(FTPPort="free", **(TRICKLE if mode == "trickle" else {}))
        rig = Rig(e2e, daemon, daemon.port)
    rig.trickling = mode in ("trickle", "squid-trickle")
    return rig


# -- wget ---------------------------------------------------------------------------------

def wget(rig, *args, limit=WAIT):
    return rig.run(["wget", "-nv", "--tries=1", "--timeout=%d" % limit] + list(args),
                   limit=limit)


def wget_get(rig, url):
    proc = wget(rig, "-O", "out.bin", url)
    return proc, rig.saved("out.bin")


def case_wget_http(rig):
    proc, got = wget_get(rig, rig.http("/f.bin"))
    assert proc.returncode == 0, proc.text
    assert got == DATA


def case_wget_http_blocked(rig):
    proc = wget(rig, rig.http("/eicar.com"))
    assert proc.returncode != 0, proc.text
    assert rig.saved("eicar.com") is None


def case_wget_ftp_url(rig):
    proc, got = wget_get(rig, rig.ftp_url("pub/f.bin"))
    assert proc.returncode == 0, proc.text
    assert got == DATA


def case_wget_ftp_url_blocked(rig):
    proc = wget(rig, rig.ftp_url("pub/eicar.com"))
    assert proc.returncode != 0, proc.text
    assert rig.saved("eicar.com") is None


def case_wget_continue(rig):
    # The proxy drops the Range field: the origin sends the whole file with 200, and wget
    # must then save the whole file, not append it to the part it holds.
    write_bytes(os.path.join(rig.work, "f.bin"), DATA[:100000])
    proc = wget(rig, "-c", rig.http("/f.bin"))
    got = rig.saved("f.bin")
    assert got in (DATA, DATA[:100000]), (len(got), proc.text)
    if proc.returncode == 0:
        assert got == DATA, proc.text


def case_wget_continue_ftp_url(rig):
    write_bytes(os.path.join(rig.work, "f.bin"), DATA[:100000])
    proc = wget(rig, "-c", rig.ftp_url("pub/f.bin"))
    got = rig.saved("f.bin")
    assert got in (DATA, DATA[:100000]), (len(got), proc.text)
    if proc.returncode == 0:
        assert got == DATA, proc.text


def case_wget_content_disposition(rig):
    proc = wget(rig, "--content-disposition", rig.http("/dl"))
    assert proc.returncode == 0, proc.text
    assert rig.saved("named.bin") == DATA


def case_wget_recursive_http(rig):
    proc = wget(rig, "-r", "-l1", "-np", "-nH", rig.http("/site/"))
    assert proc.returncode == 0, proc.text
    assert rig.saved("site/a.bin") == DATA, proc.text
    assert rig.saved("site/b.bin") == SMALL, proc.text


def case_wget_recursive_ftp_url(rig):
    # Through the HTTP proxy wget sees the listing as an HTML page and follows its links.
    proc = wget(rig, "-r", "-l1", "-np", "-nH", rig.ftp_url("pub/site/"))
    assert proc.returncode == 0, proc.text
    assert rig.saved("pub/site/a.bin") == DATA, proc.text
    assert rig.saved("pub/site/b.bin") == SMALL, proc.text


def case_wget_post_file(rig):
    write_bytes(os.path.join(rig.work, "up.bin"), DATA)
    proc = wget(rig, "-O", "answer.txt", "--post-file=up.bin", rig.http("/up"))
    assert proc.returncode == 0, proc.text
    assert rig.uploads.get("/up") == [DATA]
    assert rig.saved("answer.txt") == b"stored\n"


def case_wget_native_ftp(rig, passive=True):
    user = "anonymous%%40127.0.0.1%%3A%d" % rig.ftp.port
    url = "ftp://%s:a%%40b@127.0.0.1:%d/pub/f.bin" % (user, rig.daemon.ftp_port)
    proc = rig.run(["wget", "-nv", "--tries=1", "--timeout=%d" % WAIT, "-O", "out.bin"]
                   + ([] if passive else ["--no-passive-ftp"]) + [url], proxied=False)
    assert proc.returncode == 0, proc.text
    assert rig.saved("out.bin") == DATA


def case_wget_native_ftp_blocked(rig):
    user = "anonymous%%40127.0.0.1%%3A%d" % rig.ftp.port
    url = "ftp://%s:a%%40b@127.0.0.1:%d/pub/eicar.com" % (user, rig.daemon.ftp_port)
    proc = rig.run(["wget", "-nv", "--tries=1", "--timeout=%d" % WAIT, url], proxied=False)
    assert proc.returncode != 0, proc.text
    assert rig.saved("eicar.com") in (None, b"")


# -- aria2c -------------------------------------------------------------------------------

def aria2c(rig, url, *args):
    return rig.run(["aria2c", "--no-conf", "-q", "--console-log-level=warn", "-x4", "-s4",
                    "-k1M", "--max-tries=1", "--timeout=%d" % WAIT, "--allow-overwrite=true",
                    "--auto-file-renaming=false", "--all-proxy=" + rig.proxy, "-d", rig.work,
                    "-o", "out.bin"] + list(args) + [url])


def aria2_check(rig, proc, want):
    # Every segment's Range is removed, so each one gets the whole object: the saved file
    # must be the origin's bytes, or the download must fail.
    got = rig.saved("out.bin")
    if proc.returncode == 0:
        assert got == want, (None if got is None else len(got), proc.text)
    else:
        assert got != want or os.path.exists(os.path.join(rig.work, "out.bin.aria2")), \
            proc.text


def case_aria2_http(rig):
    proc = aria2c(rig, rig.http("/large.bin"))
    assert proc.returncode == 0, proc.text
    aria2_check(rig, proc, LARGE)


def case_aria2_ftp_url(rig):
    proc = aria2c(rig, rig.ftp_url("pub/f.bin"))
    assert proc.returncode == 0, proc.text
    aria2_check(rig, proc, DATA)


def case_aria2_continue(rig):
    # Resuming needs a partial answer, which the proxy never gets: aria2c fetches the
    # whole file or fails and keeps its part as it was.
    write_bytes(os.path.join(rig.work, "out.bin"), DATA[:100000])
    proc = aria2c(rig, rig.ftp_url("pub/f.bin"), "-c")
    got = rig.saved("out.bin")
    assert got == (DATA if proc.returncode == 0 else DATA[:100000]), proc.text


def case_aria2_http_blocked(rig):
    proc = aria2c(rig, rig.http("/eicar.com"))
    assert proc.returncode != 0, proc.text
    assert rig.saved("out.bin") != eicar()


def case_aria2_ftp_url_blocked(rig):
    proc = aria2c(rig, rig.ftp_url("pub/eicar.com"))
    assert proc.returncode != 0, proc.text
    assert rig.saved("out.bin") != eicar()


# -- lftp with the HTTP proxy for ftp:// URLs ----------------------------------------------

def lftp_via_proxy(rig, commands):
    # The site is opened after the proxy is set: lftp takes GET through the proxy
    # (hftp) only for a site opened that way.
    return rig.run(["lftp", "-c", "set net:max-retries 1; set net:timeout 20; "
                    "set ftp:proxy %s; set ftp:use-hftp on; open ftp://anonymous:a@127.0.0.1:%d; "
                    "%s" % (rig.proxy, rig.ftp.port, commands)], proxied=False)


def case_lftp_proxy_ls(rig):
    proc = lftp_via_proxy(rig, "cls -1 pub/site/")
    assert proc.returncode == 0, proc.text
    names = sorted(os.path.basename(n) for n in proc.stdout.decode().split())
    assert names == ["a.bin", "b.bin"], proc.text


def case_lftp_proxy_get(rig):
    proc = lftp_via_proxy(rig, "get pub/f.bin -o out.bin")
    assert proc.returncode == 0, proc.text
    assert rig.saved("out.bin") == DATA


def case_lftp_proxy_get_continue(rig):
    write_bytes(os.path.join(rig.work, "out.bin"), DATA[:100000])
    proc = lftp_via_proxy(rig, "get -c pub/f.bin -o out.bin")
    got = rig.saved("out.bin")
    assert got == (DATA if proc.returncode == 0 else DATA[:100000]), proc.text


def case_lftp_proxy_get_blocked(rig):
    proc = lftp_via_proxy(rig, "get pub/eicar.com -o out.bin")
    assert proc.returncode != 0, proc.text
    assert rig.saved("out.bin") != eicar()


def case_lftp_proxy_mirror(rig):
    proc = lftp_via_proxy(rig, "mirror pub/site mirrored")
    assert proc.returncode == 0, proc.text
    assert rig.saved("mirrored/a.bin") == DATA, proc.text
    assert rig.saved("mirrored/b.bin") == SMALL, proc.text


def case_lftp_proxy_put(rig):
    write_bytes(os.path.join(rig.work, "up.bin"), DATA)
    proc = lftp_via_proxy(rig, "put up.bin -o pub/up.bin")
    assert proc.returncode == 0, proc.text
    assert read_bytes(os.path.join(rig.ftp.root, "pub", "up.bin")) == DATA


# -- ncftp on the native FTP proxy --------------------------------------------------------

def ncftpget(rig, path, passive):
    return rig.run(["ncftpget", "-t", str(WAIT), "-V", "-F" if passive else "-E",
                    "-u", "anonymous@127.0.0.1:%d" % rig.ftp.port, "-p", "a@b",
                    "-P", str(rig.daemon.ftp_port), "127.0.0.1", rig.work, path],
                   proxied=False)


def case_ncftp_get(rig, passive=True):
    proc = ncftpget(rig, "/pub/f.bin", passive)
    assert proc.returncode == 0, proc.text
    assert rig.saved("f.bin") == DATA


def case_ncftp_get_blocked(rig, passive=True):
    proc = ncftpget(rig, "/pub/eicar.com", passive)
    assert proc.returncode != 0, proc.text
    assert rig.saved("eicar.com") != eicar()


def case_ncftp_put(rig, passive=True):
    write_bytes(os.path.join(rig.work, "up.bin"), DATA)
    proc = rig.run(["ncftpput", "-t", str(WAIT), "-V", "-F" if passive else "-E",
                    "-u", "anonymous@127.0.0.1:%d" % rig.ftp.port, "-p", "a@b",
                    "-P", str(rig.daemon.ftp_port), "127.0.0.1", "/pub",
                    os.path.join(rig.work, "up.bin")], proxied=False)
    assert proc.returncode == 0, proc.text
    assert read_bytes(os.path.join(rig.ftp.root, "pub", "up.bin")) == DATA


# -- python-requests ----------------------------------------------------------------------

def requests_session(rig):
    requests = pytest.importorskip("requests")
    s = requests.Session()
    s.trust_env = False
    s.proxies = {"http": rig.proxy, "ftp": rig.proxy}
    return s


def case_requests_stream(rig):
    with requests_session(rig) as s:
        r = s.get(rig.http("/large.bin"), stream=True, timeout=WAIT)
        assert r.status_code == 200
        got = b"".join(r.iter_content(65536))
    assert got == LARGE


def case_requests_stream_blocked(rig):
    with requests_session(rig) as s:
        r = s.get(rig.http("/eicar.com"), stream=True, timeout=WAIT)
        got = b"".join(r.iter_content(65536))
    assert r.status_code >= 400 and got != eicar()


def case_requests_chunked_upload(rig):
    def pieces():
        for i in range(0, len(DATA), 7000):
            yield DATA[i:i + 7000]
    with requests_session(rig) as s:
        r = s.post(rig.http("/up"), data=pieces(), timeout=WAIT)
    assert r.status_code == 200, r.text
    assert rig.uploads.get("/up") == [DATA]


def case_urllib_ftp_url_via_proxy(rig):
    # urllib sends an ftp:// URL to an HTTP proxy as an absolute-form GET.
    import urllib.request
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({"ftp": rig.proxy}))
    with opener.open(rig.ftp_url("pub/f.bin"), timeout=WAIT) as r:
        assert r.status == 200
        assert r.read() == DATA


# -- curl variants ------------------------------------------------------------------------

def curl(rig, *args, limit=WAIT, stdin=None):
    return rig.run(["curl", "-sS", "--max-time", str(limit), "-x", rig.proxy] + list(args),
                   limit=limit, proxied=False, stdin=stdin)


def case_curl_http10(rig):
    proc = curl(rig, "--http1.0", "-f", "-o", "out.bin", rig.http("/f.bin"))
    assert proc.returncode == 0, proc.text
    assert rig.saved("out.bin") == DATA


def case_curl_http10_blocked(rig):
    proc = curl(rig, "--http1.0", "-f", "-o", "out.bin", rig.http("/eicar.com"))
    assert proc.returncode != 0, proc.text
    assert rig.saved("out.bin") != eicar()


def case_curl_compressed(rig):
    proc = curl(rig, "--compressed", "-f", "-o", "out.txt", rig.http("/text.gz"))
    assert proc.returncode == 0, proc.text
    assert rig.saved("out.txt") == TEXT


def case_curl_chunked_upload(rig):
    proc = curl(rig, "-f", "-o", "answer.txt", "-T", "-", rig.http("/up"), stdin=DATA)
    assert proc.returncode == 0, proc.text
    assert rig.uploads.get("/up") == [DATA]


def case_curl_expect_upload(rig):
    # A body above 1 MiB makes curl send "Expect: 100-continue" and wait for a moment.
    write_bytes(os.path.join(rig.work, "up.bin"), LARGE)
    proc = curl(rig, "-f", "-o", "answer.txt", "-T", "up.bin", rig.http("/up"))
    assert proc.returncode == 0, proc.text
    assert rig.uploads.get("/up") == [LARGE]


def case_curl_slow_reader(rig):
    proc = curl(rig, "--limit-rate", "2M", "-f", "-o", "out.bin", rig.http("/large.bin"),
                limit=BULK_WAIT)
    assert proc.returncode == 0, proc.text
    assert rig.saved("out.bin") == LARGE


# -- CONNECT tunnels: the bytes pass unscanned and unchanged ------------------------------

def case_wget_tunnel(rig):
    proc = wget(rig, "--no-check-certificate", "-O", "out.bin", rig.https("/large.bin"))
    assert proc.returncode == 0, proc.text
    assert rig.saved("out.bin") == LARGE


def case_aria2_tunnel(rig):
    proc = aria2c(rig, rig.https("/large.bin"), "--check-certificate=false")
    assert proc.returncode == 0, proc.text
    aria2_check(rig, proc, LARGE)


def case_curl_tunnel(rig):
    proc = curl(rig, "-k", "-f", "-o", "out.bin", rig.https("/large.bin"))
    assert proc.returncode == 0, proc.text
    assert rig.saved("out.bin") == LARGE


def case_requests_tunnel(rig):
    with requests_session(rig) as s, warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the origin's certificate is not checked
        s.proxies["https"] = rig.proxy
        r = s.get(rig.https("/f.bin"), stream=True, timeout=WAIT, verify=False)
        got = b"".join(r.iter_content(65536))
    assert got == DATA


# -- a virus found after part of the body went out --------------------------------------

def late_check(proc_ok, got):
    # The client was already given part of the body: it must end with an error, and
    # what it kept is never the whole object. wget takes a close inside an open chunk
    # for the body's end and keeps the part as the whole file: only a reset shows it
    # the cut.
    assert not proc_ok
    assert got is None or (len(got) < len(WHOLE_LATE) and WHOLE_LATE.startswith(got))


def case_wget_late(rig, framing="length"):
    proc = wget(rig, "-O", "out.bin", rig.http("/late-eicar%s.bin" % framing_suffix(framing)))
    late_check(proc.returncode == 0, rig.saved("out.bin"))


def case_curl_late(rig, framing="length", *args):
    proc = curl(rig, "-o", "out.bin", *args, rig.http("/late-eicar%s.bin"
                                                      % framing_suffix(framing)))
    late_check(proc.returncode == 0, rig.saved("out.bin"))


def case_aria2_late(rig):
    proc = aria2c(rig, rig.http("/late-eicar.bin"))
    assert proc.returncode != 0, proc.text
    assert rig.saved("out.bin") != WHOLE_LATE


def case_requests_late(rig, framing="chunked"):
    requests = pytest.importorskip("requests")
    got = b""
    ok = False
    with requests_session(rig) as s:
        try:
            r = s.get(rig.http("/late-eicar%s.bin" % framing_suffix(framing)), stream=True,
                      timeout=WAIT)
            for piece in r.iter_content(65536):
                got += piece
            ok = r.status_code == 200 and (r.headers.get("Content-Length") is None
                                           or int(r.headers["Content-Length"]) == len(got))
        except requests.exceptions.RequestException:
            ok = False
    late_check(ok, got or None)


def case_late_clean(rig, client, framing):
    url = rig.http("/late-clean%s.bin" % framing_suffix(framing))
    if client == "wget":
        proc = wget(rig, "-O", "out.bin", url)
    elif client == "aria2c":
        proc = aria2c(rig, url)
    else:
        proc = curl(rig, "-f", "-o", "out.bin", *(["--http1.0"] if framing == "close" else []),
                    url)
    assert proc.returncode == 0, proc.text
    assert rig.saved("out.bin") == LARGE


def framing_suffix(framing):
    return "" if framing == "length" else "-" + framing


CASES = [
    ("wget", "http", case_wget_http),
    ("wget", "http-blocked", case_wget_http_blocked),
    ("wget", "http-continue", case_wget_continue),
    ("wget", "http-content-disposition", case_wget_content_disposition),
    ("wget", "http-recursive", case_wget_recursive_http),
    ("wget", "http-post-file", case_wget_post_file),
    ("wget", "ftp-url", case_wget_ftp_url),
    ("wget", "ftp-url-blocked", case_wget_ftp_url_blocked),
    ("wget", "ftp-url-continue", case_wget_continue_ftp_url),
    ("wget", "ftp-url-recursive", case_wget_recursive_ftp_url),
    ("wget", "native-ftp-passive", case_wget_native_ftp),
    ("wget", "native-ftp-active", lambda rig: case_wget_native_ftp(rig, False)),
    ("aria2c", "http-segmented", case_aria2_http),
    ("aria2c", "http-blocked", case_aria2_http_blocked),
    ("aria2c", "ftp-url-segmented", case_aria2_ftp_url),
    ("aria2c", "ftp-url-continue", case_aria2_continue),
    ("lftp", "ftp-url-ls", case_lftp_proxy_ls),
    ("lftp", "ftp-url-get", case_lftp_proxy_get),
    ("lftp", "ftp-url-get-blocked", case_lftp_proxy_get_blocked),
    ("lftp", "ftp-url-get-continue", case_lftp_proxy_get_continue),
    ("lftp", "ftp-url-mirror", case_lftp_proxy_mirror),
    ("lftp", "ftp-url-put", case_lftp_proxy_put),
    ("ncftpget", "native-ftp-passive", case_ncftp_get),
    ("ncftpget", "native-ftp-active", lambda rig: case_ncftp_get(rig, False)),
    ("ncftpget", "native-ftp-blocked", case_ncftp_get_blocked),
    ("ncftpput", "native-ftp-passive", case_ncftp_put),
    ("ncftpput", "native-ftp-active", lambda rig: case_ncftp_put(rig, False)),
    ("requests", "http-stream", case_requests_stream),
    ("requests", "http-stream-blocked", case_requests_stream_blocked),
    ("requests", "http-chunked-upload", case_requests_chunked_upload),
    ("urllib", "ftp-url", case_urllib_ftp_url_via_proxy),
    ("curl", "http1.0", case_curl_http10),
    ("curl", "http1.0-blocked", case_curl_http10_blocked),
    ("curl", "http-compressed", case_curl_compressed),
    ("curl", "http-chunked-upload", case_curl_chunked_upload),
    ("curl", "http-expect-upload", case_curl_expect_upload),
    ("curl", "http-slow-reader", case_curl_slow_reader),
    ("wget", "trickle-late-virus", case_wget_late, "trickle"),
    ("wget", "trickle-late-virus-chunked", lambda rig: case_wget_late(rig, "chunked"),
     "trickle"),
    ("wget", "trickle-late-virus-close", lambda rig: case_wget_late(rig, "close"), "trickle"),
    ("curl", "trickle-late-virus-http1.0-close",
     lambda rig: case_curl_late(rig, "close", "--http1.0"), "trickle"),
    ("curl", "trickle-late-virus-http1.0-chunked",
     lambda rig: case_curl_late(rig, "chunked", "--http1.0"), "trickle"),
    ("aria2c", "trickle-late-virus", case_aria2_late, "trickle"),
    ("requests", "trickle-late-virus-chunked", case_requests_late, "trickle"),
    ("requests", "trickle-late-virus-close", lambda rig: case_requests_late(rig, "close"),
     "trickle"),
    ("wget", "connect", case_wget_tunnel, "tunnel"),
    ("aria2c", "connect", case_aria2_tunnel, "tunnel"),
    ("curl", "connect", case_curl_tunnel, "tunnel"),
    ("requests", "connect", case_requests_tunnel, "tunnel"),
    ("aria2c", "ftp-url-blocked", case_aria2_ftp_url_blocked),
    ("wget", "native-ftp-blocked", case_wget_native_ftp_blocked),
    ("wget", "trickle-clean", lambda rig: case_late_clean(rig, "wget", "length"), "trickle"),
    ("wget", "trickle-clean-chunked", lambda rig: case_late_clean(rig, "wget", "chunked"),
     "trickle"),
    ("curl", "trickle-clean-http1.0-close",
     lambda rig: case_late_clean(rig, "curl", "close"), "trickle"),
    ("aria2c", "trickle-clean", lambda rig: case_late_clean(rig, "aria2c", "length"),
     "trickle"),
    ("wget", "squid-trickle-clean-chunked",
     lambda rig: case_late_clean(rig, "wget", "chunked"), "squid-trickle"),
    ("wget", "squid-trickle-late-virus", case_wget_late, "squid-trickle"),
    ("wget", "squid-trickle-late-virus-chunked", lambda rig: case_wget_late(rig, "chunked"),
     "squid-trickle"),
    ("curl", "squid-trickle-late-virus-close", lambda rig: case_curl_late(rig, "close"),
     "squid-trickle"),
    ("wget", "squid-http", case_wget_http, "squid"),
    ("wget", "squid-http-blocked", case_wget_http_blocked, "squid"),
    ("wget", "squid-http-post-file", case_wget_post_file, "squid"),
    ("aria2c", "squid-http-segmented", case_aria2_http, "squid"),
    ("aria2c", "squid-http-blocked", case_aria2_http_blocked, "squid"),
    ("requests", "squid-http-stream", case_requests_stream, "squid"),
    ("requests", "squid-http-chunked-upload", case_requests_chunked_upload, "squid"),
    ("curl", "squid-http-compressed", case_curl_compressed, "squid"),
]


ROWS = [c if len(c) == 4 else c + ("direct",) for c in CASES]


@pytest.mark.parametrize("client,case,run,mode", ROWS, ids=["%s-%s" % c[:2] for c in ROWS])
def test_client_gets_the_origins_bytes(e2e, request, client, case, run, mode):
    if client not in ("requests", "urllib") and not have(client):
        pytest.skip("%s is not installed (tools/install-deps installs it)" % client)
    run(make_rig(e2e, request, mode))
