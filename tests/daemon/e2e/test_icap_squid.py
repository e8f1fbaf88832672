# Squid 5.7 as ICAP client of kspalisar in the README's set-up (REQMOD and RESPMOD
# services, bypass=off, persistent ICAP connections) with KeepAliveMode at its default:
# downloads of every size come back whole, and a body with EICAR at its end gets the page
# and nothing of the body.
import hashlib
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile

import pytest

from harness import BULK_WAIT, WAIT, eicar, free_port, pattern_bytes, read_text, tail, \
    wait_until

BLOCK = 1 << 20
# Squid's own ICAP debugging, for example "ALL,1 93,9", when the variable is set.
SQUID_DEBUG = os.environ.get("PALISAR_SQUID_DEBUG", "ALL,1")


def squid_user():
    """The user Squid switches to when started as root (Debian's is "proxy")."""
    for name in ("proxy", "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            continue
    return None


class Squid:
    """Debian's squid on a loopback port in a private directory (configuration, logs; no
    cache directory), adapting requests and responses through kspalisar's ICAP listener
    with the README's icap_service lines. Works as root (Squid then switches to its
    unprivileged user) and as any other user."""

    def __init__(self, icap_port):
        self.dir = tempfile.mkdtemp(prefix="squid_e2e_")
        self.port = free_port()
        self.cache_log = os.path.join(self.dir, "cache.log")
        self.access_log = os.path.join(self.dir, "access.log")
        conf = os.path.join(self.dir, "squid.conf")
        lines = [
            "http_port 127.0.0.1:%d" % self.port,
            "pid_filename %s/squid.pid" % self.dir,
            "cache_log %s" % self.cache_log,
            "access_log stdio:%s" % self.access_log,
            "coredump_dir %s" % self.dir,
            "debug_options %s" % SQUID_DEBUG,
            "cache deny all", "cache_mem 8 MB",
            "visible_hostname localhost", "shutdown_lifetime 0 seconds",
            "pinger_enable off", "dns_nameservers 127.0.0.1", "http_access allow all",
            "icap_enable on",
            "icap_send_client_ip on",
            "icap_persistent_connections on",
            "icap_service palisar_req reqmod_precache icap://127.0.0.1:%d/reqmod bypass=off"
            % icap_port,
            "icap_service palisar_resp respmod_precache icap://127.0.0.1:%d/respmod bypass=off"
            % icap_port,
            "adaptation_access palisar_req allow all",
            "adaptation_access palisar_resp allow all",
        ]
        if os.geteuid() == 0:
            user = squid_user()
            if user is None:
                shutil.rmtree(self.dir, ignore_errors=True)
                pytest.skip("squid started as root needs an unprivileged user to switch to")
            lines.append("cache_effective_user %s" % user.pw_name)
            os.chmod(self.dir, 0o755)
            os.chown(self.dir, user.pw_uid, user.pw_gid)
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = subprocess.Popen(["squid", "-N", "-f", conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def listening():
            assert self.proc.poll() is None, "squid ended:\n" + tail(read_text(self.cache_log))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_until(listening, "squid's port")

    def fetch(self, url, limit=BULK_WAIT):
        """curl through squid; the body is read as it comes (never held whole) and
        returned as (curl status, HTTP status, length, SHA-256, first 64 KiB)."""
        head_path = os.path.join(self.dir, "curl.head")
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        proc = subprocess.Popen(
            ["curl", "-sS", "--noproxy", "", "-x", "http://127.0.0.1:%d" % self.port,
             "-D", head_path, "-o", "-", "--max-time", str(limit), url],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
            env=env)
        h = hashlib.sha256()
        length = 0
        start = b""
        while True:
            data = proc.stdout.read(BLOCK)
            if not data:
                break
            h.update(data)
            length += len(data)
            if len(start) < 65536:
                start += data[:65536 - len(start)]
        rc = proc.wait(timeout=WAIT)
        statuses = re.findall(r"^HTTP/\S+ (\d{3})", read_text(head_path), re.M)
        return rc, statuses[-1] if statuses else "000", length, h.hexdigest(), start

    def log_tail(self):
        return tail(read_text(self.cache_log), 80)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if not os.environ.get("PALISAR_KEEP_E2E"):
            shutil.rmtree(self.dir, ignore_errors=True)


class GeneratedBody:
    """A reproducible body of size bytes made block by block (never held whole), ending
    in tail."""

    def __init__(self, size, tail=b"", seed=11):
        self.size = size
        self.tail = tail
        self.base = pattern_bytes(BLOCK, seed)

    def blocks(self):
        left = self.size - len(self.tail)
        i = 0
        while left > 0:
            block = (i.to_bytes(8, "big") + self.base[8:])[:left]
            yield block
            left -= len(block)
            i += 1
        if self.tail:
            yield self.tail

    def sha256(self):
        h = hashlib.sha256()
        for block in self.blocks():
            h.update(block)
        return h.hexdigest()

    def route(self):
        """An origin handler that sends the body with a length, block by block."""
        def handler(conn, req):
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      b"Content-Length: %d\r\n\r\n" % self.size)
            for block in self.blocks():
                conn.send(block)
            return True
        return handler


@pytest.fixture
def squid_for(e2e):
    if shutil.which("squid") is None:
        pytest.skip("squid is not installed (tools/install-deps installs it)")
    made = []

    def start(**options):
        daemon = e2e.start(ICAPPort="free", **options)
        made.append(Squid(daemon.icap_port))
        return daemon, made[-1]
    yield start
    for s in made:
        s.stop()


def sessions_and_requests(daemon):
    """ICAP connections served and ICAP requests read so far."""
    text = daemon.log_text()
    return (len(re.findall(r"initializing new ICAP session with id", text)),
            len(re.findall(r"KSPL: DEBUG (?:OPTIONS|REQMOD|RESPMOD) icap://\S+ ICAP/1\.0$",
                           text, re.M)))


# Each body is fetched through the same Squid, one after the other, so that later ones
# go over ICAP connections kept from earlier ones.
CLEAN_BODIES = [
    ("300 KB", 300 * 1000, 3),
    ("20 MB", 20 * 1000 * 1000, 1),
    ("200 MiB", 200 * 1024 * 1024, 1),
]


def test_squid_default_mode_bodies_of_every_size(e2e, origin, squid_for):
    daemon, squid = squid_for()
    fetched = 0
    for name, size, times in CLEAN_BODIES:
        body = GeneratedBody(size, seed=size % 251)
        path = "/clean-%d.bin" % size
        origin.route(path, body.route())
        want = body.sha256()
        for n in range(times):
            rc, code, length, got, _ = squid.fetch(origin.url(path))
            assert (rc, code, length) == (0, "200", size), \
                "%s, fetch %d:\n%s" % (name, n + 1, squid.log_tail())
            assert got == want, "%s, fetch %d: body differs" % (name, n + 1)
            fetched += 1
    daemon.wait_log(r"ICAP request from \S+ : RESPMOD .*clean-%d\.bin" % CLEAN_BODIES[-1][1])
    sessions, requests = sessions_and_requests(daemon)
    # A REQMOD and a RESPMOD for each fetch, over kept connections.
    assert requests >= 2 * fetched
    assert sessions < requests


def test_squid_default_mode_eicar_at_the_end_of_a_large_body(e2e, origin, squid_for):
    daemon, squid = squid_for()
    clean = GeneratedBody(300 * 1000, seed=3)
    origin.route("/first.bin", clean.route())
    infected = GeneratedBody(20 * 1000 * 1000, tail=eicar(), seed=4)
    origin.route("/infected.bin", infected.route())
    # A clean fetch first: the infected body then travels over a kept ICAP connection.
    rc, code, length, got, _ = squid.fetch(origin.url("/first.bin"))
    assert (rc, code, got) == (0, "200", clean.sha256()), squid.log_tail()
    rc, code, length, _, start = squid.fetch(origin.url("/infected.bin"))
    # Nothing of the infected tail reaches the client: either the whole answer is the
    # block page or, when Squid waited for the answer to start before the body had
    # ended, the download breaks off short of the end.
    if code == "403":
        assert rc == 0 and length < 65536 and start.lstrip().startswith(b"<")
        assert infected.base[8:4096] not in start
    else:
        # Not one byte of the EICAR tail (the last bytes of the body).
        assert code == "200" and rc != 0 and length <= infected.size - len(eicar()), \
            (rc, code, length)
    assert eicar() not in start
    daemon.wait_log(r"infected\.bin.*; file blocked$", "ALERT")
