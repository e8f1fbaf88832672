# tools/run-example as a user meets it: its help changes nothing, a second run while one
# is live refuses before it builds or rewrites anything of the live run, and a run in
# debug mode keeps its traces in the run directory.
import fcntl
import os
import signal
import socket
import subprocess
import tempfile
import time

import pytest

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RUN_EXAMPLE = os.path.join(TOP, "tools", "run-example")


@pytest.fixture
def build():
    with tempfile.TemporaryDirectory(prefix="run-example-") as d:
        yield os.path.join(d, "example")


def run(build, *args):
    env = dict(os.environ, PALISAR_EXAMPLE_BUILD=build)
    return subprocess.run([RUN_EXAMPLE, *args], capture_output=True, text=True, env=env,
                          stdin=subprocess.DEVNULL, timeout=60)


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_prints_its_own_usage_and_does_nothing_else(build, flag):
    proc = run(build, "--port", "8123", flag, "-D", "2")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("Usage: tools/run-example [--port N]")
    assert "--help, -h   print this help and do nothing else" in proc.stdout
    assert proc.stderr == ""
    assert not os.path.exists(build)


def test_second_run_while_one_is_live_refuses(build):
    run_dir = os.path.join(build, "run")
    os.makedirs(run_dir)
    live = {"kspalisar.conf": "HTTPPort 127.0.0.1:8080\n", "scanner.sock": ""}
    for name, text in live.items():
        with open(os.path.join(run_dir, name), "w") as f:
            f.write(text)
    with open(os.path.join(run_dir, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)  # the live run's lock
        proc = run(build, "--port", "8124")
    assert proc.returncode == 1
    assert "run-example: another run is live" in proc.stderr
    assert proc.stdout == ""
    # nothing configured, built or rewritten
    assert sorted(os.listdir(build)) == ["run"]
    assert sorted(os.listdir(run_dir)) == ["kspalisar.conf", "lock", "scanner.sock"]
    for name, text in live.items():
        with open(os.path.join(run_dir, name)) as f:
            assert f.read() == text


def wait_for(predicate, proc, limit=120):
    """Polls predicate until it holds; fails when the run ended first or after limit
    seconds (a bound on a hang, not a timing expectation)."""
    deadline = time.monotonic() + limit
    while not predicate():
        if proc.poll() is not None or time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


# A run with kspalisar's own arguments, on the programs of this build: cmake and apt-get
# are stand-ins that do nothing, so the run builds and installs nothing.
@pytest.mark.parametrize("args", [["-D", "2"], ["--", "-d", "1"]])
def test_a_run_in_debug_mode_writes_its_traces_below_the_run_directory(build, tmp_path, args):
    kspalisar = os.environ.get("KSPALISAR")
    standin = os.environ.get("SCANNER_STANDIN")
    if not kspalisar or not standin:
        pytest.skip("KSPALISAR and SCANNER_STANDIN name the programs to run")
    for link, target in ((("daemon", "kspalisar"), kspalisar),
                         (("tools", "scanner-standin", "scanner-standin"), standin)):
        path = os.path.join(build, *link)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for name in ("cmake", "apt-get", "sudo"):
        (stubs / name).write_text("#!/bin/sh\nexit 0\n")
        (stubs / name).chmod(0o755)
    caller = tmp_path / "caller"
    caller.mkdir()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = dict(os.environ, PALISAR_EXAMPLE_BUILD=build,
               PATH="%s:%s" % (stubs, os.environ.get("PATH", "/usr/bin:/bin")))
    out_path, err_path = tmp_path / "out", tmp_path / "err"
    with open(out_path, "w") as out, open(err_path, "w") as err:
        proc = subprocess.Popen([RUN_EXAMPLE, "--port", str(port), *args], cwd=str(caller),
                                env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    try:
        listening = wait_for(lambda: "listening on 127.0.0.1:%d" % port in out_path.read_text(),
                             proc)
        assert listening, err_path.read_text()
        # One request, so that a session thread writes its trace.
        with socket.create_connection(("127.0.0.1", port), timeout=60) as c:
            c.sendall(b"GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n")
            answer = b""
            while True:
                piece = c.recv(65536)
                if not piece:
                    break
                answer += piece
        assert answer.startswith(b"HTTP/1.0 503 "), answer[:200]
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
    err = err_path.read_text()
    assert "debug traces cannot be written" not in err, err
    assert "Sanitizer" not in err, err
    traces = [n for n in os.listdir(os.path.join(build, "run", "tmp")) if n.startswith("debug_")]
    assert traces, os.listdir(os.path.join(build, "run", "tmp"))
    # Nothing lands in the caller's directory.
    assert os.listdir(str(caller)) == []
