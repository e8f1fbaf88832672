# The sandbox that gives the plug-in its fixed paths: writes land in the scenario directory,
# the machine's own files stay untouched, only loopback exists, and without root it refuses.
import os
import subprocess
import uuid


def test_fixed_paths_land_in_the_upper_layers(scenario):
    name = "probe-" + uuid.uuid4().hex
    agent = "/usr/lib/Quellor/palisar/agent/"
    script = ("set -e; getent group quellor; test -d /etc/ormak; "
              "test -d /usr/lib/Quellor/palisar/gui/cert; "
              "echo state > %s%s; echo log > /var/log/%s; echo conf > /etc/ormak/%s; "
              "ip -o link show | cut -d: -f2" % (agent, name, name, name))
    with open("/etc/group") as f:
        machine_groups = f.read()
    proc = scenario.sandbox("/bin/sh", "-c", script)
    assert proc.returncode == 0, proc.stderr
    group, interfaces = proc.stdout.split("\n", 1)
    assert group.startswith("quellor:x:")
    assert interfaces.split() == ["lo"]
    for path, text in ((agent + name, "state\n"), ("/var/log/" + name, "log\n"),
                       ("/etc/ormak/" + name, "conf\n")):
        with open(scenario.upper(path)) as f:
            assert f.read() == text
        assert not os.path.exists(path)
    with open("/etc/group") as f:
        assert f.read() == machine_groups


def test_command_status_passes_through(scenario):
    assert scenario.sandbox("/bin/sh", "-c", "exit 7").returncode == 7


def test_refuses_clearly_without_root(scenario):
    os.chmod(scenario.dir, 0o755)
    proc = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           os.path.join(os.path.dirname(__file__), "sandbox.py"), scenario.dir,
                           "/bin/true"], capture_output=True, text=True)
    assert proc.returncode == 125
    assert "must run as root" in proc.stderr
    assert "unshare -m -n" in proc.stderr
