# tools/run-example as a user meets it: its help changes nothing, and a second run while
# one is live refuses before it builds or rewrites anything of the live run.
import fcntl
import os
import subprocess
import tempfile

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
