# libuxpls running the product through the test host in the sandbox: product commands with
# tools/product-standin as the init script, updater and uninstall script, and the state
# file. The versions, log files and the local configuration watch: test_runtime_info.py
# (a test of its own, so that the two run side by side).
import os
import select
import signal
import stat

import pytest

import harness

STANDIN = os.environ.get("PRODUCT_STANDIN") or os.path.join(
    harness.HERE, "..", "..", "tools", "product-standin", "product-standin")
PRODUCT = "/usr/lib/Quellor/palisar/"
INIT = PRODUCT + "kspalisar"
UPDATER = PRODUCT + "ksupdate-palisar"
UNINSTALL = PRODUCT + "uninstall"
FAILED_LOG = "/var/log/kspalisar-last-failed-startup.log"
STATE = PRODUCT + "agent/plugin-palis.conf"
NAME = "Ormak Quellor Palisar (UNIX)"


def install(scenario, path, exits=None, out=None, sleep=None):
    """Puts the product stand-in at path in the sandbox, with its scripted answers; the calls
    file exists from the start, so runs do not change the directory."""
    target = scenario.upper(path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(STANDIN, "rb") as src, open(target, "wb") as dst:
        dst.write(src.read())
    os.chmod(target, 0o755)
    open(target + ".calls", "w").close()
    for suffix, value in ((".exit", exits), (".out", out), (".sleep", sleep)):
        if value is not None:
            write(scenario, path + suffix, value)


def write(scenario, path, text):
    target = scenario.upper(path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "w") as f:
        f.write(text)


def calls(scenario, path):
    with open(scenario.upper(path) + ".calls") as f:
        return [line.rstrip("\n").split("\t") for line in f]


def events(run, message=None):
    return [e for e in run.notices("event") if message is None or e["message"] == message]


def test_start_reload_stop_run_the_init_script(scenario):
    install(scenario, INIT)
    run = scenario.host("factory", "send-command:start", "send-command:reload",
                        "send-command:stop")
    assert [line.get("returned") for line in run.ops("send-command")] == [True] * 3
    assert calls(scenario, INIT) == [["start", "LC_MESSAGES="], ["restart", "LC_MESSAGES="],
                                     ["stop", "LC_MESSAGES="]]
    got = [(e["type"], e["level"], e["message"], e["messageId"], e["arg1"], e["module"])
           for e in events(run) if e["type"] in (1000, 1002, 1016)]
    assert got == [(1000, 2, "Application start succeeded", 0, NAME, "Palisar"),
                   (1000, 2, "Application restart succeeded", 0, NAME, "Palisar"),
                   (1002, 2, "Application stop succeded", 2, NAME, "Palisar")]


@pytest.mark.parametrize("command, message, error", [
    ("start", "Application start failed", "Failed to start Product. (E00045)"),
    ("reload", "Application restart failed", "Failed to restart Product. (E00046)"),
    ("stop", "Application stop failed", "Failed to stop Product. (E00047)"),
])
def test_failing_init_script(scenario, command, message, error):
    install(scenario, INIT, exits="1\n", out="boom\n")
    run = scenario.host("factory", "send-command:" + command)
    assert run.op("send-command")["exception"]["what"] == error
    (e,) = events(run, message)
    assert (e["type"], e["level"], e["messageId"], e["module"], e["arg1"]) == (
        1016, 5, -1, "Palisar", "")
    log = scenario.upper(FAILED_LOG)
    if command == "stop":
        assert not os.path.exists(log)
    else:
        with open(log) as f:
            assert f.read() == "boom\n"
        assert stat.S_IMODE(os.stat(log).st_mode) == 0o640


@pytest.mark.parametrize("dangling", [False, True])
def test_failed_start_log_never_follows_a_planted_link(scenario, dangling):
    install(scenario, INIT, exits="1\n", out="boom\n")
    if not dangling:
        write(scenario, "/etc/victim", "kept\n")
    os.makedirs(os.path.dirname(scenario.upper(FAILED_LOG)), exist_ok=True)
    os.symlink("/etc/victim", scenario.upper(FAILED_LOG))
    run = scenario.host("factory", "send-command:start")
    assert run.op("send-command")["exception"]["what"] == "Failed to start Product. (E00045)"
    if dangling:
        assert not os.path.lexists(scenario.upper("/etc/victim"))
    else:
        with open(scenario.upper("/etc/victim")) as f:
            assert f.read() == "kept\n"
    assert not os.path.islink(scenario.upper(FAILED_LOG))
    with open(scenario.upper(FAILED_LOG)) as f:
        assert f.read() == "boom\n"


def test_failed_start_on_a_full_disk_keeps_the_old_log_whole(scenario):
    """/var/log is full: the host still gets the start's own error, the log of the earlier
    failed start stays whole, and neither the new log's temporary copy nor one that a
    killed writer left (no writer holds it) stays behind."""
    install(scenario, INIT, exits="1\n", out=("x" * 99 + "\n") * 400)
    old = "earlier failure\n"
    setup = ("mount -t tmpfs -o size=64k tmpfs /var/log && printf '%s' > %s && "
             "echo half > %s.tmp.Left01 && "
             "{ dd if=/dev/zero of=/var/log/fill bs=1k 2>/dev/null; true; }"
             % (old.replace("\n", "\\n"), FAILED_LOG, FAILED_LOG))
    teardown = "cp %s /etc/kept-log; ls -A /var/log > /etc/var-log-names" % FAILED_LOG
    run = scenario.host("factory", "send-command:start", setup=setup, teardown=teardown)
    assert run.op("send-command")["exception"]["what"] == "Failed to start Product. (E00045)"
    with open(scenario.upper("/etc/kept-log")) as f:
        assert f.read() == old
    with open(scenario.upper("/etc/var-log-names")) as f:
        assert f.read().split() == ["fill", os.path.basename(FAILED_LOG)]


def test_init_script_flooding_its_output_is_cut_at_one_mib(scenario):
    """64 MiB of output from a failing start: the host keeps at most 1 MiB of it, and the
    failed-start log ends with a line saying how much was cut."""
    line = b"line of output from the init script\n"
    count = (64 << 20) // len(line)
    install(scenario, INIT, exits="1\n")
    with open(scenario.upper(INIT + ".out"), "wb") as f:
        f.write(line * count)
    run = scenario.host("factory", "max-rss", "send-command:start", "max-rss")
    assert run.op("send-command")["exception"]["what"] == "Failed to start Product. (E00045)"
    # The flood costs the host a few MiB beyond its peak before the command (a
    # sanitizer's own memory is in both).
    before, after = (op["kib"] for op in run.ops("max-rss"))
    assert after < before + (24 << 10), (before, after)
    with open(scenario.upper(FAILED_LOG), "rb") as f:
        log = f.read()
    assert len(log) <= 1 << 20
    lines = log.split(b"\n")
    assert lines[-1] == b""
    kept = lines[:-2]
    assert kept == [line[:-1]] * len(kept)
    assert lines[-2] == b"[%d more bytes of output were cut: a command's output is kept up to 1 MiB]" % (
        (count - len(kept)) * len(line))


def test_good_start_after_a_failed_one_removes_the_log(scenario):
    install(scenario, INIT, exits="1\n0\n", out="boom\n")
    run = scenario.host("factory", "send-command:start", "send-command:start")
    first, second = run.ops("send-command")
    assert first["exception"]["what"] == "Failed to start Product. (E00045)"
    assert second["returned"] is True
    assert len(events(run, "Application start succeeded")) == 1
    assert not os.path.exists(scenario.upper(FAILED_LOG))


UPDATE_ARGS = ["--product=palisar", "--config=/etc/ormak/ksupdate-palisar.conf"]


@pytest.mark.parametrize("exit_code, message, level", [
    (0, "Update has been performed successfully.", 2),
    (1, "Update has been performed successfully. No new files available.", 2),
    (7, "Update failed.", 1),
])
def test_update_product_runs_the_updater(scenario, exit_code, message, level):
    install(scenario, UPDATER, exits="%d\n" % exit_code)
    run = scenario.host("factory", "send-command:update_product", "wait-message:30:" + message)
    assert run.op("wait-message")["received"] is True
    assert calls(scenario, UPDATER) == [UPDATE_ARGS + ["LC_MESSAGES="]]
    got = [(e["message"], e["level"], e["type"], e["messageId"]) for e in events(run)]
    assert got == [("update process started OK", 2, -1, -1), (message, level, -1, -1)]


def test_update_variants(scenario):
    install(scenario, UPDATER)
    run = scenario.host("factory", "update-product:srv1", "wait-message:30:" +
                        "Update has been performed successfully.",
                        "send-command:update", "send-command:update_scanner",
                        "send-command:update_engine", "sleep:2", "stop:0")
    (bad,) = events(run, "Update failed: invalid command")
    assert (bad["type"], bad["level"], bad["messageId"]) == (1016, 5, -1)
    assert run.ops("send-command")[2]["exception"]["what"] == (
        "Command not supported any more. Update the the package in QVB server")
    assert calls(scenario, UPDATER) == [
        UPDATE_ARGS + ["--intranet", "--ignore-srvs-list", "--intranet-srvs=srv1", "LC_MESSAGES="],
        ["--product=Scanner", "--config=/etc/ormak/ksupdate-palisar.conf", "LC_MESSAGES="]]


def test_stop_ends_a_running_updater(scenario):
    install(scenario, UPDATER, sleep="600\n")
    run = scenario.host("factory", "start", "send-command:update_product",
                        "wait-message:30:update process started OK", "sleep:1", "stop:0",
                        timeout=100)
    assert run.op("stop")["result"] is True
    assert len(events(run, "Update failed.")) == 1


# The host calls the plug-in from several threads at once ("together"): updaters started
# from different threads, also while the plug-in is stopped, each run once, and none is left
# running by the plug-in's next start and stop. Each row: the operations run at the same
# time, whether each round begins with a start, and the number of rounds.
@pytest.mark.parametrize("operations, restart, rounds", [
    (["update-product", "send-command:update_product", "send-command:update_scanner"] * 2, False,
     20),
    (["update-product", "stop:0", "send-command:update_product", "update-product:srv"], True, 4),
], ids=["updates", "updates-and-stop"])
def test_updaters_started_from_several_threads(scenario, operations, restart, rounds):
    install(scenario, UPDATER)
    ops = ["threads", "factory", "start"]
    for _ in range(rounds):
        ops += (["start"] if restart else []) + ["together:%d" % len(operations)] + operations
    run = scenario.host(*(ops + ["start", "stop:0", "threads"]))
    assert len(run.ops("together")) == rounds
    started = run.ops("send-command") + run.ops("update-product")
    assert all(line.get("returned") for line in started), started
    # A stop may end an updater before it ran.
    ran = len(calls(scenario, UPDATER))
    assert ran == len(started) if not restart else 0 < ran <= len(started)
    before, after = run.ops("threads")
    assert after["count"] == before["count"]


# The plug-in ended right after it was asked for an update, before the updater's thread has
# started the program: the updater is ended as a running one is, and the host is not held
# until the updater would have ended by itself.
@pytest.mark.parametrize("operations", [
    ["send-command:update_product", "delete"],
    ["update-product:srv1", "delete"],
    ["start", "send-command:update_product", "stop:0", "delete"],
])
def test_plugin_ended_at_once_ends_the_updater_it_just_started(scenario, operations):
    write(scenario, UPDATER, "#!/bin/sh\nexec sleep 600\n")
    os.chmod(scenario.upper(UPDATER), 0o755)
    run = scenario.host("factory", *operations, timeout=60)
    got = [e["message"] for e in events(run) if e["message"].startswith(("update", "Update"))]
    assert got == ["update process started OK", "Update failed."]


def ended_within(pid, seconds):
    """Whether the process pid ends within seconds (a bound; it returns at the end)."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([fd], [], [], seconds)[0])
    finally:
        os.close(fd)


# An updater that started a program of its own when the plug-in is stopped or unloaded: the
# program ends with the updater instead of running on without its parent.
@pytest.mark.parametrize("operations", [
    ["start", "send-command:update_product", "WAIT", "stop:0"],
    ["update-product:srv1", "WAIT", "delete"],
])
def test_stop_ends_what_the_updater_started(scenario, operations):
    child = "/var/log/updater-child"
    write(scenario, UPDATER, "#!/bin/sh\nsleep 600 &\necho \"$! started\" > %s\nwait\n" % child)
    os.chmod(scenario.upper(UPDATER), 0o755)
    wait = "wait-file:60:%s:started" % child
    run = scenario.host("factory", *[wait if op == "WAIT" else op for op in operations],
                        timeout=100)
    assert run.op("wait-file")["found"] is True
    with open(scenario.upper(child)) as f:
        pid = int(f.read().split()[0])
    ended = ended_within(pid, 60)
    if not ended:
        os.kill(pid, signal.SIGKILL)
    assert ended, "the updater's own program still runs"
    assert len(events(run, "Update failed.")) == 1


@pytest.mark.parametrize("exits, ok, runs", [("0\n", True, 1), ("10\n0\n", True, 2),
                                             ("10\n10\n", False, 2), ("3\n", False, 1)])
def test_uninstall(scenario, exits, ok, runs):
    install(scenario, UNINSTALL, exits=exits)
    line = scenario.host("factory", "uninstall").op("uninstall")
    if ok:
        assert line["returned"] is True
    else:
        assert line["exception"]["what"] == "Uninstallation failed."
    base = ["--product=PALISAR", "--inf=/usr/lib/Quellor/palisar//run.inf"]
    expected = [base + ["LC_MESSAGES="], base + ["--skip", "LC_MESSAGES="]]
    assert calls(scenario, UNINSTALL) == expected[:runs]


def test_state_file_and_status_without_service(scenario):
    run = scenario.host("factory", "module-status", "product-status", "wait-status:1", "start",
                        "wait-status:10", "wait-status:1", "stop:0", "delete")
    rows = run.op("module-status")["result"]
    assert [(r["status"], r["executionState"], r["message"]) for r in rows] == [
        (2, 2, "module should run"), (2, 2, "module should run")]
    assert [r["moduleName"] for r in rows] == ["Ormak Quellor Palisar Service",
                                              "Ormak Quellor Scan Module"]
    assert run.op("product-status")["result"] == {"status": 2, "message": "module should run"}
    # The change found before start reaches the host once, at start.
    assert [line["received"] for line in run.ops("wait-status")] == [False, True, False]
    assert run.notices("status") == [{"productId": 111, "status": 2}]


def test_start_and_stop_twice_leave_no_thread(scenario):
    install(scenario, UPDATER, sleep="600\n")
    run = scenario.host("threads", "factory", "start", "send-command:update_product", "stop:0",
                        "start", "start", "stop:7", "stop:12345", "threads", "delete",
                        timeout=100)
    assert [line["result"] for line in run.ops("start")] == [True, True, True]
    assert [line["result"] for line in run.ops("stop")] == [True, True, True]
    before, after = run.ops("threads")
    assert after["count"] == before["count"]
    assert len(events(run, "Update failed.")) == 1


@pytest.mark.parametrize("command", ["start", "stop"])
def test_target_state_that_cannot_be_stored_fails_the_command(scenario, command):
    """The state directory on a read-only file system: a command whose target state cannot
    be kept fails before it runs the init script, and the target stays as it was."""
    install(scenario, INIT)
    write(scenario, STATE, "last_product_state disabled\n")
    agent = os.path.dirname(STATE)
    run = scenario.host("factory", "send-command:" + command, "module-status",
                        setup="mount --bind -o ro %s %s" % (agent, agent))
    assert run.op("send-command")["exception"]["what"] == "cannot write file " + STATE
    assert calls(scenario, INIT) == []
    rows = run.op("module-status")["result"]
    assert [r["message"] for r in rows] == ["module should be disabled"] * 2
    with open(scenario.upper(STATE)) as f:
        assert f.read() == "last_product_state disabled\n"


def test_construct_and_delete_write_the_state_file(scenario):
    scenario.host("factory", "delete")
    with open(scenario.upper(STATE)) as f:
        assert f.read() == ("last_product_state running\nmorvex_out_of_date no\n"
                            "gui_date 2010_q3_eu0\nplugin_date 2010_q3_eu0\n")
