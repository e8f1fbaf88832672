# libuxpls running the product through the test host in the sandbox: versions of the
# product programs, the log file list and the local configuration watch (the stand-ins
# and helpers: test_runtime.py).
import hashlib
import os
import stat

import pytest

from test_runtime import FAILED_LOG, NAME, PRODUCT, STATE, calls, events, install, write


def test_versions_from_the_product_programs(scenario):
    install(scenario, PRODUCT + "morvex", out="engine version: 8.2.4.34\nproduct version:\n"
            "vdf version: 8.19.1.2\n")
    install(scenario, PRODUCT + "kspalisar.bin", out="product version: 3.1.0.14\n")
    run = scenario.host("factory", "version-info", "product-version", "start", "version-info",
                        "stop:0")
    rows = run.ops("version-info")[0]["result"]
    assert [(r["moduleName"], r["version"]) for r in rows] == [
        ("QVB Plugin", "3.01.00.013"), ("Pattern definition file", "8.19.01.002"),
        ("Scanner Engine", "8.02.04.034"), ("Scanner Packlib", ""), ("Scanner Morvex", ""),
        (NAME, "3.01.00.014")]
    assert all(r["productId"] == 111 and r["productName"] == NAME for r in rows)
    assert run.op("product-version")["result"]["version"] == "3.01.00.014"
    assert calls(scenario, PRODUCT + "kspalisar.bin") == [["--version", "LC_MESSAGES=ANSI"]]
    assert calls(scenario, PRODUCT + "morvex") == [["--version", "LC_MESSAGES="]]
    versions = [e for e in events(run) if e["type"] in (1006, 1017)]
    assert [(e["type"], e["message"], e["messageId"], e["attribute"]) for e in versions] == [
        (1006, "Versions: %1.", 1006, 7), (1017, "Engine version: %1. VDF Version: %2.", 17, 7)]
    assert versions[0]["arg2"] == "3.01.00.014"
    assert (versions[1]["arg1"], versions[1]["arg2"]) == ("8.02.04.034", "8.19.01.002")


def test_versions_follow_a_change_within_the_same_second(scenario):
    """The programs run again when the product directory changed since the last run, also
    when the change falls into the same second (an update putting its files in place while
    a query runs): the daemon's new version is reported, not the one read before."""
    install(scenario, PRODUCT + "morvex", out="engine version: 8.2.4.34\n")
    install(scenario, PRODUCT + "kspalisar.bin", out="product version: 3.1.0.14\n")
    signal, done = (os.path.join(scenario.dir, n) for n in ("go", "changed"))
    # Before the first query the directory's time is one nanosecond count of a second; the
    # helper changes the daemon's answer and gives the directory another count of that second.
    setup = """touch -m -d @1700000000.000000100 %s
        ( n=0; until [ -e %s ] || [ $n -ge 1200 ]; do sleep 0.05; n=$((n+1)); done
          printf "product version: 3.1.0.15\\n" > %skspalisar.bin.out
          touch -m -d @1700000000.000000200 %s
          echo changed > %s ) & helper=$!""" % (PRODUCT, signal, PRODUCT, PRODUCT, done)
    run = scenario.host("factory", "version-info", "append-file:%s:go" % signal,
                        "wait-file:60:%s:changed" % done, "version-info", setup=setup,
                        teardown="wait $helper")
    assert run.op("wait-file")["found"]
    versions = [{r["moduleName"]: r["version"] for r in line["result"]}[NAME]
                for line in run.ops("version-info")]
    assert versions == ["3.01.00.014", "3.01.00.015"]
    assert len(calls(scenario, PRODUCT + "kspalisar.bin")) == 2


def test_a_hanging_version_program_is_ended(scenario):
    install(scenario, PRODUCT + "morvex", out="engine version: 8.2.4.34\n", sleep="300\n")
    install(scenario, PRODUCT + "kspalisar.bin", out="product version: 3.1.0.14\n")
    run = scenario.host("factory", "version-info", timeout=100)
    rows = {r["moduleName"]: r["version"] for r in run.op("version-info")["result"]}
    assert rows["Scanner Engine"] == ""
    assert rows[NAME] == "3.01.00.014"


@pytest.mark.parametrize("daemon_line, update_size, listed", [
    ("LogFile /var/log/palisar.log", 0, []),
    # the daemon's reading of a quoted value, as the writer quotes a text that needs it
    ('LogFile "/var/log/palisar.log" ', 0, []),
    # of repeated lines the one the daemon uses, its last
    ("LogFile /var/log/gone.log\n# LogFile /var/log/update.log\nlogfile /var/log/palisar.log",
     0, []),
    # a size past what the record's int holds is reported as its largest value
    ("LogFile /var/log/palisar.log", 5 << 30, [(NAME + " Updater", "/var/log/update.log",
                                                 2**31 - 1)]),
    ("LogFile /var/log/palisar.log", (4 << 30) + 1, [(NAME + " Updater",
                                                      "/var/log/update.log", 2**31 - 1)]),
])
def test_log_file_list(scenario, daemon_line, update_size, listed):
    write(scenario, "/etc/ormak/kspalisar.conf", daemon_line + "\n")
    write(scenario, "/etc/ormak/ksupdate-palisar.conf", "log /var/log/update.log\n")
    write(scenario, "/var/log/palisar.log", "x")
    write(scenario, "/var/log/update.log", "")
    os.truncate(scenario.upper("/var/log/update.log"), update_size)
    files = scenario.host("factory", "log-files").op("log-files")["result"]
    assert [(f["name"], f["path"], f["size"]) for f in files] == [
        (NAME, "/var/log/palisar.log", 1)] + listed
    assert files[0]["date"] > 0


def test_log_file_list_holds_only_regular_files(scenario):
    """Log paths naming a named pipe or a directory are left out of the list, and the pipe,
    which no process writes, does not hang the call."""
    write(scenario, "/etc/ormak/kspalisar.conf", "LogFile /var/log/palisar.pipe\n")
    write(scenario, "/etc/ormak/ksupdate-palisar.conf", "log /var/log/update.d\n")
    os.makedirs(scenario.upper("/var/log/update.d/old"))
    os.mkfifo(scenario.upper("/var/log/palisar.pipe"))
    os.makedirs(scenario.upper(FAILED_LOG + "/old"))
    run = scenario.host("factory", "log-files", timeout=60)
    assert run.op("log-files")["result"] == []


# Product files that are no plain files of a sensible size: a named pipe that no process
# writes (an open of it waits for a writer), and a file of one huge line. The queries, the
# watch, the plug-in's stop and a configuration call all return, reading no more of a file
# than they need. Each row: the file, what stands there, setConfig's error (a state file
# that is not the plug-in's takes no digest).
HUGE = 64 << 20


@pytest.mark.parametrize("path, kind, config_error", [
    ("/etc/ormak/kspalisar.conf", "pipe", None),
    ("/etc/ormak/ksupdate-palisar.conf", "pipe", None),
    (STATE, "pipe", "cannot write file " + STATE),
    ("/etc/ormak/kspalisar.conf", "huge line", None),
    (STATE, "huge line", "cannot write file " + STATE),
])
def test_odd_product_files_hold_no_call(scenario, path, kind, config_error):
    target = scenario.upper(path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if kind == "pipe":
        os.mkfifo(target)
    else:
        with open(target, "wb") as f:
            f.write(b"LogFile /var/log/palisar.log " + b"x" * HUGE)
    run = scenario.host("max-rss", "factory", "log-files", "product-status", "module-status",
                        "start", "wait-config:30", "stop:0", "set-config:net:maxconnections=10",
                        "log-files", "max-rss", timeout=90)
    assert [op["op"] for op in run.lines if "op" in op][-1] == "max-rss"
    first, last = run.ops("max-rss")
    assert last["kib"] - first["kib"] < (HUGE >> 10) // 2
    result = run.op("set-config")
    if config_error:
        assert result["exception"]["what"] == config_error
    else:
        assert result.get("returned"), result
        assert stat.S_ISREG(os.lstat(target).st_mode)
        # A pipe holds no edits to keep.
        assert os.path.exists(target + ".orig") is (kind != "pipe")


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def test_local_change_watch_waits_for_a_writer_in_another_process(scenario):
    """A writer in another process (a second host, a command-line tool) holds the writer lock
    from replacing the files until their digests are stored: the watch reports nothing while
    it holds the lock, and checks again once it is free, where it finds the scanner's file
    changed without a new digest."""
    files = {"kspalisar.conf": "LogLevel 3\n", "kspalisar-scanner.conf": "a 1\n",
             "ksupdate-palisar.conf": "b 2\n"}
    keys = {"kspalisar.conf": "conf_palis_md5", "kspalisar-scanner.conf": "conf_morvex3_md5",
            "ksupdate-palisar.conf": "conf_ksupdate_md5"}
    write(scenario, STATE, "".join("%s %s\n" % (keys[n], md5(t)) for n, t in files.items()))
    for name, text in files.items():
        write(scenario, "/etc/ormak/" + name, text)
    # Under the lock: the daemon's file replaced, its digest stored only after the release
    # signal; the scanner's file edited without a new digest.
    holds, release = (os.path.join(scenario.dir, n) for n in ("writer-holds", "writer-release"))
    writer = """
        printf "LogLevel 5\\n" > /etc/ormak/kspalisar.conf
        printf "a 1\\nedited 1\\n" > /etc/ormak/kspalisar-scanner.conf
        touch %s
        until [ -e %s ]; do sleep 0.05; done
        sed -i "s/^conf_palis_md5 .*/conf_palis_md5 %s/" %s
    """ % (holds, release, md5("LogLevel 5\n"), STATE)
    setup = ("flock /etc/ormak/.kspalisar-conf.lock sh -c '%s' & writer=$!\n"
             "until [ -e %s ]; do sleep 0.05; done" % (writer, holds))
    run = scenario.host("factory", "start", "wait-config:4", "append-file:%s:" % release,
                        "wait-config:10", "stop:0", setup=setup, teardown="wait $writer")
    first, second = run.ops("wait-config")
    assert first["received"] is False
    assert second["received"] is True
    assert run.notices("config") == [{"productId": 111, "changed": True}]


@pytest.mark.parametrize("allow, reported", [(None, True), ("0", True), ("1", False)])
def test_local_configuration_edit_is_reported(scenario, allow, reported):
    files = {"kspalisar.conf": "LogLevel 3\n", "kspalisar-scanner.conf": "a 1\n",
             "ksupdate-palisar.conf": "b 2\n"}
    keys = {"kspalisar.conf": "conf_palis_md5", "kspalisar-scanner.conf": "conf_morvex3_md5",
            "ksupdate-palisar.conf": "conf_ksupdate_md5"}
    state = "".join("%s %s\n" % (keys[n], md5(t)) for n, t in files.items())
    if allow is not None:
        state += "allowLocalConfigChanges %s\n" % allow
    write(scenario, STATE, state)
    for name, text in files.items():
        write(scenario, "/etc/ormak/" + name, text + ("LogLevel 5\n" if name == "kspalisar.conf" else ""))
    run = scenario.host("factory", "start", "wait-config:5", "stop:0")
    assert run.op("wait-config")["received"] is reported
    assert run.notices("config") == ([{"productId": 111, "changed": True}] if reported else [])
    with open(scenario.upper(STATE)) as f:
        assert "allowLocalConfigChanges %s\n" % (allow or "0") in f.read()


@pytest.mark.parametrize("state_is_directory", [True, False])
def test_watch_reports_a_state_file_that_takes_no_key(scenario, state_is_directory):
    # A directory in place of the state file: the watch cannot store the missing
    # allowLocalConfigChanges key, says so once, and still checks the files. A missing
    # state file takes the key, and nothing is said.
    if state_is_directory:
        os.makedirs(os.path.join(scenario.upper(STATE), "in-the-way"))
    write(scenario, "/etc/ormak/kspalisar.conf", "LogLevel 3\n")
    # The failure is reported before the edit, on the same thread.
    run = scenario.host("factory", "start", "wait-config:10", "stop:0")
    assert run.op("wait-config")["received"] is True
    got = [(e["type"], e["level"], e["messageId"], e["module"])
           for e in events(run, "cannot write file " + STATE)]
    assert got == ([(1016, 5, -1, "Palisar")] if state_is_directory else [])
