"""urlcheck-tool (the URL-check front end with the cloud rating client) against
vynq-standin on loopback: requests sent, verdicts, the cache file, TLS, Digest, HTTP and
connection failures, failover, and Debian's squid as parent proxy.
"""
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

import pytest

# Squid comes from the end-to-end harness of the daemon.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon",
                                "e2e"))
from harness import Squid, free_port  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOL = os.environ.get("URLCHECK_TOOL", os.path.join(ROOT, "build/cloud/tools/urlcheck-tool/urlcheck-tool"))
STANDIN = os.environ.get("VYNQ_STANDIN", os.path.join(ROOT, "tools/vynq-standin/vynq-standin"))
ZORBEL = os.environ.get("ZORBEL_TOOL", "zorbel-tool")
EMPTY_CACHE = bytes.fromhex("0A 08 44 45 41 44 42 45 45 46 2A 02 08 00")


class Standin:
    def __init__(self, tmp_path, name="standin", script=None, extra=()):
        self.log = tmp_path / (name + ".log")
        args = [STANDIN, "--port", "0", "--log", str(self.log)] + list(extra)
        if script is not None:
            path = tmp_path / (name + ".script")
            path.write_text(script)
            args += ["--script", str(path)]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("ready "), line
        self.port = int(line.split()[1])

    def url(self, scheme="http"):
        return "%s://127.0.0.1:%d/" % (scheme, self.port)

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def bodies(self):
        return [r["body"] for r in self.requests()]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(timeout=10) == 0


@pytest.fixture
def standins(tmp_path):
    made = []

    def make(*args, **kwargs):
        s = Standin(tmp_path, "s%d" % len(made), *args, **kwargs)
        made.append(s)
        return s

    yield make
    for s in made:
        s.stop()


def tool(*args, timeout=90):
    r = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, timeout=timeout)
    assert "Sanitizer" not in r.stderr, r.stderr
    return r.returncode, r.stdout.splitlines(), r.stderr


def failure(err):
    """(code, step, cause) of a start failure: the code, then what failed and why."""
    m = re.fullmatch(r"start failed: (-?\d+) \((.+?): (.+)\)\n", err)
    assert m, err
    return int(m.group(1)), m.group(2), m.group(3)


def rule(pattern, *lines):
    return "rule %s\n" % pattern + "".join("  %s\n" % line for line in lines)


# --- start and cache file --------------------------------------------------------

def test_online_start_writes_the_empty_cache_file(tmp_path, standins):
    s = standins()
    cache = tmp_path / "urlcheck.dat"
    assert tool("--online", s.url(), "--cache-file", cache) == (0, [], "")
    assert cache.read_bytes() == EMPTY_CACHE
    assert stat.S_IMODE(cache.stat().st_mode) == 0o600
    assert s.bodies() == ["INFO\n", "GETWLIST 0\n"]
    head = dict(s.requests()[0]["headers"])
    assert head["User-Agent"] == "VYNQClient/1.1.0.40"


def test_uncached_url_is_queried_once_and_kept_across_runs(tmp_path, standins):
    s = standins(script=rule("QUERYEX http://a.example/page", "answer 203 10", "answer 210 "))
    cache = tmp_path / "urlcheck.dat"
    url = "http://a.example/page"
    assert tool("--online", s.url(), "--cache-file", cache, url, url) == (0, ["10 1", "10 1"], "")
    assert s.bodies() == ["INFO\n", "GETWLIST 0\n", "INFO\n", "QUERYEX %s\n" % url, "INFO\n"]
    assert tool("--online", s.url(), "--cache-file", cache, url)[:2] == (0, ["10 1"])
    assert [b for b in s.bodies() if b.startswith("QUERY")] == ["QUERYEX %s\n" % url]


@pytest.mark.skipif(os.environ.get("PALISAR_TEST_SEAMS", "0") in ("", "0", "OFF", "FALSE"),
                    reason="needs a build with -DPALISAR_TEST_SEAMS=ON")
def test_save_killed_before_its_rename_leaves_nothing_at_the_next_start(tmp_path, standins):
    """A run killed while its save has written the new cache under the temporary name: the
    old cache stays whole, the next run removes the temporary file at start, loads only the
    old cache, and saves its own."""
    first, second = "http://a.example/first", "http://b.example/second"
    s = standins(script=rule("QUERYEX http://a.example/first", "answer 203 10", "answer 210 ")
                 + rule("QUERYEX http://b.example/second", "answer 203 11", "answer 211 "))
    cache = tmp_path / "urlcheck.dat"
    assert tool("--online", s.url(), "--cache-file", cache, first)[:2] == (0, ["10 1"])
    old = cache.read_bytes()

    marker = tmp_path / "save-stalled"
    env = dict(os.environ, KSPL_TEST_CACHE_SAVE_STALL=str(marker))
    proc = subprocess.Popen([TOOL, "--online", s.url(), "--cache-file", str(cache), second],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        deadline = time.monotonic() + 60
        while not marker.exists():
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the save never reached its rename"
            time.sleep(0.02)
        proc.kill()
        proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    left = [p.name for p in tmp_path.iterdir() if p.name.startswith(".urlcheck.dat.")]
    assert len(left) == 1, sorted(p.name for p in tmp_path.iterdir())
    assert cache.read_bytes() == old

    queries = len([b for b in s.bodies() if b.startswith("QUERY")])
    assert tool("--online", s.url(), "--cache-file", cache, first, second)[:2] == (
        0, ["10 1", "10 2"])
    # The first answer came from the old cache; the second, only in the killed save's
    # file, is asked again.
    assert [b for b in s.bodies() if b.startswith("QUERY")][queries:] == [
        "QUERYEX %s\n" % second]
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []
    msg_cache = cache.read_bytes()
    assert first.encode() in msg_cache and second.encode() in msg_cache


@pytest.mark.parametrize("answer,out", [
    ("200 11", "10 2"), ("200 12", "10 8"), ("200 1", "10 4"), ("200 ?", "0 0"),
    ("202 ?", "0 0"), ("200 10", "10 1")])
def test_service_categories(standins, answer, out):
    s = standins(script=rule("QUERYEX *", "answer " + answer))
    assert tool("--online", s.url(), "http://c.example/")[:2] == (0, [out])


def test_password_is_never_sent_or_saved(tmp_path, standins):
    s = standins()
    cache = tmp_path / "urlcheck.dat"
    rc, out, _ = tool("--online", s.url(), "--cache-file", cache, "http://user:secret@c.example/x")
    assert (rc, out) == (0, ["0 0"])
    assert "QUERYEX http://user@c.example/x\n" in s.bodies()
    assert not any("secret" in b for b in s.bodies())
    data = cache.read_bytes()
    assert b"http://user@c.example/x" in data and b"secret" not in data


def test_pattern_list_survives_a_restart(tmp_path, standins):
    cache = tmp_path / "urlcheck.dat"
    first = standins(script=rule("GETWLIST *", "answer 352 12", "answer 360 a.example",
                                 "answer 370 b.example"))
    assert tool("--online", first.url(), "--cache-file", cache)[0] == 0
    second = standins()  # answers GETWLIST with "351 ": the old list stays
    rc, out, _ = tool("--online", second.url(), "--cache-file", cache, "http://b.example/x",
                      "http://a.example/y")
    assert (rc, out) == (0, ["0 0", "0 0"])
    assert second.bodies() == ["INFO\n", "GETWLIST 12\n", "INFO\n", "INFO\n"]
    data = cache.read_bytes()
    assert b"a.example" in data and b"b.example" in data
    third = standins()
    assert tool("--online", third.url(), "--cache-file", cache)[0] == 0
    assert third.bodies()[1] == "GETWLIST 12\n"


@pytest.mark.parametrize("content", [
    b"", b"\x0a\x08DEADBEEE", EMPTY_CACHE[:-1], b"\x0a\x08DEADBEEF\x12\x40\x0a\x3e\x08"])
def test_bad_cache_files_are_refused_and_replaced(tmp_path, standins, content):
    s = standins()
    cache = tmp_path / "urlcheck.dat"
    cache.write_bytes(content)
    assert tool("--online", s.url(), "--cache-file", cache, "http://c.example/")[:2] == (0, ["0 0"])
    assert cache.read_bytes().startswith(EMPTY_CACHE[:10])


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None,
                    reason="needs a private mount namespace")
def test_unwritable_cache_directory_keeps_the_old_file(tmp_path, standins):
    s = standins()
    directory = tmp_path / "cache"
    directory.mkdir()
    cache = directory / "urlcheck.dat"
    cache.write_bytes(EMPTY_CACHE)
    wrapper = 'mount --bind -o ro "$0" "$0" && exec "$@"'
    r = subprocess.run(["unshare", "-m", "sh", "-c", wrapper, str(directory), TOOL, "--online",
                        s.url(), "--cache-file", str(cache), "http://c.example/"],
                       capture_output=True, text=True, timeout=90)
    assert (r.returncode, r.stdout) == (0, "0 0\n"), r.stderr
    assert cache.read_bytes() == EMPTY_CACHE
    assert os.listdir(directory) == ["urlcheck.dat"]


# --- answers ----------------------------------------------------------------------

def test_answers_split_inside_lines(standins):
    s = standins(script=rule("QUERYEX *", "answer 203 11", "answer 210 ", "pieces 2"))
    assert tool("--online", s.url(), "http://c.example/x")[:2] == (0, ["10 2"])


def test_answer_line_over_the_limit(standins):
    s = standins(script=rule("QUERYEX *", "fill 200 70000"))
    assert tool("--online", s.url(), "http://c.example/x")[:2] == (0, ["-1 0"])


def test_url_holding_cr_is_skipped(standins):
    s = standins()
    assert tool("--online", s.url(), "http://c.example/\rINFO")[:2] == (0, ["0 0"])
    assert not any(b.startswith("QUERY") for b in s.bodies())


# --- HTTP and connection failures --------------------------------------------------

@pytest.mark.parametrize("status,code", [(503, -4), (401, -5), (404, -22), (500, -1)])
@pytest.mark.parametrize("body", [True, False])
def test_http_errors(standins, status, code, body):
    s = standins(script=rule("INFO", "answer 300 x", "status %d" % status,
                             *([] if body else ["nobody"])))
    rc, out, err = tool("--online", s.url())
    assert (rc, out, failure(err)[:2]) == (1, [], (code, "cloud service " + s.url()))
    assert s.bodies() == ["INFO\n"]  # no failover: the server answered


def test_refused_port(standins):
    url = "http://127.0.0.1:%d/" % free_port()
    rc, _, err = tool("--online", url)
    assert (rc, failure(err)) == (
        1, (-22, "cloud service " + url, "cannot connect to the server, or it refused the request"))


def test_unresolvable_host():
    # A label over 63 characters: the resolver refuses it without asking any server.
    url = "http://%s.example:1/" % ("a" * 70)
    rc, _, err = tool("--online", url)
    assert (rc, failure(err)) == (1, (-23, "cloud service " + url, "cannot resolve the server's name"))


def test_silent_server(standins):
    s = standins(script=rule("INFO", "silent"))
    rc, _, err = tool("--online", s.url())
    assert (rc, failure(err)) == (
        1, (-24, "cloud service " + s.url(), "the server did not answer in time"))


def test_failover_from_a_refusing_server(standins):
    a, b = standins(), standins()
    servers = "http://127.0.0.1:%d/ %s,%s" % (free_port(), a.url(), b.url())
    rc, out, _ = tool("--online", servers, "http://c.example/")
    assert (rc, out) == (0, ["0 0"])
    assert len(a.bodies()) + len(b.bodies()) >= 4


# --- TLS, Digest, proxy -------------------------------------------------------------

def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    for ca in ("ca", "other"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=Test %s" % ca, "-keyout", str(d / (ca + ".key")), "-out", str(d / (ca + ".pem")))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", str(d / "srv.key"), "-out", str(d / "srv.csr"))
    (d / "ext").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", str(d / "srv.csr"), "-CA", str(d / "ca.pem"), "-CAkey",
            str(d / "ca.key"), "-CAcreateserial", "-days", "2", "-extfile", str(d / "ext"),
            "-out", str(d / "srv.pem"))
    return d


def test_https_with_the_test_ca(standins, certs):
    s = standins(extra=["--tls", str(certs / "srv.pem"), str(certs / "srv.key")])
    rc, out, _ = tool("--online", s.url("https"), "--ca", certs / "ca.pem", "http://c.example/")
    assert (rc, out) == (0, ["0 0"])
    rc, _, err = tool("--online", s.url("https"), "--ca", certs / "other.pem")
    assert (rc, failure(err)) == (1, (-28, "cloud service " + s.url("https"),
                                      "the server's certificate is not trusted: check --ca"))


def test_digest_credentials(standins):
    s = standins(extra=["--digest", "svc:right"])
    rc, out, _ = tool("--online", s.url(), "--user", "svc", "--password", "right", "http://c.example/")
    assert (rc, out) == (0, ["0 0"])
    reqs = s.requests()
    assert reqs[0]["body"] == "" and "Authorization" not in dict(reqs[0]["headers"])
    assert reqs[1]["body"] == "INFO\n"
    assert dict(reqs[1]["headers"])["Authorization"].startswith("Digest ")
    assert not any("right" in json.dumps(r) for r in reqs)
    rc, _, err = tool("--online", s.url(), "--user", "svc", "--password", "wrong")
    assert (rc, failure(err)) == (1, (-5, "cloud service " + s.url(),
                                      "authentication failed: check --user and --password"))


def parent_proxy_lines(user, password):
    """Squid lines for a parent proxy that asks for Basic authentication of user (a
    password file in Squid's directory) and refuses everything else."""
    hashed = subprocess.run(["openssl", "passwd", "-apr1", password], check=True,
                            capture_output=True, text=True).stdout.strip()

    def lines(directory):
        passwd = os.path.join(directory, "passwd")
        with open(passwd, "w") as f:
            f.write("%s:%s\n" % (user, hashed))
        os.chmod(passwd, 0o644)
        return ["auth_param basic program /usr/lib/squid/basic_ncsa_auth %s" % passwd,
                "auth_param basic realm test",
                "acl authed proxy_auth REQUIRED", "http_access allow authed",
                "http_access deny all"]
    return lines


@pytest.fixture(scope="module")
def squid():
    if shutil.which("squid") is None:
        pytest.skip("squid is not installed (tools/install-deps installs it)")
    s = Squid(parent_proxy_lines("pu", "proxy-pw"))
    yield s
    s.stop()


@pytest.mark.parametrize("tls", [False, True])
def test_through_the_parent_proxy(standins, certs, squid, tls):
    extra = ["--tls", str(certs / "srv.pem"), str(certs / "srv.key")] if tls else []
    s = standins(script=rule("QUERYEX *", "answer 200 11"), extra=extra)
    args = ["--online", s.url("https" if tls else "http"), "--proxy", "127.0.0.1:%d" % squid.port,
            "--proxy-user", "pu", "--proxy-password", "proxy-pw"]
    if tls:
        args += ["--ca", certs / "ca.pem"]
    assert tool(*args, "http://c.example/")[:2] == (0, ["10 2"])
    assert "QUERYEX http://c.example/\n" in s.bodies()
    args[args.index("proxy-pw")] = "wrong"
    rc, _, err = tool(*args)
    assert rc == 1 and err.startswith("start failed: ")


# --- local database and lookups ----------------------------------------------------

def test_local_database_and_load_failures(tmp_path):
    db = tmp_path / "db"
    db.mkdir()
    zorbel = shutil.which(ZORBEL) or ZORBEL
    subprocess.run([zorbel, "build", str(db / "zorbel0.dat")], input=b"a.example/ 2\n", check=True)
    assert tool("--local", db, "http://a.example/x", "http://b.example/")[:2] == (0, ["9 2", "0 0"])
    assert tool("http://a.example/")[:2] == (0, ["3 0"])  # neither lookup
    empty = tmp_path / "empty"
    empty.mkdir()
    assert failure(tool("--local", empty)[2]) == (
        6, "local database %s" % empty, "a database file is missing or cannot be opened")
    (empty / "zorbel0.dat").write_bytes(b"T" * 300000)
    assert failure(tool("--local", empty)[2]) == (
        7, "local database %s" % empty, "a database file cannot be read or its header is malformed")
    (empty / "zorbel0.dat").write_bytes(b"T\x1a\x05\x00\x00\x00\x00\x00\x00\x00")
    assert failure(tool("--local", empty)[2]) == (
        8, "local database %s" % empty, "a database file has an unsupported format or version")
