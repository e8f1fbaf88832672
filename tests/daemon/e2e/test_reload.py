# Reload on SIGHUP: unchanged files keep every listener, a new HTTPPort moves the listener,
# settings that need a restart are kept, and failing steps either keep the old state
# (configuration file, address lists) or stop the daemon with status 1 (access-control
# file, statistics program).
import json
import os
import re
import signal
import socket
import threading

import pytest

from harness import (FINISH_TEXT, SANITIZER_MARKS, WAIT, free_port, read_text, request_bytes,
                     tail, wait_until, zorbel_build)

RELOADED = "^reconfigure: reconfiguration of Ormak Palisar 3.2.0.34 successful$"
RELOAD_FAILED = "^reconfigure: reconfiguration of Ormak Palisar 3.2.0.34 failed, stopping$"


def reload(palisar, **changes):
    """Writes the configuration with changes (None removes an option) and sends SIGHUP."""
    for k, v in changes.items():
        palisar.options[k] = v
    palisar.write_config()
    palisar.proc.send_signal(signal.SIGHUP)


def reloads_done(palisar):
    return len(palisar.log_matching("^reconfigure: reloading configuration from "))


def wait_reload(palisar, count=1):
    palisar.wait_log(RELOADED, "INFO", count)


def refuses(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
        return False
    except ConnectionRefusedError:
        return True


def ended_by_itself(palisar, status):
    """Waits for a daemon that stops on its own; checks its status, finish message and
    standard error, and leaves the sweep a clean record of it."""
    palisar._collect_children()
    rc = palisar.proc.wait(WAIT)
    assert rc == status, tail(palisar.log_text())
    assert palisar.log_matching("^" + FINISH_TEXT.replace("(", r"\(") + "$", "INFO")
    assert not SANITIZER_MARKS.search(palisar.stderr()), palisar.stderr()
    palisar.proc = None
    palisar.returncode = 0


def test_unchanged_file_keeps_every_listener(e2e, origin):
    origin.serve("/x", b"served")
    palisar = e2e.start()
    client = palisar.connect()  # a connection accepted before the reload
    reload(palisar)
    wait_reload(palisar)
    assert not palisar.log_matching("^listen socket on .* closed$")
    assert not palisar.log_matching(r"^listening on ", "INFO")[1:]
    assert palisar.request(request_bytes("GET", origin.url("/x"))).body == b"served"
    client.send(request_bytes("GET", origin.url("/x")))
    assert client.response().body == b"served"
    client.close()


def test_sighup_while_one_is_pending_adds_nothing(e2e):
    palisar = e2e.start()
    palisar.proc.send_signal(signal.SIGHUP)
    palisar.proc.send_signal(signal.SIGHUP)
    wait_reload(palisar)
    reload(palisar)
    wait_reload(palisar, 2)
    assert reloads_done(palisar) == 2


def test_new_http_port_moves_the_listener(e2e, origin):
    origin.serve("/x", b"moved")
    palisar = e2e.start()
    old = palisar.port
    new = free_port()
    reload(palisar, HTTPPort="127.0.0.1:%d" % new)
    wait_reload(palisar)
    assert palisar.log_matching("^listen socket on 127.0.0.1:%d closed$" % old, "INFO")
    assert palisar.log_matching("^listening on 127.0.0.1:%d$" % new, "INFO")
    assert refuses(old)
    palisar.port = new
    assert palisar.request(request_bytes("GET", origin.url("/x"))).body == b"moved"


def test_settings_that_need_a_restart_are_kept(e2e, origin):
    origin.serve("/x", b"still")
    palisar = e2e.start(WorkerPoolSize=None)  # the accept loop, which a reload cannot switch
    old_log = palisar.options["LogFile"]
    new_log = os.path.join(e2e.directory, "other.log")
    reload(palisar, LogFile=new_log, WorkerPoolSize="4")
    palisar.options["LogFile"] = old_log  # where the daemon goes on logging
    wait_reload(palisar)
    assert palisar.log_matching(
        "^Could not change LogFile during reconfigure, using previous LogFile %s$" % old_log,
        "WARNING")
    assert palisar.log_matching("^cannot enable/disable thread pool during reconfigure$", "INFO")
    assert palisar.request(request_bytes("GET", origin.url("/x"))).body == b"still"
    assert palisar.wait_log("^request from ")
    assert not os.path.exists(new_log)


def test_unprivileged_user_keeps_its_port_when_asked_for_port_80(e2e, origin):
    if os.getuid() != 0:
        user = None  # already unprivileged
    else:
        user = "65534"
        os.chmod(e2e.directory, 0o755)
        for sub in ("tmp", "cache"):
            d = os.path.join(e2e.directory, sub)
            os.makedirs(d, exist_ok=True)
            os.chown(d, 65534, 65534)
    options = {} if user is None else {"User": user, "Group": user}
    origin.serve("/x", b"kept")
    palisar = e2e.start(**options)
    old = palisar.port
    reload(palisar, HTTPPort="127.0.0.1:80")
    wait_reload(palisar)
    assert palisar.log_matching("^restart is required to change HTTP port to 80$", "INFO")
    assert not palisar.log_matching("^listen socket on .* closed$")
    assert palisar.request(request_bytes("GET", origin.url("/x"))).body == b"kept"
    # The kept value is the one in force: a second reload compares against it.
    palisar.options["HTTPPort"] = "127.0.0.1:%d" % old
    reload(palisar)
    wait_reload(palisar, 2)
    assert not palisar.log_matching("^listen socket on .* closed$")


def test_a_configuration_file_with_a_syntax_error_keeps_the_old_one(e2e, origin):
    origin.serve("/x", b"old values")
    palisar = e2e.start()
    e2e.expect_error("^ERROR: reconfigure: could not load config file ")
    e2e.expect_error("^Option this is unknown\\.$")  # the configuration library's lines
    e2e.expect_error("^Error at line \\d+ in ")
    with open(palisar.conf_path, "a") as f:
        f.write("this is not an option line\n")
    palisar.proc.send_signal(signal.SIGHUP)
    palisar.wait_log("^ERROR: reconfigure: could not load config file %s$" % palisar.conf_path,
                     "ERROR")
    assert "ERROR: reconfigure: could not load config file %s" % palisar.conf_path \
        in palisar.stderr()
    assert not palisar.log_matching(RELOADED)
    assert palisar.request(request_bytes("GET", origin.url("/x"))).body == b"old values"


# A file cut to nothing (or to comments) while it was being rewritten: the old
# configuration stays, and the log says what was wrong with the file. A FIFO that no
# program writes reads as such a file: the reload neither waits for a writer nor holds
# the daemon's configuration meanwhile.
@pytest.mark.parametrize("text", ["", "# being rewritten\n", None],
                         ids=["empty", "comments-only", "fifo-without-writer"])
def test_a_configuration_file_without_options_keeps_the_old_one_and_says_so(e2e, origin,
                                                                          text):
    origin.serve("/x", b"old values")
    palisar = e2e.start()
    e2e.expect_error("^ERROR: reconfigure: could not load config file ")
    e2e.expect_error("^configuration file .* holds no option$")
    if text is None:
        os.unlink(palisar.conf_path)
        os.mkfifo(palisar.conf_path)
    else:
        with open(palisar.conf_path, "w") as f:
            f.write(text)
    palisar.proc.send_signal(signal.SIGHUP)
    palisar.wait_log("^configuration file %s holds no option$" % re.escape(palisar.conf_path),
                     "ERROR")
    palisar.wait_log("^ERROR: reconfigure: could not load config file ", "ERROR")
    assert not palisar.log_matching(RELOADED)
    assert palisar.request(request_bytes("GET", origin.url("/x"))).body == b"old values"
    # The old values are in force: LogLevel 7 still writes the request's debug lines.
    assert palisar.log_matching("^request from 127.0.0.1: GET ", "DEBUG")


# Values are kept as C texts: a zero byte would cut a value where it stands, so that
# "443<NUL> 80" read as 443 and the reload passed with a value the file does not hold.
def test_a_zero_byte_in_an_option_line_keeps_the_old_configuration_and_names_the_line(
        e2e, origin):
    origin.serve("/x", b"old values")
    palisar = e2e.start()
    e2e.expect_error("^ERROR: reconfigure: could not load config file ")
    e2e.expect_error("^Line holds a zero byte, which no option name or value can contain\\.$")
    e2e.expect_error("^Error at line \\d+ in ")
    with open(palisar.conf_path, "rb") as f:
        text = f.read()
    with open(palisar.conf_path, "wb") as f:
        f.write(text + b"AllowedHttpConnectPorts 443\0 80\n")
    line = text.count(b"\n") + 1
    palisar.proc.send_signal(signal.SIGHUP)
    palisar.wait_log("^ERROR: reconfigure: could not load config file %s$" % palisar.conf_path,
                     "ERROR")
    assert palisar.log_matching(
        "^Line holds a zero byte, which no option name or value can contain\\.$", "ERROR")
    assert palisar.log_matching(
        "^Error at line %d in %s\\.$" % (line, re.escape(palisar.conf_path)), "ERROR")
    assert not palisar.log_matching(RELOADED)
    assert palisar.request(request_bytes("GET", origin.url("/x"))).body == b"old values"


def test_a_bad_access_control_file_stops_the_daemon_with_status_1(e2e, origin):
    origin.serve("/x", b"never")
    acl = os.path.join(e2e.directory, "acl.conf")
    with open(acl, "w") as f:
        f.write("acl here dstdomain 127.0.0.1\nhttp_access deny here\n")
    # The accept loop stops on a failed reload; a worker pool goes on (below).
    palisar = e2e.start(AclConfigFile=acl, WorkerPoolSize=None)
    assert palisar.request(request_bytes("GET", origin.url("/x"))).status == 403
    e2e.expect_error(RELOAD_FAILED)
    e2e.expect_error("(?i)^error parsing (rule|acl configuration file)")  # the file's own
    with open(acl, "w") as f:
        f.write("acl a dstdomain a.test\nhttp_access deny")
    palisar.proc.send_signal(signal.SIGHUP)
    ended_by_itself(palisar, 1)
    assert palisar.log_matching(RELOAD_FAILED, "ERROR")
    assert palisar.log_matching("invalid rule values encountered")
    assert not palisar.log_matching(RELOADED)
    assert origin.requests == []


def category_blocked(palisar, url):
    resp = palisar.request(request_bytes("GET", url))
    return resp.status == 403 and b"<li>Malware</li>" in resp.body


def test_in_pool_mode_a_bad_access_control_file_keeps_its_rules_and_the_rest_is_applied(
        e2e, origin):
    # The worker pool goes on after the failed step: with the old rules, the URL filter
    # running again and the new options in force (here a moved listener).
    origin.serve("/good", b"served")
    origin.serve("/bad/x", b"never")
    origin.serve("/denied", b"never")
    db = zorbel_build(os.path.join(e2e.directory, "db"), ["127.0.0.1/bad/ 2"])
    acl = os.path.join(e2e.directory, "acl.conf")
    with open(acl, "w") as f:
        f.write("acl here dsturi_regexp /denied$\nhttp_access deny here\n")
    palisar = e2e.start(WorkerPoolSize="3", LocalFilter="1", UrlCheckDatFiles=db,
                        BlockCategories="60", AclConfigFile=acl)
    e2e.expect_error("(?i)^error parsing (rule|acl configuration file)")
    with open(acl, "w") as f:
        f.write("acl a dstdomain a.test\nhttp_access deny")
    new = free_port()
    reload(palisar, HTTPPort="127.0.0.1:%d" % new)
    palisar.wait_log("^listening on 127.0.0.1:%d$" % new, "INFO")
    assert palisar.log_matching("invalid rule values encountered")
    assert not palisar.log_matching(RELOADED)
    palisar.port = new
    assert category_blocked(palisar, origin.url("/bad/x"))
    assert palisar.request(request_bytes("GET", origin.url("/denied"))).status == 403
    assert palisar.request(request_bytes("GET", origin.url("/good"))).body == b"served"
    assert [r.path for r in origin.requests] == ["/good"]


@pytest.mark.parametrize("block_on_error,status", [("yes", 503), ("no", 200)])
def test_in_pool_mode_a_filter_that_cannot_restart_is_decided_by_block_on_filtering_error(
        e2e, origin, block_on_error, status):
    origin.serve("/bad/x", b"served anyway")
    db = zorbel_build(os.path.join(e2e.directory, "db"), ["127.0.0.1/bad/ 2"])
    palisar = e2e.start(WorkerPoolSize="3", LocalFilter="1", UrlCheckDatFiles=db,
                        BlockCategories="60", BlockOnFilteringError=block_on_error)
    assert category_blocked(palisar, origin.url("/bad/x"))
    e2e.expect_error("^initializing Ormak URL Filtering")
    e2e.expect_error("^determining categories for request failed, access will be blocked")
    reload(palisar, UrlCheckDatFiles=os.path.join(e2e.directory, "no-db"))
    palisar.wait_log("^initializing Ormak URL Filtering library failed", "ERROR")
    resp = palisar.request(request_bytes("GET", origin.url("/bad/x")))
    assert resp.status == status
    assert len(origin.requests) == (status == 200)
    assert not palisar.log_matching(RELOADED)


def test_a_request_completed_during_a_reload_is_decided_by_its_rating(e2e, origin):
    # The URL is rated when the head is in and decided once the body is: a reload that
    # has the filter stopped meanwhile (here while it compiles many patterns) does not
    # let a blocked URL through.
    origin.serve("/bad/x", b"never")
    db = zorbel_build(os.path.join(e2e.directory, "db"), ["127.0.0.1/bad/ 2"])
    patterns = os.path.join(e2e.directory, "patterns")
    with open(patterns, "w") as f:
        f.writelines("^http://h%d\\.test/(a|b)+c$\n" % i for i in range(10000))
    acl = os.path.join(e2e.directory, "acl.conf")
    with open(acl, "w") as f:
        f.write('acl many dsturi_regexp -f "%s"\n' % patterns)
    palisar = e2e.start(LocalFilter="1", UrlCheckDatFiles=db, BlockCategories="60",
                        AclConfigFile=acl)
    client = palisar.connect()
    url = origin.url("/bad/x")
    client.send(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab" % url).encode())
    palisar.wait_log("^checking URL %s using " % re.escape(url), "INFO")
    palisar.proc.send_signal(signal.SIGHUP)
    palisar.wait_log("^parsing acl configuration file", "DEBUG", 2)
    client.send(b"cd")
    resp = client.response()
    assert resp.status == 403 and b"<li>Malware</li>" in resp.body
    client.close()
    wait_reload(palisar)
    assert origin.requests == []


def test_a_statistics_program_that_cannot_restart_stops_the_daemon(e2e, monkeypatch):
    program = os.environ.get("STATS_RECEIVER")
    bin_dir = os.path.join(e2e.directory, "gui", "bin")
    os.makedirs(bin_dir)
    path = os.path.join(bin_dir, "kspl_stats")
    os.symlink(program, path)
    monkeypatch.setenv("STATS_RECEIVER_OUTPUT", os.path.join(e2e.directory, "receiver.jsonl"))
    palisar = e2e.start(GuiSupport="yes", GuiCertFile=os.path.join(e2e.directory, "c.pem"),
                        WorkerPoolSize=None)  # the accept loop stops on a failed reload
    os.unlink(path)
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(path, 0o755)
    e2e.expect_error(RELOAD_FAILED)
    palisar.proc.send_signal(signal.SIGHUP)
    ended_by_itself(palisar, 1)
    assert palisar.log_matching("^GUI interface was shut down$", "INFO")
    assert palisar.log_matching("^failed to start up GUI interface$", "WARNING")
    assert palisar.log_matching(RELOAD_FAILED, "ERROR")


def test_a_bad_address_list_keeps_the_old_lists(e2e, origin):
    origin.serve("/x", b"still allowed")
    palisar = e2e.start(AllowClientAddresses="127.0.0.1")
    e2e.expect_error("(?i)client address")  # the list's own message on the bad entry
    reload(palisar, AllowClientAddresses="10.1.1.1 not-an-address")
    wait_reload(palisar)
    assert "WARNING: reconfigure: could not initialize access control lists" in palisar.stderr()
    assert palisar.log_matching("^reconfigure: could not initialize access control lists$",
                                "WARNING")
    resp = palisar.request(request_bytes("GET", origin.url("/x")))
    assert resp.status == 200 and resp.body == b"still allowed"


def test_logging_that_cannot_be_reopened_keeps_serving(e2e, origin):
    origin.serve("/x", b"served")
    palisar = e2e.start()
    log_path = palisar.options["LogFile"]
    kept = log_path + ".kept"
    os.rename(log_path, kept)
    os.mkdir(log_path)
    reload(palisar, LogLevel="1")
    # The reload has tried the path (and kept the old logger) before the path is freed.
    wait_until(lambda: "Could not initialize the logging system" in palisar.stderr(),
               "the reload's failed attempt to open the log")
    resp = palisar.request(request_bytes("GET", origin.url("/x")))
    assert resp.status == 200 and resp.body == b"served"
    # Once the path is a file again the daemon's lines arrive there with the old levels
    # in force: LogLevel 1 would leave out the access lines and DEBUG lines.
    os.rmdir(log_path)
    assert palisar.request(request_bytes("GET", origin.url("/x"))).body == b"served"
    palisar.wait_log("^request from ")
    assert palisar.log("DEBUG")


def test_bad_block_categories_stop_the_daemon_with_status_1(e2e, origin):
    origin.serve("/bad/x", b"never")
    db = zorbel_build(os.path.join(e2e.directory, "db"), ["127.0.0.1/bad/ 2"])
    palisar = e2e.start(LocalFilter="1", UrlCheckDatFiles=db, BlockCategories="60",
                        WorkerPoolSize=None)  # the accept loop stops on a failed reload
    e2e.expect_error(RELOAD_FAILED)
    e2e.expect_error("^invalid value encountered while parsing .* block categories$")
    reload(palisar, BlockCategories="5x")
    ended_by_itself(palisar, 1)
    assert palisar.log_matching(
        "^invalid value encountered while parsing Ormak Velsacor block categories$", "ERROR")
    assert palisar.log_matching(RELOAD_FAILED, "ERROR")
    assert origin.requests == []


def test_a_reload_waits_for_the_rating_in_flight(e2e, origin):
    origin.serve("/page", b"served anyway")
    script = os.path.join(e2e.directory, "vynq.script")
    with open(script, "w") as f:
        f.write("rule QUERYEX *\n  answer 500 x\n  status 503\n  delay 2000\n")
    log = script + ".log"
    standin = e2e.standin("vynq-standin", "--script", script, "--log", log)
    palisar = e2e.start(VynqFilter="1", UrlcheckLookupServer="http://%s/" % standin.address,
                        BlockCategories="60", BlockOnFilteringError="no")
    answers = []
    client = threading.Thread(target=lambda: answers.append(
        palisar.request(request_bytes("GET", origin.url("/page")))))
    client.start()
    wait_until(lambda: any(json.loads(l)["body"].startswith("QUERYEX ")
                           for l in read_text(log).splitlines()), "the rating query")
    palisar.proc.send_signal(signal.SIGHUP)
    client.join(WAIT)
    wait_reload(palisar)
    assert answers and answers[0].body == b"served anyway"
    texts = [t for _, t in palisar.log()]
    failed = next(i for i, t in enumerate(texts)
                  if t.startswith("determining categories using Ormak URL Filtering failed"))
    reloading = next(i for i, t in enumerate(texts)
                     if t.startswith("reconfigure: reloading configuration from "))
    assert failed < reloading, "the reload began while the rating was in flight"


def test_requests_during_reloads_are_rated_by_the_restarted_filter(e2e, origin):
    # Requests that arrive while a reload restarts the URL filter wait for it: none is
    # blocked because the filter was found stopped half-way through the reload.
    origin.serve("/good", b"served")
    origin.serve("/bad/x", b"never")
    db = zorbel_build(os.path.join(e2e.directory, "db"), ["127.0.0.1/bad/ 2"])
    palisar = e2e.start(LocalFilter="1", UrlCheckDatFiles=db, BlockCategories="60",
                        LogLevel="6", DebugLevel="1")
    statuses = []
    done = threading.Event()

    def client(path):
        while not done.is_set():
            with palisar.connect() as c:
                while not done.is_set():
                    c.send(request_bytes("GET", origin.url(path)))
                    r = c.response()
                    statuses.append((path, r.status))
                    if r.version == "HTTP/1.0" or r.header("Connection") == "close":
                        break  # block pages end their connection

    clients = [threading.Thread(target=client, args=(p,)) for p in ("/good", "/good", "/bad/x")]
    for t in clients:
        t.start()
    for n in range(1, 41):
        palisar.proc.send_signal(signal.SIGHUP)
        wait_reload(palisar, n)
    done.set()
    for t in clients:
        t.join(WAIT)
    assert statuses and all(s == (200 if p == "/good" else 403) for p, s in statuses), \
        [x for x in statuses if x[1] != (200 if x[0] == "/good" else 403)][:5]
    assert not palisar.log_matching("^determining categories for request failed")


def test_a_new_temporary_dir_takes_the_next_bodies_and_the_old_one_is_left_empty(e2e, origin):
    origin.serve("/small", b"s" * 300)
    origin.serve("/big", b"b" * 40000)  # beyond MemoryCacheSize: a file of the session's store
    palisar = e2e.start(MemoryCacheSize=10240)
    old = palisar.options["TemporaryDir"]
    client = palisar.connect()  # a keep-alive session from before the reload
    for path in ("/small", "/big"):
        client.send(request_bytes("GET", origin.url(path)))
        assert client.response().status == 200

    def below(directory):
        return [p for p in palisar.scanner.scanned()
                if os.path.dirname(os.path.dirname(p)) + "/" == directory]

    assert len(below(old)) == 2
    new = os.path.join(palisar.directory, "moved") + "/"
    os.mkdir(new, 0o770)
    reload(palisar, TemporaryDir=new)
    wait_reload(palisar)

    # Bodies of the old session and of a new one are held and scanned in the new place.
    for path in ("/small", "/big"):
        client.send(request_bytes("GET", origin.url(path)))
        assert client.response().status == 200
        assert palisar.request(request_bytes("GET", origin.url(path))).status == 200
    assert len(below(new)) == 4
    assert all(os.path.basename(os.path.dirname(p)).startswith("kspl-dir-")
               for p in below(new))

    # Once the old session has ended, nothing of it stays in the old place; the next
    # reload removes the body directories left there.
    client.close()
    wait_until(lambda: not any(files for _, _, files in os.walk(old)), "old body files removed")
    reload(palisar)
    wait_reload(palisar, 2)
    assert os.listdir(old) == []


def test_a_tightened_port_rule_holds_for_a_kept_origin_connection(e2e, origin):
    # The client's connection keeps its origin connection across the reload: the next
    # request to that origin's port, now outside AllowDestinationPorts, is refused and
    # never reaches the origin on the kept connection.
    origin.serve("/a", b"first")
    origin.serve("/b", b"second")
    palisar = e2e.start()
    client = palisar.connect()
    client.send(request_bytes("GET", origin.url("/a")))
    resp = client.response()
    assert resp.status == 200 and resp.body == b"first"
    reload(palisar, AllowDestinationPorts='"1"')
    wait_reload(palisar)
    client.send(request_bytes("GET", origin.url("/b")))
    resp = client.response()
    assert resp.status == 403
    client.close()
    assert [r.path for r in origin.requests] == ["/a"]
