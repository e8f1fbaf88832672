# The statistics program: the statistics receiver installed as <QuellorDir>/gui/bin/kspl_stats
# is started with the daemon's arguments, receives its records, is stopped when a reload
# switches GuiSupport off or the daemon ends; a program that cannot start stops the start.
import json
import os
import signal
import threading

import pytest

from harness import (WAIT, HarnessError, Palisar, read_text, request_bytes, wait_until,
                     zorbel_build)

ACL_DENIED = "Access denied by access control list."


@pytest.fixture
def receiver(e2e, monkeypatch):
    """Installs the receiver as kspl_stats; returns a function reading its output lines."""
    program = os.environ.get("STATS_RECEIVER")
    if not program:
        pytest.fail("STATS_RECEIVER is not set")
    bin_dir = os.path.join(e2e.directory, "gui", "bin")
    os.makedirs(bin_dir)
    os.symlink(program, os.path.join(bin_dir, "kspl_stats"))
    output = os.path.join(e2e.directory, "receiver.jsonl")
    monkeypatch.setenv("STATS_RECEIVER_OUTPUT", output)

    def lines():
        try:
            with open(output) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []
    return lines


def install_script(e2e, text):
    bin_dir = os.path.join(e2e.directory, "gui", "bin")
    os.makedirs(bin_dir, exist_ok=True)
    path = os.path.join(bin_dir, "kspl_stats")
    if os.path.lexists(path):
        os.unlink(path)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)


def ready_lines(lines):
    return [l for l in lines() if l.get("status") == "ready"]


def wait_ready(lines):
    """The program's ready lines, once there is one: the program takes its lock, which
    the daemon waits for, before it writes that line."""
    return wait_until(lambda: ready_lines(lines), "the program's ready line")


def test_arguments_records_reload_off_and_the_stop(e2e, origin, receiver):
    origin.serve("/x", b"never")
    cert = os.path.join(e2e.directory, "gui.pem")
    acl = os.path.join(e2e.directory, "acl.conf")
    with open(acl, "w") as f:
        f.write("acl here dstdomain 127.0.0.1\nhttp_access deny here\n")
    palisar = e2e.start(GuiSupport="yes", GuiCertFile=cert, AclConfigFile=acl)

    ready = wait_ready(receiver)
    assert len(ready) == 1, receiver()
    assert ready[0]["opt_s"] == ":" + cert
    assert ready[0]["opt_h"] == "127.0.0.1"
    assert ready[0]["opt_C"] == palisar.conf_path
    assert "opt_r" not in ready[0]
    program = ready[0]["pid"]

    resp = palisar.request(request_bytes("GET", origin.url("/x")))
    assert resp.status == 403 and ACL_DENIED.encode() in resp.body
    records = wait_until(lambda: [l for l in receiver() if l.get("event") == 8],
                         "the access record")
    assert records[0]["f_BR"] == "9", records[0]  # block reason: access rule
    assert any(l.get("event") == 11 and l.get("f_I0") == str(palisar.proc.pid)
               for l in receiver())

    palisar.options["GuiSupport"] = "no"
    palisar.write_config()
    palisar.proc.send_signal(signal.SIGHUP)
    palisar.wait_log("^reconfigure: reconfiguration of .* successful$")
    assert palisar.log_matching("^GUI interface was shut down$", "INFO")
    assert any(l.get("status") == "stopped" for l in receiver())
    wait_until(lambda: not os.path.exists("/proc/%d" % program), "the program to end")


def test_a_url_filter_block_is_recorded(e2e, origin, receiver):
    origin.serve("/bad/x", b"never")
    db = zorbel_build(os.path.join(e2e.directory, "db"), ["127.0.0.1/bad/ 2"])
    palisar = e2e.start(GuiSupport="yes", GuiCertFile=os.path.join(e2e.directory, "c.pem"),
                        LocalFilter="1", UrlCheckDatFiles=db, BlockCategories="60")
    raw = palisar.exchange_raw(request_bytes("GET", origin.url("/bad/x")))
    assert raw.startswith(b"HTTP/1.0 403 Forbidden\r\n")
    records = wait_until(lambda: [l for l in receiver() if l.get("event") == 8],
                         "the access record")
    assert records[0]["f_BR"] == "11", records[0]  # block reason: URL filter


def test_sigterm_to_the_daemon_ends_the_program(e2e, receiver):
    cert = os.path.join(e2e.directory, "gui.pem")
    palisar = e2e.start(GuiSupport="yes", GuiCertFile=cert, GuiCertPass="pass-phrase-1")
    ready = wait_ready(receiver)
    assert ready[0]["opt_s"] == ":%s:pass-phrase-1" % cert
    program = ready[0]["pid"]
    assert palisar.stop() == 0
    assert any(l.get("status") == "stopped" for l in receiver())
    assert not os.path.exists("/proc/%d" % program)
    assert "pass-phrase-1" not in palisar.log_text()


def test_a_program_that_exits_at_once_fails_the_start(e2e):
    install_script(e2e, "exit 0\n")
    d = e2e.start_failing(GuiSupport="yes", GuiCertFile="/nonexistent/gui.pem")
    assert d.returncode == 1
    assert d.log_matching("^failed to start up GUI interface$", "WARNING")


def test_gui_support_without_a_certificate_file_does_not_start(e2e):
    d = e2e.start_failing(GuiSupport="yes")
    assert d.returncode == 1
    assert "requires a certificate file" in d.stderr()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["stop", "reload"])
def test_a_signal_while_the_program_starts_is_taken_after_the_start(e2e, receiver, sig):
    """A stop or reload request that comes while the daemon waits for the statistics
    program does not end the daemon outright (which left the program running): a stop
    ends both once the start is done, a reload is done once the daemon serves."""
    started = os.path.join(e2e.directory, "program.pid")
    go = os.path.join(e2e.directory, "go")
    # The program holds its start until the test has sent the signal; the receiver then
    # takes its lock beside it, where the daemon looks for it.
    bin_dir = os.path.join(e2e.directory, "gui", "bin")
    os.rename(os.path.join(bin_dir, "kspl_stats"), os.path.join(bin_dir, "receiver"))
    install_script(e2e, 'echo $$ > %s\nwhile [ ! -e %s ]; do sleep 0.05; done\n'
                   'exec %s/receiver "$@"\n' % (started, go, bin_dir))
    e2e.start_scanner(*e2e.scanner_args)
    cert = os.path.join(e2e.directory, "gui.pem")
    for _ in range(5):
        for path in (started, go):
            if os.path.exists(path):
                os.unlink(path)
        daemon = Palisar(e2e.directory, e2e.scanner, {"GuiSupport": "yes", "GuiCertFile": cert})
        outcome = []

        def start():
            try:
                outcome.append(daemon.start())
            except HarnessError as e:  # a daemon that ended before it was ready
                outcome.append(e)
        starting = threading.Thread(target=start)
        starting.start()
        program = int(wait_until(lambda: read_text(started).strip(), "the program's start"))
        daemon.proc.send_signal(sig)
        open(go, "w").close()
        starting.join(WAIT)
        e2e.adopt(daemon)
        # A receiver that lost its channel to a test running alongside ended that start;
        # the harness then started the daemon again, which never got the signal: stop it
        # and repeat with its log and records put aside.
        if read_text(started).strip() == str(program):
            break
        assert daemon.stop() == 0, daemon.stderr()
        e2e.adopted.remove(daemon)
        for path in (daemon.options["LogFile"], os.path.join(e2e.directory, "receiver.jsonl")):
            if os.path.exists(path):
                os.replace(path, path + ".repeated")
    if sig == signal.SIGTERM:
        assert daemon.stop() == 0
        assert not os.path.exists("/proc/%d" % program)
    else:
        assert outcome == [daemon]
        daemon.wait_log(r"^reconfigure: reconfiguration of \S+ \S+ \S+ successful$", "INFO")
        assert ready_lines(receiver)[0]["pid"] == program
        assert daemon.running


@pytest.mark.parametrize("when", ["start", "reload"])
def test_a_stop_ends_the_wait_for_a_program_that_never_takes_its_lock(e2e, receiver, when):
    """A statistics program that runs but never takes its lock holds the start or a
    reload only until a stop request: the daemon then ends the program and stops as after
    any stop, without reporting a failed start of the program."""
    pids = os.path.join(e2e.directory, "program.pids")
    served = os.path.join(e2e.directory, "served-once")
    bin_dir = os.path.join(e2e.directory, "gui", "bin")
    os.rename(os.path.join(bin_dir, "kspl_stats"), os.path.join(bin_dir, "receiver"))
    # The program serves until the test marks it served (once the daemon runs, before the
    # reload); every later start hangs without its lock. The test sets the mark, not the
    # program: a start the harness repeats (the receiver lost its channel to a test
    # running alongside) is served as well.
    install_script(e2e, 'echo $$ >> %s\nif [ -e %s ]; then exec sleep 600; fi\n'
                   'exec %s/receiver "$@"\n' % (pids, served, bin_dir))
    if when == "start":
        open(served, "w").close()

    def started():
        return read_text(pids).split()

    options = {"GuiSupport": "yes", "GuiCertFile": os.path.join(e2e.directory, "gui.pem")}
    if when == "start":
        e2e.start_scanner(*e2e.scanner_args)
        daemon = Palisar(e2e.directory, e2e.scanner, options)
        starting = threading.Thread(target=lambda: pytest.raises(HarnessError, daemon.start))
        starting.start()
        program = int(wait_until(started, "the program's start")[0])
        daemon.proc.send_signal(signal.SIGTERM)
        starting.join(WAIT)
        assert not starting.is_alive(), "kspalisar still runs %d s after SIGTERM" % WAIT
        e2e.adopt(daemon)
        assert daemon.returncode == 0, daemon.stderr()
    else:
        daemon = e2e.start(**options)
        wait_ready(receiver)
        open(served, "w").close()
        serving = len(started())
        daemon.proc.send_signal(signal.SIGHUP)
        program = int(wait_until(lambda: started()[serving:], "the program's start at the "
                                 "reload")[0])
        daemon._collect_children()
        daemon.proc.send_signal(signal.SIGTERM)
        assert daemon.proc.wait(WAIT) == 0, daemon.stderr()
    assert "aborted" not in daemon.stderr()
    assert not daemon.log_matching("^failed to start up GUI interface$")
    wait_until(lambda: not os.path.exists("/proc/%d" % program), "the program to end")
