# The ICAP server with real peers: Debian's c-icap-client, and Squid 5.7 adapting requests
# and responses between curl and the scripted origin (reqmod_precache, respmod_precache).
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from harness import WAIT, curl_via, eicar, free_port, pattern_bytes

PAGE_START = b"<"


def c_icap_client(daemon, *args, limit=WAIT):
    cmd = ["c-icap-client", "-i", "127.0.0.1", "-p", str(daemon.icap_port), "-s", "srv"]
    return subprocess.run(cmd + list(args), capture_output=True, timeout=limit)


@pytest.fixture
def icap(e2e):
    if shutil.which("c-icap-client") is None:
        pytest.skip("needs Debian's c-icap")
    return e2e.start(ICAPPort="free")


def test_c_icap_client_options(icap):
    proc = c_icap_client(icap, "-v")
    out = proc.stdout.decode("latin-1") + proc.stderr.decode("latin-1")
    assert proc.returncode == 0, out
    assert "ICAP/1.0 200 OK" in out
    assert "Methods: REQMOD, RESPMOD" in out


@pytest.mark.parametrize("size,mode", [(0, "-resp"), (7, "-resp"), (300000, "-resp"),
                                       (300000, "-req")])
def test_c_icap_client_gets_the_body_back(e2e, icap, size, mode):
    src = os.path.join(e2e.directory, "in.bin")
    out = os.path.join(e2e.directory, "out.bin")
    body = pattern_bytes(size, seed=size)
    with open(src, "wb") as f:
        f.write(body)
    proc = c_icap_client(icap, "-f", src, "-o", out, mode, "http://h/file.bin")
    assert proc.returncode == 0, proc.stderr.decode()
    with open(out, "rb") as f:
        assert f.read() == body


def test_c_icap_client_eicar_gets_the_page(e2e, icap):
    src = os.path.join(e2e.directory, "virus.com")
    out = os.path.join(e2e.directory, "out.html")
    with open(src, "wb") as f:
        f.write(eicar())
    proc = c_icap_client(icap, "-f", src, "-o", out, "-resp", "http://h/virus.com")
    assert proc.returncode == 0, proc.stderr.decode()
    with open(out, "rb") as f:
        page = f.read()
    assert eicar() not in page and page.lstrip().startswith(PAGE_START)
    icap.wait_log(r"; file blocked$", "ALERT")


class Squid:
    """Debian's squid on a loopback port, sending requests and responses to kspalisar's
    ICAP listener."""

    def __init__(self, icap_port):
        self.dir = tempfile.mkdtemp(prefix="squid_icap_")
        os.chmod(self.dir, 0o755)
        shutil.chown(self.dir, "proxy")
        self.port = free_port()
        conf = os.path.join(self.dir, "squid.conf")
        service = "icap://127.0.0.1:%d/" % icap_port
        with open(conf, "w") as f:
            f.write("\n".join([
                "http_port 127.0.0.1:%d" % self.port,
                "pid_filename %s/squid.pid" % self.dir,
                "cache_log %s/cache.log" % self.dir,
                "access_log %s/access.log" % self.dir,
                "cache deny all", "cache_mem 8 MB", "coredump_dir %s" % self.dir,
                "visible_hostname localhost", "shutdown_lifetime 1 seconds",
                "http_access allow all", "cache_effective_user proxy",
                "icap_enable on", "icap_send_client_ip on", "icap_preview_enable on",
                "icap_service req reqmod_precache %sreqmod bypass=off" % service,
                "icap_service resp respmod_precache %srespmod bypass=off" % service,
                "adaptation_access req allow all", "adaptation_access resp allow all", ""]))
        self.proc = subprocess.Popen(["squid", "-N", "-f", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                assert self.proc.poll() is None and time.monotonic() < deadline, \
                    "squid did not start"
                time.sleep(0.2)

    def curl(self, url, *args, limit=WAIT):
        """curl through squid: (exit status, HTTP status text, body)."""
        rc, head, body, _ = curl_via(self.port, self.dir, url, *args, limit=limit)
        # The last head is the final answer's.
        statuses = re.findall(r"^HTTP/\S+ (\d{3})", head, re.M)
        return rc, statuses[-1] if statuses else "000", body

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def squid_for(e2e):
    if shutil.which("squid") is None or os.geteuid() != 0:
        pytest.skip("needs Debian's squid, run as root")
    made = []

    def start(**options):
        daemon = e2e.start(ICAPPort="free", **options)
        made.append(Squid(daemon.icap_port))
        return daemon, made[-1]
    yield start
    for s in made:
        s.stop()


def test_squid_clean_get_post_and_eicar(e2e, origin, squid_for):
    # Below the 64 KiB that Squid sends of a body before the answer starts (larger ones
    # need trickle mode, below).
    daemon, squid = squid_for()
    body = pattern_bytes(40 * 1024)
    origin.serve("/file.bin", body)
    origin.serve("/virus.com", eicar())

    def echo(conn, req):
        from harness import response_bytes
        conn.send(response_bytes(req.body))
        return True
    origin.route("/echo", echo)

    rc, code, got = squid.curl(origin.url("/file.bin"))
    assert (rc, code) == (0, "200") and got == body
    posted = pattern_bytes(40000, seed=7)
    data = os.path.join(e2e.directory, "post.bin")
    with open(data, "wb") as f:
        f.write(posted)
    rc, code, got = squid.curl(origin.url("/echo"), "--data-binary", "@" + data)
    assert (rc, code) == (0, "200") and got == posted
    rc, code, got = squid.curl(origin.url("/virus.com"))
    assert (rc, code) == (0, "403")
    assert eicar() not in got and got.lstrip().startswith(PAGE_START)
    daemon.wait_log(r"; file blocked$", "ALERT")


def test_squid_trickle_large_body(e2e, origin, squid_for):
    daemon, squid = squid_for(KeepAliveMode="trickle", KeepaliveInterval="1")
    body = pattern_bytes(10 * 1024 * 1024, seed=3)
    origin.serve("/big.bin", body)
    start = time.monotonic()
    rc, code, got = squid.curl(origin.url("/big.bin"), limit=120)
    assert (rc, code) == (0, "200")
    assert got == body
    assert time.monotonic() - start < 60
