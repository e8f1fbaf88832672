# URL filter: requests rated by the local category database, the cloud rating service and
# the category service (their stand-ins on loopback) are blocked by category with the
# category page, a log line, a trap and a record; unrated URLs pass untouched.
import json
import os
import re
import signal
import socket
import subprocess
import threading

import pytest

from harness import (FINISH_TEXT, KSPALISAR_ENV, WAIT, HarnessError, Palisar, base_options,
                     daemon_environment, process_gone, read_text, request_bytes,
                     require_test_seams, tarzel_keyfile, wait_until, zorbel_build)

FILEKEY = "00112233445566778899aabbccddeeff"
COMMKEY = "".join("%02x" % (0x20 + i) for i in range(32))
CREDENTIAL = "palisar-e2e-ticket-1"
NAMES = "g 1 Security\nc 60 Malware 1\nc 7 News 1\nc 12 Gambling 1\n"


def blocked_page(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body.decode("utf-8", "replace")


def assert_category_page(raw, name):
    head, body = blocked_page(raw)
    assert head.startswith("HTTP/1.0 403 Forbidden\r\n"), head
    assert "BLOCKED PAGE" in body
    assert "<li>%s</li>" % name in body, body


def alert_line(palisar, how, url, categories):
    return palisar.wait_log(
        "^%s library blocked request from 127\\.0\\.0\\.1, matched categories: %s, "
        "request: %s$" % (re.escape(how), re.escape(categories), re.escape(url)), "ALERT")


def local_db(e2e, *entries):
    return zorbel_build(os.path.join(e2e.directory, "db"), list(entries))


# ---- local database ---------------------------------------------------------------

def test_local_database_blocks_its_category_and_passes_the_rest(e2e, origin):
    origin.serve("/good", b"plain \x00 bytes\r\n" * 50)
    db = local_db(e2e, "127.0.0.1/bad/ 2")
    traps = e2e.trap_receiver()
    palisar = e2e.start(LocalFilter="1", UrlCheckDatFiles=db, BlockCategories="60",
                        SNMPRecipient=traps.peer)

    url = origin.url("/bad/page")
    raw = palisar.exchange_raw(request_bytes("GET", url))
    assert_category_page(raw, "Malware")
    alert_line(palisar, "Ormak URL Filtering (local)", url, "Malware")
    wait_until(lambda: [t for t in traps.traps() if "Malware" in t and url in t],
               "the block trap")
    assert origin.requests_for("/bad/page") == []

    resp = palisar.request(request_bytes("GET", origin.url("/good")))
    assert resp.status == 200 and resp.body == b"plain \x00 bytes\r\n" * 50
    assert palisar.log_matching("URL Filtering DB Version: 1\\.2\\.3\\.4", "INFO")


def test_without_block_categories_every_url_passes(e2e, origin):
    origin.serve("/bad/x", b"served")
    db = local_db(e2e, "127.0.0.1/bad/ 2")
    palisar = e2e.start(LocalFilter="1", UrlCheckDatFiles=db)
    assert palisar.log_matching("^blocked categories missing, no pages will be blocked$",
                                "WARNING")
    resp = palisar.request(request_bytes("GET", origin.url("/bad/x")))
    assert resp.status == 200 and resp.body == b"served"


def test_bad_block_categories_fail_the_start(e2e):
    daemon = e2e.start_failing(LocalFilter="1", BlockCategories="5x")
    assert daemon.returncode == 255
    assert daemon.stderr().splitlines()[-1] == "Ormak Palisar aborted!"
    assert daemon.log_matching("^invalid value encountered while parsing Ormak Velsacor block "
                               "categories$", "ERROR")


def test_reload_that_removes_the_category_stops_blocking(e2e, origin):
    origin.serve("/bad/x", b"now served")
    db = local_db(e2e, "127.0.0.1/bad/ 2")
    palisar = e2e.start(LocalFilter="1", UrlCheckDatFiles=db, BlockCategories="59-61 63")
    url = origin.url("/bad/x")
    assert_category_page(palisar.exchange_raw(request_bytes("GET", url)), "Malware")

    palisar.options["BlockCategories"] = "59 61"
    palisar.write_config()
    palisar.proc.send_signal(signal.SIGHUP)
    palisar.wait_log("^reconfigure: reconfiguration of .* successful$")
    resp = palisar.request(request_bytes("GET", url))
    assert resp.status == 200 and resp.body == b"now served"


# The database version is shown whenever it can be read; one that cannot be read fails
# the query only while the local filter is on.
@pytest.mark.parametrize("with_db, local_filter, status", [
    (True, "0", 0), (True, "1", 0), (False, "0", 0), (False, "1", 1)])
def test_filter_version_prints_the_database_version(e2e, with_db, local_filter, status):
    scanner = e2e.start_scanner()
    directory = os.path.join(e2e.directory, "fv")
    os.makedirs(directory)
    db = local_db(e2e, "a.example/ 2") if with_db else os.path.join(e2e.directory, "none")
    options = base_options(directory, 1, scanner.socket_path)
    options.update(UrlCheckDatFiles=db, LocalFilter=local_filter)
    conf = os.path.join(directory, "kspalisar.conf")
    with open(conf, "w") as f:
        f.write("".join("%s %s\n" % kv for kv in options.items()))
    proc = subprocess.run([os.environ[KSPALISAR_ENV], "--filter-version", "-C", conf],
                          capture_output=True, text=True, env=daemon_environment(),
                          timeout=WAIT + 30)
    out = proc.stdout.splitlines()
    assert "Sanitizer" not in proc.stderr
    assert proc.returncode == status, (proc.stdout, proc.stderr)
    assert out and out[0].startswith("Ormak Engine Version:"), out
    if with_db:
        assert out[-1] == "URL Filtering DB Version: 1.2.3.4"
    else:
        assert not any("URL Filtering DB Version" in l for l in out), out
        log = read_text(options["LogFile"])
        assert "unable to access database files in %s" % db in log


# ---- cloud rating -----------------------------------------------------------------

def rule(pattern, *lines):
    return "rule %s\n" % pattern + "".join("  %s\n" % line for line in lines)


def vynq(e2e, script):
    path = os.path.join(e2e.directory, "vynq-%d.script" % len(e2e.standins))
    with open(path, "w") as f:
        f.write(script)
    log = path + ".log"
    return e2e.standin("vynq-standin", "--script", path, "--log", log), log


def cloud_options(standin, **more):
    options = dict(VynqFilter="1", UrlcheckLookupServer="http://%s/" % standin.address,
                   BlockCategories="60")
    options.update(more)
    return options


def test_cloud_rating_blocks_without_sending_the_password(e2e, origin):
    origin.serve("/page", b"x")
    standin, log = vynq(e2e, rule("QUERYEX *", "answer 200 11"))
    palisar = e2e.start(**cloud_options(standin))
    url = origin.url("/page").replace("http://", "http://user:secret@")
    raw = palisar.exchange_raw(request_bytes("GET", url))
    assert_category_page(raw, "Malware")
    alert_line(palisar, "Ormak URL Filtering (online)", url.replace(":secret", ""), "Malware")
    bodies = [json.loads(l)["body"] for l in read_text(log).splitlines()]
    assert any(b.startswith("QUERYEX http://user@127.0.0.1") for b in bodies), bodies
    assert not any("secret" in b for b in bodies)
    assert "secret" not in palisar.log_text()


@pytest.mark.parametrize("block_on_error", ["yes", "no"])
def test_cloud_failure_is_decided_by_block_on_filtering_error(e2e, origin, block_on_error):
    origin.serve("/page", b"served anyway")
    standin, _ = vynq(e2e, rule("QUERYEX *", "answer 500 x", "status 503"))
    palisar = e2e.start(**cloud_options(standin, BlockOnFilteringError=block_on_error))
    e2e.expect_error("^determining categories for request failed, access will be blocked")
    # Read to the close: the served answer's connection would stay for ClientTimeout.
    raw = palisar.exchange_raw(request_bytes("GET", origin.url("/page"),
                                             headers=[("Connection", "close")]))
    if block_on_error == "yes":
        head, body = blocked_page(raw)
        assert head.startswith("HTTP/1.0 503 "), head
        assert "Error while processing query for categorization" in body
    else:
        assert raw.startswith(b"HTTP/1.1 200 OK\r\n") and raw.endswith(b"served anyway")
    assert palisar.log_matching("^determining categories using Ormak URL Filtering failed",
                                "WARNING")


# A response that leaves the query without its answer line is a failed rating, never an
# unrated URL: the empty body of a 200, and a last line cut before its line feed.
@pytest.mark.parametrize("answer", [("status 200", "nobody"), ("raw 200 11",)],
                         ids=["empty", "cut"])
@pytest.mark.parametrize("block_on_error", ["yes", "no"])
def test_cloud_answer_missing_is_decided_by_block_on_filtering_error(e2e, origin, answer,
                                                                    block_on_error):
    origin.serve("/page", b"served anyway")
    standin, log = vynq(e2e, rule("QUERYEX *", *answer))
    palisar = e2e.start(**cloud_options(standin, BlockOnFilteringError=block_on_error))
    if block_on_error == "yes":
        e2e.expect_error("^determining categories for request failed, access will be blocked")
        raw = palisar.exchange_raw(request_bytes("GET", origin.url("/page")))
        head, body = blocked_page(raw)
        assert head.startswith("HTTP/1.0 503 "), head
        assert not origin.requests
    else:
        resp = palisar.request(request_bytes("GET", origin.url("/page")))
        assert resp.status == 200 and resp.body == b"served anyway"
    assert palisar.log_matching("^determining categories using Ormak URL Filtering failed",
                                "WARNING")
    assert any(json.loads(l)["body"].startswith("QUERYEX ")
               for l in read_text(log).splitlines())


def test_unknown_cloud_answer_fails_only_that_rating(e2e, origin):
    origin.serve("/b", b"second")
    standin, _ = vynq(e2e, rule("QUERYEX *", "answer 999 ???", "count 1"))
    palisar = e2e.start(**cloud_options(standin))
    e2e.expect_error("^determining categories for request failed, access will be blocked")
    raw = palisar.exchange_raw(request_bytes("GET", origin.url("/a")))
    assert raw.startswith(b"HTTP/1.0 503 "), raw[:100]
    resp = palisar.request(request_bytes("GET", origin.url("/b")))
    assert resp.status == 200 and resp.body == b"second"


def test_stop_with_a_session_left_running_saves_the_cloud_cache(e2e, origin):
    # A worker held by a scan that outlasts the stop wait: the process ends with it still
    # running, and the ratings learnt so far are kept for the next start.
    e2e.scanner_args = ["--delay", "30000"]
    # The stop ends the scan, which then fails: the body is never passed unscanned.
    e2e.expect_error(r"^failed to scan (response: |HTTP response body$)")
    origin.serve("/slow/file.bin", b"scanned for a long time")
    standin, _ = vynq(e2e, "")  # its built-in answers: every URL unrated, and cached
    palisar = e2e.start(WorkerPoolSize="2", **cloud_options(standin))
    cache = os.path.join(palisar.options["CacheDir"], "urlcheck.dat")
    client = palisar.connect()
    url = origin.url("/slow/file.bin")
    client.send(request_bytes("GET", url))
    wait_until(lambda: e2e.scanner.scanned(), "the scan to start")

    palisar._collect_children()
    palisar.proc.send_signal(signal.SIGTERM)
    assert palisar.proc.wait(WAIT) == 0
    client.close()
    with open(cache, "rb") as f:
        assert url.encode() in f.read()
    # A session cut off by the end of the process may leave its body file.
    palisar.remove_temp_leftovers()
    palisar.proc = None
    palisar.returncode = 0


# A cloud rating service whose servers accept the connection and never answer holds a
# start or a reload for its whole time-out, server after server; a stop request ends the
# wait at once and the daemon ends as after any stop. Eight silent servers would hold it
# for more than a minute if only the time-outs ended the exchanges.
SILENT_CLOUD_SERVERS = 8


@pytest.mark.parametrize("when, pool", [("start", "0"), ("reload", "0"), ("reload", "2")])
def test_stop_while_the_cloud_service_is_silent(e2e, when, pool):
    failed_init = "^initializing Ormak URL Filtering library failed with error: "
    script = rule("*", "silent")
    if when == "reload":
        # The start is answered (INFO, then the pattern list); every later request is not.
        script = (rule("INFO*", "answer 300 standin", "answer 301 65536", "count 1") +
                  rule("GETWLIST *", "answer 351 ", "count 1") + script)
    standin, log = vynq(e2e, script)
    servers = " ".join("http://%s/%d" % (standin.address, i)
                       for i in range(SILENT_CLOUD_SERVERS))
    options = cloud_options(standin, UrlcheckLookupServer=servers)

    def requests():
        return len(read_text(log).splitlines())

    if when == "start":
        daemon, thread = start_in_background(e2e, **options)
        wait_until(lambda: requests() >= 1, "the first request to the cloud service")
        daemon._collect_children()
        stop_while_starting(daemon, thread)
        assert not daemon.log("ERROR"), daemon.log("ERROR")
        return

    palisar = e2e.start(WorkerPoolSize=pool, **options)
    started = requests()
    palisar.proc.send_signal(signal.SIGHUP)
    wait_until(lambda: requests() > started, "the reload's request to the cloud service")
    assert palisar.stop(limit=STOP_BOUND) == 0, palisar.stderr()
    assert not palisar.log_matching(failed_init, "ERROR")
    assert not palisar.log("ERROR"), palisar.log("ERROR")


# ---- category service -------------------------------------------------------------

@pytest.fixture
def catsvc_env(monkeypatch):
    require_test_seams("the key-file key and credential come from KSPL_TEST_TARZEL_*")
    monkeypatch.setenv("KSPL_TEST_TARZEL_KEYFILE_KEY", FILEKEY)
    monkeypatch.setenv("KSPL_TEST_TARZEL_CREDENTIAL", CREDENTIAL)


def tarzel(e2e, table, *args):
    keyfile = tarzel_keyfile(os.path.join(e2e.directory, "wskeyfile"), FILEKEY, COMMKEY)
    for name, text in (("table", table), ("names", NAMES)):
        with open(os.path.join(e2e.directory, name), "w") as f:
            f.write(text)
    return e2e.standin("tarzel-standin", "--key-file", keyfile, "--key-file-key", FILEKEY,
                       "--table", os.path.join(e2e.directory, "table"),
                       "--names", os.path.join(e2e.directory, "names"), *args)


def test_category_service_blocks_by_its_categories(e2e, origin, catsvc_env):
    origin.serve("/news", b"the news")
    origin.serve("/bet", b"never")
    host = "127.0.0.1:%d" % origin.port
    standin = tarzel(e2e, "%s/bet 12\n%s 7 0xff\n" % (host, host))
    palisar = e2e.start(OnlineFilter="1", WSInitServer=standin.address,
                        BlockCategories="12 60")

    bet = origin.url("/bet")
    assert_category_page(palisar.exchange_raw(request_bytes("GET", bet)), "Gambling")
    alert_line(palisar, "Ormak Velsacor", bet, "Gambling")
    resp = palisar.request(request_bytes("GET", origin.url("/news")))
    assert resp.status == 200 and resp.body == b"the news"

    state = read_text(os.path.join(palisar.options["CacheDir"], "storage.dat")).splitlines()
    assert state == ["0", standin.address], state


# The origin serves the same resource with or without user information in the URL: a
# user name put into it does not get the URL past its category.
def test_a_user_name_in_the_url_does_not_pass_the_category_service(e2e, origin, catsvc_env):
    origin.serve("/bet", b"never")
    host = "127.0.0.1:%d" % origin.port
    standin = tarzel(e2e, "%s/bet 12\n%s 7 0xff\n" % (host, host))
    palisar = e2e.start(OnlineFilter="1", WSInitServer=standin.address, BlockCategories="12")
    for user in ("x@", "x:secret@", "@"):
        url = origin.url("/bet").replace("http://", "http://" + user)
        assert_category_page(palisar.exchange_raw(request_bytes("GET", url)), "Gambling")
        # Logged with the user name, without the password and an empty user part.
        alert_line(palisar, "Ormak Velsacor", url.replace(":secret", "").replace("//@", "//"),
                   "Gambling")
    assert origin.requests == []


def test_garbled_category_answer_fails_only_that_rating(e2e, origin, catsvc_env):
    origin.serve("/x", b"still served")
    script = os.path.join(e2e.directory, "tarzel.script")
    with open(script, "w") as f:
        f.write("sgeturl close=mid count=3\n")
    host = "127.0.0.1:%d" % origin.port
    standin = tarzel(e2e, "%s 12\n" % host, "--script", script)
    palisar = e2e.start(OnlineFilter="1", WSInitServer=standin.address, BlockCategories="12",
                        BlockOnFilteringError="no")
    resp = palisar.request(request_bytes("GET", origin.url("/x")))
    assert resp.status == 200 and resp.body == b"still served"
    assert len(palisar.log_matching("^Ormak Velsacor query with id \\d+ failed, retrying "
                                    "request$", "WARNING")) == 2
    # The next request gets its answer and is blocked.
    assert_category_page(palisar.exchange_raw(request_bytes("GET", origin.url("/y"))),
                         "Gambling")


def test_a_category_answer_decided_during_a_reload_still_blocks(e2e, origin, catsvc_env):
    # The URL is rated when the head is in and decided once the body is: the answer
    # blocks although a reload has the service stopped then (here while it compiles
    # many access-rule patterns).
    host = "127.0.0.1:%d" % origin.port
    standin = tarzel(e2e, "%s/bet 12\n%s 7 0xff\n" % (host, host))
    patterns = os.path.join(e2e.directory, "patterns")
    with open(patterns, "w") as f:
        f.writelines("^http://h%d\\.test/(a|b)+c$\n" % i for i in range(10000))
    acl = os.path.join(e2e.directory, "acl.conf")
    with open(acl, "w") as f:
        f.write('acl many dsturi_regexp -f "%s"\n' % patterns)
    palisar = e2e.start(OnlineFilter="1", WSInitServer=standin.address, BlockCategories="12",
                        AclConfigFile=acl)
    bet = origin.url("/bet")
    client = palisar.connect()
    client.send(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab" % bet).encode())
    palisar.wait_log("^adding Ormak Velsacor query request for URL %s " % re.escape(bet))
    palisar.proc.send_signal(signal.SIGHUP)
    palisar.wait_log("^parsing acl configuration file", "DEBUG", 2)
    client.send(b"cd")
    resp = client.response()
    # (The category's name may be missing from the page while the service is stopped.)
    assert resp.status == 403 and b"BLOCKED PAGE" in resp.body
    client.close()
    palisar.wait_log("^reconfigure: reconfiguration of .* successful$", "INFO")
    assert origin.requests == []


def test_category_service_without_credential_fails_the_start(e2e, monkeypatch):
    require_test_seams("the key-file key comes from KSPL_TEST_TARZEL_KEYFILE_KEY")
    monkeypatch.setenv("KSPL_TEST_TARZEL_KEYFILE_KEY", FILEKEY)
    monkeypatch.delenv("KSPL_TEST_TARZEL_CREDENTIAL", raising=False)
    db = local_db(e2e, "a.example/ 2")
    daemon = e2e.start_failing(LocalFilter="1", UrlCheckDatFiles=db, OnlineFilter="1",
                               BlockCategories="60")
    assert daemon.returncode == 255
    assert daemon.log_matching("^initializing Ormak Velsacor library failed with error: -3$",
                               "ERROR")


# A category service that sends its answer a byte at a time and never finishes it is given
# up like one that cannot be reached: an answer still incomplete 10 s after it began is
# dropped, so the start fails and a reload fails (the daemon in worker-pool mode serves
# on), and a stop request ends the wait at once. With six servers in its list the service
# would hold the daemon for a minute if only the 10 s bound ended each exchange.
STOP_BOUND = 30

TRICKLE_CASES = [
    # when, servers in the service's list, stop while it trickles, worker pool size
    ("start", 1, False, "0"),
    ("start", 6, True, "0"),
    ("reload", 1, False, "2"),
    ("reload", 6, True, "2"),
    ("reload", 6, True, "0"),
]


def tarzel_requests(log):
    return [json.loads(line)["cmd"] for line in read_text(log).splitlines()]


def start_in_background(e2e, **options):
    """Starts kspalisar like e2e.start() on a thread, for a scenario that acts while it
    is still starting; returns the daemon and the thread, which ends once the daemon is
    ready or has ended."""
    daemon = Palisar(e2e.directory, e2e.start_scanner(*e2e.scanner_args), options)
    e2e.failed_starts.append(daemon)

    def start():
        try:
            daemon.start()
        except HarnessError:
            pass
    thread = threading.Thread(target=start, daemon=True)
    thread.start()
    wait_until(lambda: daemon.proc is not None or daemon.returncode is not None,
               "kspalisar to be started")
    return daemon, thread


def stop_while_starting(daemon, thread):
    """SIGTERM to a daemon that start_in_background still starts: it ends within
    STOP_BOUND as a stop does (status 0, its finishing line), not as a failed start."""
    daemon.proc.send_signal(signal.SIGTERM)
    thread.join(STOP_BOUND)
    assert not thread.is_alive(), "kspalisar still runs %d s after SIGTERM" % STOP_BOUND
    assert daemon.returncode == 0, daemon.stderr()
    assert "aborted" not in daemon.stderr()
    assert daemon.log_matching(re.escape(FINISH_TEXT), "INFO")


@pytest.mark.parametrize("when, servers, stop, pool", TRICKLE_CASES)
def test_trickling_category_service_is_given_up(e2e, origin, catsvc_env, when, servers,
                                                stop, pool):
    failed_init = "^initializing Ormak Velsacor library failed with error: "
    e2e.expect_error(failed_init)
    origin.serve("/x", b"served")
    script = os.path.join(e2e.directory, "tarzel.script")
    with open(script, "w") as f:
        if when == "reload":
            f.write("getserverlist count=1\nchkal count=%d\ngetcat count=1\n" % servers)
        elif stop:
            f.write("getserverlist count=1\n")
        f.write("* trickle=200\n")
    log = script + ".log"
    standin = tarzel(e2e, "", "--script", script, "--log", log,
                     "--servers", ",".join(["self"] * servers))
    options = dict(OnlineFilter="1", WSInitServer=standin.address, BlockCategories="12",
                   BlockOnFilteringError="no")

    if when == "start":
        if not stop:
            daemon = e2e.start_failing(**options)
            assert daemon.returncode == 255
            assert daemon.stderr().splitlines()[-1] == "Ormak Palisar aborted!"
            assert daemon.log_matching(failed_init, "ERROR")
            return
        daemon, thread = start_in_background(e2e, **options)
        wait_until(lambda: "chkal" in tarzel_requests(log), "the first server check")
        stop_while_starting(daemon, thread)
        assert not daemon.log_matching(failed_init, "ERROR")
        return

    palisar = e2e.start(WorkerPoolSize=pool, **options)
    palisar.proc.send_signal(signal.SIGHUP)
    if stop:
        wait_until(lambda: tarzel_requests(log).count("getserverlist") == 2,
                   "the reload to ask for the server list")
        # The pool's main thread or the accept loop reloads: the stop must reach it
        # there too, and ends the daemon as any stop does.
        assert palisar.stop(limit=STOP_BOUND) == 0, palisar.stderr()
        assert not palisar.log_matching(failed_init, "ERROR")
        assert not palisar.log("ERROR"), palisar.log("ERROR")
        return
    palisar.wait_log(failed_init, "ERROR")
    # The daemon serves on with the service stopped, decided by BlockOnFilteringError.
    resp = palisar.request(request_bytes("GET", origin.url("/x")))
    assert resp.status == 200 and resp.body == b"served"


# A reload that resolves the category service's name waits on a DNS helper; one that
# never answers (its resolver hangs; here it is stopped) holds the reload only until a
# stop request, not for the helper's two-minute bound, and the stop ends the helper.
def test_stop_while_a_reload_waits_on_a_silent_dns_helper(e2e, origin, catsvc_env):
    standin = tarzel(e2e, "")
    port = standin.address.rsplit(":", 1)[1]
    palisar = e2e.start(OnlineFilter="1", WSInitServer="localhost:" + port,
                        BlockCategories="12", DNSHelpers="1", DNSTTL="0")
    [created] = palisar.log_matching(r"^dns helper 1 with pid \d+ created", "DEBUG")
    helper = int(re.search(r"pid (\d+)", created[1]).group(1))
    asked = r"^pass host name localhost to dns helper 1 with pid %d" % helper
    before = len(palisar.log_matching(asked, "DEBUG"))
    os.kill(helper, signal.SIGSTOP)
    try:
        palisar.proc.send_signal(signal.SIGHUP)
        palisar.wait_log(asked, "DEBUG", count=before + 1)
        assert palisar.stop(limit=STOP_BOUND) == 0, palisar.stderr()
        wait_until(lambda: process_gone(helper), "the helper to be gone")
    finally:
        if not process_gone(helper):
            os.kill(helper, signal.SIGCONT)  # lets a helper left behind read its pipe's end
    assert not palisar.log_matching("^initializing Ormak Velsacor library failed", "ERROR")


class RecordingProxy:
    """A parent proxy on loopback that keeps each request head and relays the exchange to
    the host:port of its absolute target, one request per connection."""

    def __init__(self):
        self.heads = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(conn,), daemon=True).start()

    def _relay(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
            self.heads.append(head)
            target = head.split(" ")[1]
            host, port = target.split("/")[2].rsplit(":", 1)
            path = "/" + target.split("/", 3)[3] if target.count("/") >= 3 else "/"
            data = data.replace(target.encode(), path.encode(), 1)
            with socket.create_connection((host, int(port)), timeout=WAIT) as up:
                up.sendall(data)
                up.settimeout(WAIT)
                conn.settimeout(0.2)
                while True:
                    try:
                        more = conn.recv(65536)
                        if not more:
                            break
                        up.sendall(more)
                    except socket.timeout:
                        pass
                    try:
                        up.settimeout(0.2)
                        answer = up.recv(65536)
                    except socket.timeout:
                        continue
                    if not answer:
                        break
                    conn.sendall(answer)

    def close(self):
        self.listener.close()


def test_category_service_through_the_parent_proxy(e2e, origin, catsvc_env):
    origin.serve("/news", b"the news")
    host = "127.0.0.1:%d" % origin.port
    standin = tarzel(e2e, "%s 7 0xff\n%s/bet 12\n" % (host, host))
    proxy = RecordingProxy()
    try:
        palisar = e2e.start(OnlineFilter="1", WSInitServer=standin.address,
                            BlockCategories="12", HTTPProxyServer="127.0.0.1",
                            HTTPProxyPort=str(proxy.port), HTTPProxyUsername="proxyuser")
        assert_category_page(palisar.exchange_raw(request_bytes("GET", origin.url("/bet"))),
                             "Gambling")
    finally:
        proxy.close()
    assert proxy.heads
    for head in proxy.heads:
        lines = head.split("\r\n")
        assert lines[0].startswith("POST http://127.0.0.1:%d/" % standin.port), lines[0]
        # The user name and a colon, as no password is set.
        assert "Proxy-Authorization: Basic cHJveHl1c2VyOg==" in lines
        assert "Proxy-Connection: keep-alive" in lines and "Keep-Alive: 300" in lines
