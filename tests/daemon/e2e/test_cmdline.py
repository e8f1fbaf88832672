# Command line, start-up and stop of kspalisar, driven through the real program: options and
# their messages, configuration dumps, the status probe, languages, start-up failures in the
# foreground and detached, a foreground run stopped by SIGTERM, and reloads on SIGHUP. Every
# scenario with a directory ends with the harness's sweep; daemons run in the foreground are
# handed to it.
import os
import re
import signal
import socket
import subprocess

import pytest

from harness import (SANITIZER_MARKS, ConfiguredPalisar, HarnessError, clean_environment,
                     free_port, process_gone, read_text, wait_until)

KSPALISAR = os.environ["KSPALISAR"]

USAGE = ("Usage: kspalisar [-N] [-C <config-file>] [-D <level>] [--version] [--filter-version] "
         "[--status] [--dump-config] [--help]")
# Upper bound of every wait for the daemon; the tests never depend on how fast it is.
WAIT_LIMIT = 60


def assert_clean(text):
    assert not SANITIZER_MARKS.search(text), text


environment = clean_environment


def run(args, lang="C", cwd=None, env=None):
    proc = subprocess.run([KSPALISAR] + args, capture_output=True, text=True, cwd=cwd,
                          env=env or environment(lang), timeout=WAIT_LIMIT + 30)
    assert_clean(proc.stderr)
    return proc


def run_detached(args, workdir, lang="C"):
    """Runs a start that detaches; its streams go to files, since the daemon keeps them."""
    out_path = os.path.join(workdir, "parent.out")
    err_path = os.path.join(workdir, "parent.err")
    with open(out_path, "w") as out, open(err_path, "w") as err:
        rc = subprocess.run([KSPALISAR] + args, stdout=out, stderr=err, cwd=workdir,
                            env=environment(lang), timeout=WAIT_LIMIT + 30).returncode
    with open(out_path) as f_out, open(err_path) as f_err:
        return rc, f_out.read(), f_err.read()


def write_file(workdir, name, text):
    path = os.path.join(workdir, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def lines(text):
    return [l for l in text.split("\n") if l != ""]


read = read_text


def wait_for(predicate, what):
    try:
        wait_until(predicate, what, limit=WAIT_LIMIT)
    except HarnessError as e:
        pytest.fail(str(e))


@pytest.fixture
def workdir(e2e):
    """The scenario's private directory; the sweep checks what was started in it."""
    return e2e.directory


@pytest.fixture
def scanner(e2e):
    """The socket of the scenario's stand-in scanning service."""
    return e2e.start_scanner().socket_path


def write_config(workdir, port, scanner_path, extra=(), tmpdir=None):
    text = [
        "HTTPPort %s" % port,
        "ScannerListenAddress %s" % scanner_path,
        "TemporaryDir %s/" % (tmpdir or workdir + "/bodies"),
        "CacheDir %s/cache" % workdir,
        "LogFile %s/kspalisar.log" % workdir,
        "LogLevel 7",
        "User %d" % os.getuid(),
        "Group %d" % os.getgid(),
        "ScannerPoolSize 1",
    ]
    text.extend(extra)
    path = os.path.join(workdir, "kspalisar.conf")
    with open(path, "w") as f:
        f.write("\n".join(text) + "\n")
    return path


def log_path(workdir):
    return os.path.join(workdir, "kspalisar.log")


def listening_socket(host="127.0.0.1"):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 0))
    s.listen()
    return s


# ---- informational options ----

@pytest.mark.parametrize("option", ["-V", "--version"])
def test_version_prints_product_lines(option):
    proc = run([option])
    assert proc.returncode == 0
    out = lines(proc.stdout)
    assert len(out) == 3
    assert out[0].startswith("operating system: Linux")
    assert out[1:] == ["product:          Ormak Palisar", "product version:  3.2.0.34"]
    assert proc.stderr == ""


def test_version_wins_over_status_without_reading_config(workdir):
    # The file does not exist: -V ends before the configuration is read.
    for args in (["-V", "--status", "-C", workdir + "/none"],
                 ["--status", "-V", "-C", workdir + "/none"]):
        proc = run(args)
        assert proc.returncode == 0
        assert "product:          Ormak Palisar" in proc.stdout
        assert "Status:" not in proc.stdout
        assert proc.stderr == ""


def test_help_prints_options_with_default_config():
    proc = run(["--help"])
    assert proc.returncode == 0
    out = lines(proc.stdout)
    assert out[0] == "Usage is: kspalisar [OPTION] ..."
    assert out[1] == "Available options:"
    assert ("  -C                      Specifies an alternate config file "
            "(default: /etc/ormak/kspalisar.conf)") in out
    # the levels the parser takes (one digit; above 3 counts as 3)
    assert "  -D <level>              Sets the debug level (0-9)" in out
    assert "  --help                  Shows this message" in out
    assert proc.stderr == ""


def test_question_mark_prints_usage():
    proc = run(["-?"])
    assert proc.returncode == 1
    assert lines(proc.stderr) == [USAGE]
    assert proc.stdout == ""


@pytest.mark.parametrize("args,message", [
    (["-x"], "Unrecognized option '-x'"),
    (["-Nx"], "Unrecognized option '-x'"),
    (["--stat"], "Unrecognized option '--stat'"),
    (["--dump"], "Unrecognized option '--dump'"),
    (["--bogus=1"], "Unrecognized option '--bogus=1'"),
    (["--status=1"], "Option '--status' doesn't allow an argument"),
    (["foo"], "Given argument 'foo' is not an option"),
    (["-"], "Given argument '-' is not an option"),
    (["-C"], "Option '-C' requires an argument"),
    (["-d", "12"], "Option '-d' only accepts values between 0 and 9"),
    (["-dx"], "Option '-d' only accepts values between 0 and 9"),
    (["-D", "a"], "Option '-D' only accepts values between 0 and 9"),
    (["-d", "-N"], "Option '-d' only accepts values between 0 and 9"),
])
def test_bad_option_prints_message_and_usage(args, message):
    proc = run(args)
    assert proc.returncode == 1
    assert lines(proc.stderr) == [message, USAGE]
    assert proc.stdout == ""


def test_arguments_after_double_dash_are_ignored():
    proc = run(["-V", "--", "foo", "-x"])
    assert proc.returncode == 0
    assert proc.stderr == ""


def test_missing_config_file_aborts(workdir):
    missing = os.path.join(workdir, "missing.conf")
    proc = run(["-N", "-C", missing])
    assert proc.returncode == 1
    err = lines(proc.stderr)
    assert "ERROR: could not load config file %s" % missing in err
    # Beside the catalogue's "Read error", the failing call, the path and the system's reason.
    i = err.index("Read error in file %s." % missing)
    assert err[i + 1] == 'open() "%s" failed (2: No such file or directory)' % missing
    assert err[-1] == "Ormak Palisar aborted abnormally!"
    assert proc.stdout == ""


@pytest.mark.parametrize("body,messages", [
    ("MaxConnections 50\nFooBar 1\n", ["Option FooBar is unknown.", "Error at line 2 in {path}."]),
    ("MaxConnections 99999\n", ["Accepted values are numbers between 0 and 15000.",
                                "Validation failed for option MaxConnections with value '99999'."]),
    ("TemporaryDir relative/dir\n", []),
    # A zero byte would cut the value there: the file would load with "/tmp/a".
    ("LogLevel 7\nLogFile /tmp/a\0b\n",
     ["Line holds a zero byte, which no option name or value can contain.",
      "Error at line 2 in {path}."]),
])
def test_bad_config_file_aborts_abnormally(workdir, body, messages):
    path = write_file(workdir, "bad.conf", body)
    proc = run(["--status", "-C", path])
    assert proc.returncode == 1
    err = lines(proc.stderr)
    for m in messages:
        assert m.format(path=path) in err
    assert err[-2:] == ["ERROR: could not load config file %s" % path,
                        "Ormak Palisar aborted abnormally!"]
    assert "Status:" not in proc.stdout


def test_dump_config_marks_defaults_and_keeps_order(workdir):
    path = write_file(workdir, "dump.conf",
                      "LogLevel 7\nMaxConnections 50\nAllowedHttpConnectPorts 443\n")
    proc = run(["--dump-config", "-C", path])
    assert proc.returncode == 0, proc.stderr
    out = lines(proc.stdout)
    defaults = [l for l in out if l.startswith("# ")]
    own = [l for l in out if not l.startswith("# ")]
    # Options set in the file come last, in the file's order, without "# ".
    assert own == ["LogLevel 7", "MaxConnections 50", "AllowedHttpConnectPorts 443"]
    assert out[-3:] == own
    for line in ("# ClientTimeout 1m", "# ArchiveMaxSize 2G", "# TemporaryDir /var/tmp/",
                 "# ScannerListenAddress /var/run/kspalisar/scanner"):
        assert line in defaults
    assert not any(l.startswith("# MaxConnections ") for l in out)
    assert not any(l.startswith("# AllowedHttpConnectPorts ") for l in out)
    order = [defaults.index(l) for l in ("# ArchiveMaxSize 2G", "# CacheDir /var/cache/palisar",
                                          "# ClientTimeout 1m", "# TemporaryDir /var/tmp/",
                                          "# WorkerPoolSize 0")]
    assert order == sorted(order)
    # The dump neither opens the log nor reads anything else.
    assert proc.stderr == ""


def test_dump_config_shows_defaults_of_unset_options(workdir):
    path = write_file(workdir, "dump.conf", "LogLevel 7\n")
    proc = run(["--dump-config", "-C", path])
    assert proc.returncode == 0
    out = lines(proc.stdout)
    assert "# MaxConnections 1024" in out
    assert '# AllowedHttpConnectPorts "443, 563"' in out


# A configuration path longer than 255 characters is used whole: cut, it named another
# file (here a sibling whose name is the cut one), which was loaded in its place.
def test_a_long_configuration_path_names_that_file(workdir):
    name = "kspalisar.conf"
    room = 255 - len(workdir) - 3 - len(name)
    directory = os.path.join(workdir, "d" * (room // 2), "e" * (room - room // 2))
    os.makedirs(directory)
    cut = os.path.join(directory, name)
    assert len(cut) == 255
    write_file(directory, name, "MaxConnections 11\n")
    path = write_file(directory, name + ".new", "MaxConnections 22\n")
    proc = run(["--dump-config", "-C", path])
    assert proc.returncode == 0, proc.stderr
    out = lines(proc.stdout)
    assert "MaxConnections 22" in out and "MaxConnections 11" not in out, out


def test_dump_config_of_bad_file_aborts(workdir):
    path = write_file(workdir, "bad.conf", "FooBar 1\n")
    proc = run(["--dump-config", "-C", path])
    assert proc.returncode == 1
    assert lines(proc.stderr)[-1] == "Ormak Palisar aborted abnormally!"
    assert "# ClientTimeout" not in proc.stdout


# ---- status probe and languages ----

def test_status_reports_bound_ports(workdir):
    held = listening_socket()
    try:
        port = held.getsockname()[1]
        conf = write_config(workdir, "127.0.0.1:%d" % port, workdir + "/none.sock")
        proc = run(["--status", "-C", conf])
        assert proc.returncode == 0, proc.stderr
        assert lines(proc.stdout) == ["Status: all listening ports were bound"]
        # An empty host is probed on 127.0.0.1.
        conf = write_config(workdir, "%d" % port, workdir + "/none.sock")
        proc = run(["--status", "-C", conf])
        assert proc.returncode == 0, proc.stderr
        assert lines(proc.stdout) == ["Status: all listening ports were bound"]
    finally:
        held.close()


def test_status_reports_missing_listener(workdir):
    held = listening_socket()
    port = free_port()
    try:
        # HTTP answers, ICAP does not: not all bound.
        conf = write_config(workdir, "127.0.0.1:%d" % held.getsockname()[1], workdir + "/none.sock",
                            extra=["ICAPPort 127.0.0.1:%d" % port])
        proc = run(["--status", "-C", conf])
        assert proc.returncode == 1
        assert lines(proc.stdout) == ["Status: not all listening ports were bound"]
    finally:
        held.close()


@pytest.mark.parametrize("lang,status_text,unknown_text", [
    ("de_DE.UTF-8", "Status: nicht alle Listen-Ports wurden gebunden", "Unbekannte Option '-x'"),
    ("de", "Status: nicht alle Listen-Ports wurden gebunden", "Unbekannte Option '-x'"),
    ("C", "Status: not all listening ports were bound", "Unrecognized option '-x'"),
    ("en_US.UTF-8", "Status: not all listening ports were bound", "Unrecognized option '-x'"),
])
def test_console_language_follows_locale(workdir, lang, status_text, unknown_text):
    conf = write_config(workdir, "127.0.0.1:%d" % free_port(), workdir + "/none.sock")
    proc = run(["--status", "-C", conf], lang=lang)
    assert proc.returncode == 1
    assert lines(proc.stdout) == [status_text]
    proc = run(["-x"], lang=lang)
    assert proc.returncode == 1
    assert lines(proc.stderr)[0] == unknown_text


def test_lc_all_wins_over_lang(workdir):
    proc = run(["-x"], env=environment("C", LC_ALL="de_DE.UTF-8"))
    assert lines(proc.stderr)[0] == "Unbekannte Option '-x'"


# ---- scanner versions ----

def test_filter_version_prints_scanner_versions(e2e, workdir):
    script = write_file(workdir, "script", "get MORVEX\n  send 100 MORVEX:2.1.0\nend\n")
    standin = e2e.start_scanner("--script", script)
    # The local filter (on by default) has no database here; it would fail the query.
    conf = write_config(workdir, "127.0.0.1:%d" % free_port(), standin.socket_path,
                        extra=["LocalFilter 0"])
    proc = run(["--filter-version", "-C", conf])
    assert proc.returncode == 0, proc.stderr
    assert lines(proc.stdout) == [
        "Ormak Engine Version:     8.3.64.2",
        "VDF Version:              8.19.3.114",
        "MORVEX Version:           2.1.0",
    ]


def test_filter_version_without_scanner_fails(workdir):
    conf = write_config(workdir, "127.0.0.1:%d" % free_port(), workdir + "/none.sock")
    proc = run(["--filter-version", "-C", conf])
    assert proc.returncode == 1
    out = lines(proc.stdout)
    assert len(out) == 1 and out[0].startswith("unable to open connection to morvex daemon (")


# ---- start-up failures ----

@pytest.mark.parametrize("with_host", [True, False])
def test_port_in_use_fails_in_foreground(workdir, scanner, with_host):
    held = listening_socket("127.0.0.1" if with_host else "0.0.0.0")
    try:
        port = held.getsockname()[1]
        setting = "127.0.0.1:%d" % port if with_host else "%d" % port
        conf = write_config(workdir, setting, scanner)
        proc = run(["-N", "-C", conf], cwd=workdir)
        assert proc.returncode == 1
        bind_text = ("ERROR: binding address 127.0.0.1:%d to socket" % port if with_host
                     else "ERROR: binding port %d to socket" % port)
        assert lines(proc.stderr) == [
            bind_text,
            "(maybe Ormak Palisar is already running)",
            "ERROR: not all listen ports could be bound - see log file",
            "Ormak Palisar aborted!",
        ]
    finally:
        held.close()


def test_missing_scanner_fails_in_foreground(workdir):
    missing = os.path.join(workdir, "no-scanner.sock")
    conf = write_config(workdir, "127.0.0.1:%d" % free_port(), missing)
    proc = run(["-N", "-C", conf], cwd=workdir)
    assert proc.returncode == 1
    assert lines(proc.stderr) == [
        "ERROR: unable to open connection to MORVEX daemon",
        "Ormak Palisar aborted!",
    ]
    log = read(log_path(workdir))
    assert ("Connection to morvex daemon failed, please check if morvex is started and you "
            "have access permissions for %s" % missing) in log
    assert 'connect() "%s" failed (2: No such file or directory)' % missing in log
    assert "ready to accept connections" not in log


def test_unknown_user_names_user_and_group(workdir, scanner):
    conf = write_config(workdir, "127.0.0.1:%d" % free_port(), scanner,
                        extra=["User no-such-user-here"])
    proc = run(["-N", "-C", conf], cwd=workdir)
    assert proc.returncode == 1
    assert "ERROR: failed to switch user" in lines(proc.stderr)
    log = read(log_path(workdir))
    assert "could not find uid for user no-such-user-here" in log
    assert ('could not run as user "no-such-user-here", group "%d" (check User and Group in the '
            'configuration)' % os.getgid()) in log


def test_detached_start_that_fails_exits_1(workdir, scanner):
    held = listening_socket()
    try:
        port = held.getsockname()[1]
        conf = write_config(workdir, "127.0.0.1:%d" % port, scanner)
        rc, out, err = run_detached(["-C", conf], workdir)
        # The parent relays the daemon's report and fails, though detaching worked.
        assert rc == 1
        assert "ERROR: binding address 127.0.0.1:%d to socket" % port in lines(err)
        assert "(maybe Ormak Palisar is already running)" in lines(err)
        assert_clean(err)
    finally:
        held.close()


def test_detached_start_without_scanner_exits_1(workdir):
    conf = write_config(workdir, "127.0.0.1:%d" % free_port(), workdir + "/none.sock")
    rc, out, err = run_detached(["-C", conf], workdir)
    assert rc == 1
    assert "ERROR: unable to open connection to MORVEX daemon" in lines(err)
    assert_clean(err)


def test_symlinked_log_file_is_not_followed(workdir):
    target = write_file(workdir, "elsewhere.txt", "keep\n")
    os.symlink(target, log_path(workdir))
    held = listening_socket()
    try:
        conf = write_config(workdir, "127.0.0.1:%d" % held.getsockname()[1], workdir + "/none.sock")
        proc = run(["--status", "-C", conf])
        assert proc.returncode == 1
        assert lines(proc.stderr)[-1] == "Ormak Palisar aborted abnormally!"
        assert read(target) == "keep\n"
    finally:
        held.close()


def test_debug_mode_removes_old_traces_without_a_shell(workdir, scanner):
    traces = os.path.join(workdir, "tmp")
    os.makedirs(traces)
    for name in ("debug_1.log", "debug;touch pwned", "keep.log"):
        with open(os.path.join(traces, name), "w") as f:
            f.write("old\n")
    held = listening_socket()
    try:
        conf = write_config(workdir, "127.0.0.1:%d" % held.getsockname()[1], scanner)
        # No program can be found: the removal must not run one.
        env = environment("C", PATH="/nonexistent")
        proc = run(["-N", "-d", "1", "-C", conf], cwd=workdir, env=env)
        assert proc.returncode == 1
    finally:
        held.close()
    left = sorted(os.listdir(traces))
    assert "keep.log" in left
    assert "debug_1.log" not in left and "debug;touch pwned" not in left
    assert not os.path.exists(os.path.join(workdir, "pwned"))
    # The new run's own trace starts afresh.
    assert any(n.startswith("debug_") and n.endswith(".log") for n in left)


# ---- running and stopping ----

def stop_and_wait(daemon):
    """Stops the daemon with SIGTERM; returns its exit status, standard output and error."""
    rc = daemon.stop()
    err = daemon.stderr()
    assert_clean(err)
    return rc, daemon.stdout(), err


def start_foreground(e2e, conf, workdir, temp_dir):
    """kspalisar -N on conf, once its log says it is ready or it has ended; the sweep
    checks it when the scenario ends."""
    return e2e.adopt(ConfiguredPalisar(workdir, conf, log_path(workdir), temp_dir).start())


def wait_for_log(workdir, text, what):
    wait_for(lambda: text in read(log_path(workdir)), what)


def test_foreground_run_reports_ready_and_stops_on_sigterm(e2e, workdir, scanner):
    port = free_port()
    conf = write_config(workdir, "127.0.0.1:%d" % port, scanner,
                        tmpdir=workdir + "/made-by-run")
    daemon = start_foreground(e2e, conf, workdir, workdir + "/made-by-run/")
    idle = None
    try:
        assert daemon.running, daemon.stderr()
        # The run made the temporary directory and a client can connect.
        assert os.path.isdir(os.path.join(workdir, "made-by-run"))
        idle = socket.create_connection(("127.0.0.1", port), timeout=WAIT_LIMIT)
        status = run(["--status", "-C", conf])
        assert status.returncode == 0
        assert lines(status.stdout) == ["Status: all listening ports were bound"]
    finally:
        # A client that stays connected does not keep the daemon from stopping.
        rc, out, err = stop_and_wait(daemon)
        if idle is not None:
            idle.close()
    assert rc == 0, err
    assert lines(out) == [
        "Temporary directory is %s/made-by-run/" % workdir,
        "Cache directory is %s/cache" % workdir,
        "listening on 127.0.0.1:%d" % port,
    ]
    assert err == ""
    log = read(log_path(workdir))
    for text in ("--- Ormak Palisar, version 3.2.0.34 started ---",
                 "engine version: 8.3.64.2, vdf version: 8.19.3.114",
                 "listening on 127.0.0.1:%d" % port,
                 "signal received: shutting down Ormak Palisar ...",
                 "--- Ormak Palisar, version 3.2.0.34 finished ---"):
        assert text in log
    assert log.index("ready to accept connections ...") < log.index("signal received: shutting down")
    assert log.rstrip("\n").endswith("--- Ormak Palisar, version 3.2.0.34 finished ---")
    assert "KSPL: ERROR" not in log
    # The directory this run made, still empty, is removed at the stop.
    assert not os.path.exists(os.path.join(workdir, "made-by-run"))


def test_reload_applies_new_file_and_keeps_old_on_error(e2e, workdir, scanner):
    port = free_port()
    conf = write_config(workdir, "127.0.0.1:%d" % port, scanner)
    daemon = start_foreground(e2e, conf, workdir, workdir + "/bodies/")
    # The reload of a file that cannot be loaded reports the file's error and its own.
    for text in (r"^Option FooBar is unknown\.$", r"^Error at line \d+ in ",
                 r"reconfigure: could not load config file "):
        e2e.expect_error(text)
    try:
        assert daemon.running, daemon.stderr()
        # A second listener appears; the HTTP one stays.
        icap = free_port()
        write_config(workdir, "127.0.0.1:%d" % port, scanner,
                     extra=["ICAPPort 127.0.0.1:%d" % icap, "LogFile %s/other.log" % workdir,
                            "DebugLevel 6"])
        daemon.proc.send_signal(signal.SIGHUP)
        wait_for_log(workdir, "reconfiguration of Ormak Palisar 3.2.0.34 successful",
                     "first reload")
        log = read(log_path(workdir))
        assert "Could not change LogFile during reconfigure, using previous LogFile %s" \
            % log_path(workdir) in log
        assert "listening on 127.0.0.1:%d" % icap in log
        assert "listen socket on 127.0.0.1:%d closed" % port not in log
        with socket.create_connection(("127.0.0.1", icap), timeout=WAIT_LIMIT):
            pass
        # A file that cannot be loaded leaves the running configuration in force.
        with open(conf, "a") as f:
            f.write("FooBar 1\n")
        daemon.proc.send_signal(signal.SIGHUP)
        wait_for_log(workdir, "reconfigure: could not load config file", "failed reload")
        assert daemon.running
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT_LIMIT):
            pass
    finally:
        rc, out, err = stop_and_wait(daemon)
    assert rc == 0
    assert "ERROR: reconfigure: could not load config file %s" % conf in lines(err)
    assert not os.path.exists(os.path.join(workdir, "other.log"))
    assert read(log_path(workdir)).count("finished ---") == 1


def daemon_pid_from_log(workdir):
    m = re.search(r"kspalisar\[(\d+)\]: KSPL: INFO ready to accept connections",
                  read(log_path(workdir)))
    return int(m.group(1)) if m else None


def test_detached_start_exits_0_when_ready(workdir, scanner):
    port = free_port()
    conf = write_config(workdir, "127.0.0.1:%d" % port, scanner)
    rc, out, err = run_detached(["-C", conf], workdir)
    pid = daemon_pid_from_log(workdir)
    try:
        assert rc == 0, err
        assert pid is not None and pid != os.getpid()
        assert not process_gone(pid)
        status = run(["--status", "-C", conf])
        assert lines(status.stdout) == ["Status: all listening ports were bound"]
    finally:
        if pid is not None and not process_gone(pid):
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: process_gone(pid), "detached daemon to end")
    log = read(log_path(workdir))
    assert "--- Ormak Palisar, version 3.2.0.34 finished ---" in log
    assert "KSPL: ERROR" not in log
    # No body file is left; the directory the run made is gone again.
    assert not os.path.exists(os.path.join(workdir, "bodies"))
    assert_clean(read(os.path.join(workdir, "parent.err")))


@pytest.mark.parametrize("lost", ["HTTPPort", "ICAPPort"])
def test_harness_start_moves_to_another_port_when_its_port_was_taken(e2e, monkeypatch, lost):
    # A port picked free can be taken by another program before the daemon binds it; the
    # scenario must then run on another port rather than fail.
    import harness
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    # start() picks the HTTP port first, then the ICAP port; None: a really free one.
    plan = [taken.getsockname()[1]] if lost == "HTTPPort" else [None, taken.getsockname()[1]]
    picks = iter(plan)
    real = harness.free_port

    def free_port_once_taken():
        return next(picks, None) or real()
    monkeypatch.setattr(harness, "free_port", free_port_once_taken)
    with taken:
        palisar = e2e.start(ICAPPort="free")
        assert taken.getsockname()[1] not in (palisar.port, palisar.icap_port)
        assert os.path.exists(palisar.options["LogFile"] + ".port-taken")


# What a start that lost its port leaves: the bind fails, or (when the other socket also
# allows address reuse and listens first) the listen does.
PORT_LOSSES = [
    ("ERROR: binding address 127.0.0.1:36863 to socket\n",
     'KSPL: ERROR binding address 127.0.0.1:36863 to socket (98 "Address already in use")', True),
    ("ERROR: listening on 127.0.0.1:36863\nERROR: not all ports are listening - see log file\n"
     "Ormak Palisar aborted!\n",
     'KSPL: ERROR failed to listen for connections on fd 3 (98 "Address already in use")', True),
    ("ERROR: listening on 127.0.0.1:36863\n",
     'KSPL: ERROR failed to listen for connections on fd 3 (13 "Permission denied")', False),
    ("ERROR: the scanning service is not reachable\n", "", False),
]


@pytest.mark.parametrize("err,log,lost", PORT_LOSSES, ids=["bind", "listen", "other-error",
                                                           "no-port-message"])
def test_harness_tells_a_lost_port_from_other_start_failures(tmp_path, err, log, lost):
    import harness
    d = harness.Palisar(str(tmp_path), None)
    d.options = {"LogFile": str(tmp_path / "kspalisar.log")}
    (tmp_path / "kspalisar.err").write_text(err)
    (tmp_path / "kspalisar.log").write_text(log + "\n")
    assert d._lost_its_port() is lost
