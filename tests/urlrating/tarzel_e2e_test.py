"""tarzel-query (the category-service client) against tarzel-standin, end to end.

Key files come from tarzel-keyfile; the stand-in and the key-file maker encipher with
OpenSSL, the client with its own AES, so each checks the other.
"""
import json
import os
import signal
import subprocess
import sys

import pytest

# Free ports come from the end-to-end harness of the daemon.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon",
                                "e2e"))
from harness import free_port  # noqa: E402

QUERY = os.environ.get("TARZEL_QUERY", "build/category/tools/tarzel-query/tarzel-query")
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
STANDIN = os.environ.get("TARZEL_STANDIN", os.path.join(ROOT, "tools/tarzel-standin/tarzel-standin"))
KEYFILE = os.environ.get("TARZEL_KEYFILE", os.path.join(ROOT, "tools/tarzel-keyfile/tarzel-keyfile"))
FILEKEY = "00112233445566778899aabbccddeeff"
COMMKEY = "".join("%02x" % (0x40 + i) for i in range(32))

NAMES = "g 1 Leisure\ng 2 Work\nc 5 Games and fun 1\nc 7 News 2\nc 63 Last one 2\n"
TABLE = "a.example 5\nb.example 7,9 0x2\nb.example/x/y 11\nsub.c.example 63\n"


@pytest.fixture
def keyfile(tmp_path):
    path = tmp_path / "key.bin"
    subprocess.run([KEYFILE, "--out", str(path), "--key-file-key", FILEKEY, "--product-id", "PQRS",
                    "--customer-id", "513", "--comm-key", COMMKEY], check=True)
    assert path.stat().st_size == 48
    assert path.stat().st_mode & 0o777 == 0o600
    return path


class Standin:
    def __init__(self, tmp_path, keyfile, name, extra=(), script=None):
        self.log = tmp_path / (name + ".log")
        (tmp_path / "names").write_text(NAMES)
        (tmp_path / "table").write_text(TABLE)
        args = [STANDIN, "--port", "0", "--key-file", str(keyfile), "--key-file-key", FILEKEY,
                "--names", str(tmp_path / "names"), "--table", str(tmp_path / "table"),
                "--log", str(self.log)] + list(extra)
        if script is not None:
            path = tmp_path / (name + ".script")
            path.write_text(script)
            args += ["--script", str(path)]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("ready "), line
        self.port = int(line.split()[1])

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(l) for l in self.log.read_text().splitlines()]

    def cmds(self):
        return [r["cmd"] for r in self.requests()]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(timeout=30) == 0


@pytest.fixture
def standins(tmp_path, keyfile):
    started = []

    def start(name="s", extra=(), script=None):
        s = Standin(tmp_path, keyfile, name, extra, script)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def query(keyfile, servers, urls, *opts, timeout=30):
    args = [QUERY, "--key-file", str(keyfile), "--key-file-key", FILEKEY]
    for s in servers:
        args += ["--server", "127.0.0.1:%d" % s.port]
    args += list(opts) + list(urls)
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout)


def results(out, n):
    return out.stdout.splitlines()[-n:]


def test_start_fetches_list_rates_every_server_and_names(standins, keyfile):
    # B rates itself 140: a negative weight, so it sorts first whatever the answer times.
    b = standins("b", ["--rating", "140"])
    a = standins("a", ["--servers", "127.0.0.1:%d,self" % b.port])
    out = query(keyfile, [a], [], "--names", "--session", "41", "--credential", "tick")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "session 41"
    assert lines[1:3] == ["server 127.0.0.1:%d" % b.port, "server 127.0.0.1:%d" % a.port]
    assert "name 5 Games and fun" in lines and "name 63 Last one" in lines
    assert a.cmds() == ["getserverlist", "chkal"]
    assert b.cmds() == ["chkal", "getcat"]
    first = a.requests()[0]
    assert first["head"] == ("POST /?cid=513 HTTP/1.1\r\nHost: FilterServer\r\nAccept: */*\r\n"
                             "Content-Length: 48\r\n"
                             "Content-Type: application/x-www-form-urlencoded")
    assert first["body"] == "cmd=getserverlist\r\nticket=PQRS\r\n"
    assert b.requests()[0]["body"] == "cmd=chkal\r\nhostinfo\r\n"
    assert b.requests()[-1]["body"] == "cmd=getcat\r\nPK=PQRS\r\n"


def test_categories_of_a_table_of_urls(standins, keyfile):
    s = standins()
    urls = ["http://a.example/", "http://b.example/x/y/z", "http://b.example/q",
            "https://sub.c.example:443/p?x=1", "http://unknown.example/", "a.example"]
    out = query(keyfile, [s], urls, "--credential", "tick", "--session", "7")
    assert out.returncode == 0, out.stderr
    assert results(out, 6) == ["0 5", "0 11", "0 7,9", "0 -", "0 -", "0 5"]
    batch = [r for r in s.requests() if r["cmd"] == "sgeturl"]
    # "a.example" was answered from the cache filled by the first URL.
    sent = [u for r in batch for u in r["body"].split("\r\n")[4:] if u]
    assert "a.example" not in sent
    assert batch[0]["body"].startswith("cmd=sgeturl\r\nticket=tick\r\nsession=7\r\nadditionals=0\r\n")


@pytest.mark.parametrize("script,servers,expect", [
    ("sgeturl status=404\n", 1, ["0x781003 -", "0x781003 -"]),
    ("sgeturl close=mid\n", 1, ["0x781003 -", "0x781003 -"]),
    ("sgeturl close=mid count=1\n", 2, ["0 5", "0 7,9"]),
    ("sgeturl status=404 count=1\n", 2, ["0 5", "0 7,9"]),
    ("sgeturl pieces=1\n", 1, ["0 5", "0 7,9"]),
    ("* pieces=1\n", 1, ["0 5", "0 7,9"]),
    ("sgeturl extra-level0=1\n", 1, ["0x781003 -", "0x781003 -"]),
])
def test_scripted_answers(standins, keyfile, script, servers, expect):
    s = standins("s", ["--servers", ",".join(["self"] * servers)], script)
    out = query(keyfile, [s], ["http://a.example/", "http://b.example/"])
    assert out.returncode == 0, out.stdout + out.stderr
    assert results(out, 2) == expect


def test_end_of_data_before_the_answer(standins, keyfile):
    s = standins("s", [], "sgeturl close=before count=1\n")
    # Tolerated: the batch stays in flight on a closed connection, nothing comes.
    out = query(keyfile, [s], ["http://a.example/"])
    assert out.returncode == 3
    assert results(out, 1) == ["pending -"]
    s2 = standins("t", [], "sgeturl close=before count=1\n")
    out = query(keyfile, [s2], ["http://a.example/"], "--strict-eof")
    assert out.returncode == 0
    assert results(out, 1) == ["0x781003 -"]


def test_key_files(standins, keyfile, tmp_path):
    s = standins()
    data = keyfile.read_bytes()
    short = tmp_path / "short.bin"
    short.write_bytes(data[:47])
    out = query(short, [s], ["http://a.example/"])
    assert out.returncode == 2
    assert out.stderr == ("init failed: 0x780001 (last error 0x7801A0): key file %s is unusable "
                          "(too short, or not for this key file key)\n" % short)
    longer = tmp_path / "long.bin"
    longer.write_bytes(data + bytes(16))
    out = query(longer, [s], ["http://a.example/"])
    assert out.returncode == 0, out.stderr
    assert results(out, 1) == ["0 5"]
    wrong = subprocess.run([QUERY, "--key-file", str(keyfile), "--key-file-key", "ff" * 16,
                            "--server", "127.0.0.1:%d" % s.port, "http://a.example/"],
                           capture_output=True, text=True, timeout=30)
    assert wrong.returncode == 2
    assert "last error 0x7801A0" in wrong.stderr


def test_init_failures_name_the_key_file_or_the_servers(standins, keyfile, tmp_path):
    # Both fail with the same codes; the message tells them apart.
    missing = tmp_path / "missing.bin"
    out = query(missing, [standins()], ["http://a.example/"])
    assert (out.returncode, out.stderr) == (2, "init failed: 0x780001 (last error 0x000000): "
                                            "key file %s: No such file or directory\n" % missing)
    port = free_port()
    out = subprocess.run([QUERY, "--key-file", str(keyfile), "--key-file-key", FILEKEY, "--server",
                          "127.0.0.1:%d" % port, "http://a.example/"],
                         capture_output=True, text=True, timeout=30)
    assert (out.returncode, out.stderr) == (2, "init failed: 0x780001 (last error 0x000000): "
                                            "no server answered: 127.0.0.1:%d\n" % port)


def test_time_out_leaves_url_without_result(standins, keyfile):
    s = standins("s", [], "sgeturl delay=3000\n")
    out = query(keyfile, [s], ["http://a.example/"], "--timeout", "200")
    assert out.returncode == 3
    assert results(out, 1) == ["pending -"]
